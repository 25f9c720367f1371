#include "core/library/changes/import_reading.h"

#include <algorithm>
#include <set>

#include "core/image.h"
#include "core/library/model/journal.h"
#include "core/library/files/locator_text.h"
#include "core/library/model/lookup.h"
#include "core/library/model/state.h"
#include "core/platform/file.h"
#include "format/result.h"

namespace quelp::core {

using format::EventKind;
using format::FormatError;

namespace {

std::expected<void, FormatError> record_on(LibraryModel &library, BookId book, format::Event event) {
  return record_book_event(library, resolve_book_id(library.state, book), std::move(event));
}

// Days since 1970-01-01 to a proleptic Gregorian date.
format::PartialDate civil_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;
  format::PartialDate date;
  date.year = year < 0 || year > 65535 ? 0 : static_cast<std::uint16_t>(year);
  date.month = static_cast<std::uint8_t>(month);
  date.day = static_cast<std::uint8_t>(day);
  return date;
}

// An undated read-through counts by the time put in its start's place,
// which an importer sets to the day it dates the read-through by.
std::optional<ReadthroughStart> start_of(const Readthrough &readthrough) {
  if (const TimeMs *time = std::get_if<TimeMs>(&readthrough.started)) return ReadthroughStart(*time);
  if (const auto *date = std::get_if<format::PartialDate>(&readthrough.started)) return ReadthroughStart(*date);
  return std::nullopt;
}

std::optional<ReadthroughId> readthrough_of(const format::Event &event) {
  switch (format::event_kind(event)) {
    case EventKind::ReadthroughStarted: return format::event_if<EventKind::ReadthroughStarted>(event)->id;
    case EventKind::ReadthroughFinished: return format::event_if<EventKind::ReadthroughFinished>(event)->id;
    case EventKind::ReadthroughStopped: return format::event_if<EventKind::ReadthroughStopped>(event)->id;
    case EventKind::ReadthroughPaused: return format::event_if<EventKind::ReadthroughPaused>(event)->id;
    case EventKind::ReadthroughUpdated: return format::event_if<EventKind::ReadthroughUpdated>(event)->id;
    default: return std::nullopt;
  }
}

// The time of the group's first dated finish.
std::optional<TimeMs> group_finish(const std::vector<format::Event> &group) {
  for (const format::Event &event : group)
    if (const auto *finished = format::event_if<EventKind::ReadthroughFinished>(event); finished && finished->at)
      return finished->at;
  return std::nullopt;
}

// The day a group of prepared events starts on: the first start date an
// update sets, else the time of the first dated finish.
std::optional<std::string> group_day(const std::vector<format::Event> &group,
                                     const std::function<std::int16_t(TimeMs)> &offset) {
  for (const format::Event &event : group)
    if (const auto *updated = format::event_if<EventKind::ReadthroughUpdated>(event); updated && updated->started)
      return date_from_millis_offset(offset, *updated->started);
  if (std::optional<TimeMs> finished = group_finish(group)) return date_from_millis_offset(offset, *finished);
  return std::nullopt;
}

}  // namespace

std::string date_from_millis_offset(const std::function<std::int16_t(TimeMs)> &offset,
                                    const ReadthroughStart &start) {
  if (const auto *date = std::get_if<format::PartialDate>(&start)) {
    format::PartialDate day = *date;
    day.time.reset();
    return format::display_partial_date(day);
  }
  const TimeMs time = std::get<TimeMs>(start);
  const std::int64_t minutes = static_cast<std::int64_t>(time / 60000) + (offset ? offset(time) : 0);
  std::int64_t days = minutes / 1440;
  if (minutes % 1440 < 0) --days;
  return format::display_partial_date(civil_from_days(days));
}

std::expected<void, FormatError> import_readthroughs(LibraryModel &library, BookId book_id,
                                                     std::vector<format::Event> prepared, ItemOutcome &outcome) {
  const Book *book = TRY(book_by_id(static_cast<const LibraryModel &>(library), book_id));
  std::optional<format::ReadingStatus> imported_status;
  std::map<ReadthroughId, std::vector<format::Event>> groups;
  for (format::Event &event : prepared) {
    if (const auto *status = format::event_if<EventKind::StatusUpdated>(event)) imported_status = status->status;
    else if (std::optional<ReadthroughId> id = readthrough_of(event)) groups[*id].push_back(std::move(event));
  }

  std::set<std::string> days;
  // A reading finished at a time the book holds a finish for is the same
  // reading brought over again (from another source of the book, or by the
  // next run, whose read-through starts on another day when it is undated).
  std::set<TimeMs> finishes;
  for (const auto &[id, readthrough] : book->readthroughs) {
    if (std::optional<ReadthroughStart> start = start_of(readthrough))
      days.insert(date_from_millis_offset(library.utc_offset_source, *start));
    if (const TimeMs *finished = std::get_if<TimeMs>(&readthrough.finished)) finishes.insert(*finished);
  }

  bool status_recorded = false;
  if (imported_status && (!book->status || *book->status == format::ReadingStatus::Unread)) {
    TRY_VOID(record_on(library, book_id,
                       format::make_event<EventKind::StatusUpdated>(format::StatusUpdated{*imported_status})));
    status_recorded = true;
    outcome.status = *imported_status == format::ReadingStatus::Unread
                         ? std::nullopt
                         : std::optional<format::ReadingStatus>(*imported_status);
  }

  for (auto &[id, group] : groups) {
    const std::optional<std::string> day = group_day(group, library.utc_offset_source);
    if (day ? days.contains(*day) : !status_recorded) continue;
    const std::optional<TimeMs> finished = group_finish(group);
    if (finished && !finishes.insert(*finished).second) continue;
    for (format::Event &event : group) TRY_VOID(record_on(library, book_id, std::move(event)));
  }
  return {};
}

std::expected<bool, FormatError> import_progress(LibraryModel &library, BookId book_id, EditionId edition,
                                                 format::Locator locator, std::optional<TimeMs> at) {
  book_id = resolve_book_id(library.state, book_id);
  const Book *book = TRY(book_by_id(static_cast<const LibraryModel &>(library), book_id));
  if (const ProgressRecord *held = latest_progress(*book, edition))
    if (!at || held->at >= *at) return false;
  format::Locator filled = fill_locator_text_at_progression(library, book_id, edition, std::move(locator));
  TRY_VOID(record_on(library, book_id,
                     format::make_event<EventKind::ProgressUpdated>(format::ProgressUpdated{edition, filled, at})));
  return true;
}

std::optional<EditionId> find_epub_edition(const LibraryModel &library, BookId book_id,
                                           std::optional<EditionId> asked) {
  auto found = book_by_id(library, book_id);
  if (!found) return std::nullopt;
  const Book &book = **found;
  auto qualifies = [&](EditionId id) {
    auto edition = book.editions.find(id);
    return edition != book.editions.end() && edition->second.file &&
           file_kind_of_path(*edition->second.file) == EditionKind::Ebook;
  };
  if (asked && qualifies(*asked)) return asked;
  if (book.primary_edition && qualifies(*book.primary_edition)) return book.primary_edition;
  for (const auto &[id, edition] : book.editions)
    if (qualifies(id)) return id;
  return std::nullopt;
}

std::expected<void, FormatError> add_edition_identifier(LibraryModel &library, BookId book_id, EditionId edition,
                                                        std::string_view scheme, std::string_view value) {
  const Book *book = TRY(book_by_id(static_cast<const LibraryModel &>(library), book_id));
  auto found = book->editions.find(edition);
  if (found == book->editions.end()) return {};
  if (auto held = found->second.imported.find(std::string(scheme));
      held != found->second.imported.end() && held->second == value)
    return {};
  format::EditionUpdated updated{edition, std::nullopt, std::nullopt, std::nullopt,
                                 format::TextMap{{std::string(scheme), std::string(value)}}};
  return record_on(library, book_id, format::make_event<EventKind::EditionUpdated>(std::move(updated)));
}

bool cover_image_format_changed(const std::map<EditionId, std::string> &covers, EditionId edition,
                                std::span<const std::uint8_t> bytes) {
  const std::optional<ImageFormat> incoming = sniff_image_format(bytes);
  std::optional<ImageFormat> stored;
  if (auto cover = covers.find(edition); cover != covers.end()) {
    if (auto held = read_regular_file(cover->second, 64 << 20))
      stored = sniff_image_format(std::span(reinterpret_cast<const std::uint8_t *>(held->data()), held->size()));
  }
  if (!stored) return incoming.has_value();
  return incoming && *incoming != *stored;
}

}  // namespace quelp::core
