#include "cli/commands/history.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "cli/commands/frame.h"
#include "cli/record_writer.h"
#include "core/library/model/apply.h"
#include "core/library/model/lookup.h"
#include "core/library/model/state.h"
#include "format/result.h"
#include "format/text_helpers.h"

namespace quelp::cli {

namespace {

constexpr core::TimeMs day_ms = 86'400'000;

core::TimeMs clamp_to_epoch(std::int64_t millis) { return millis < 0 ? 0 : static_cast<core::TimeMs>(millis); }

core::TimeMs first_minute(const format::PartialDate& date) {
  return core::readthrough_instant(core::ReadthroughDate{date});
}

// The end of what a --to date names, excluded: the next year, the next
// month, the next day; a time of day names its minute.
core::TimeMs end_of(const format::PartialDate& date) {
  if (!date.month) return start_of_year(static_cast<std::int64_t>(date.year) + 1);
  if (!date.day) {
    const std::int64_t next_year = *date.month == 12 ? date.year + 1 : date.year;
    const std::int64_t next_month = *date.month == 12 ? 1 : *date.month + 1;
    return clamp_to_epoch(format::days_from_civil(next_year, next_month, 1) * static_cast<std::int64_t>(day_ms));
  }
  const std::int64_t days = format::days_from_civil(date.year, *date.month, *date.day);
  std::int64_t end = days * static_cast<std::int64_t>(day_ms);
  if (date.time) end += (date.time->hour * 60 + date.time->minute + 1) * 60'000;
  else end += static_cast<std::int64_t>(day_ms);
  return clamp_to_epoch(end);
}

std::string percent_text(double fraction) {
  return std::to_string(static_cast<long long>(std::nearbyint(fraction * 100))) + "%";
}

const char* mark_kind(const core::HistoryEntry& entry) {
  switch (entry.index()) {
    case 2: return "started";
    case 3: return "finished";
    case 4: return "stopped";
    default: return "paused";
  }
}

HistoryRow row_of(const core::LibraryModel& library, const core::HistoryEntry& entry, core::TimeMs time) {
  HistoryRow row;
  row.time = time;
  if (std::holds_alternative<core::HistoryAdded>(entry)) {
    row.kind = "added";
    row.at = format_utc_timestamp(time);
  } else if (const auto* s = std::get_if<core::HistorySession>(&entry)) {
    row.kind = "session";
    row.at = format_utc_timestamp(time);
    row.ended = format_utc_timestamp(s->ended);
    if (!s->total) row.device = session_device_name(library, s->device);
    row.from = s->start_point.total_progression;
    if (s->end_point) row.to = s->end_point->total_progression;
    row.highlights = s->highlights;
    row.notes = s->notes;
    row.listening = s->listening;
    row.reading_along = s->reading_along;
  } else {
    const core::HistoryMark& mark = std::visit(
        [](const auto& e) -> const core::HistoryMark& {
          if constexpr (std::is_base_of_v<core::HistoryMark, std::decay_t<decltype(e)>>) return e;
          else std::abort();
        },
        entry);
    row.kind = mark_kind(entry);
    if (const auto* partial = std::get_if<format::PartialDate>(&mark.when)) row.at = format::display_partial_date(*partial);
    else row.at = format_utc_timestamp(time);
    std::string id;
    format::write_id_lowercase(id, mark.readthrough);
    row.readthrough = std::move(id);
  }
  return row;
}

}  // namespace

std::expected<format::PartialDate, CliError> parse_date_option(std::string_view text, std::string_view option) {
  auto date = format::parse_partial_date(text);
  if (date) return *date;
  return std::unexpected(CliError{"\u201c" + std::string(text) + "\u201d isn't a date for --" + std::string(option),
                                  "Give a year, a month, or a day, such as 2026, 2026-03, or 2026-03-14."});
}

std::expected<std::vector<core::HistoryEntry>, CliError> history_of_book(const core::LibraryModel& library,
                                                                        const core::DeviceOffsets& offsets,
                                                                        format::BookId id) {
  auto book = core::book_by_id(library, id);
  if (!book) return std::unexpected(cli_error_from_format_error(std::move(book).error()));
  return core::build_reading_history(**book, offsets, library.device);
}

core::TimeMs start_of_year(std::int64_t year) {
  return clamp_to_epoch(format::days_from_civil(year, 1, 1) * static_cast<std::int64_t>(day_ms));
}

std::int32_t utc_year(core::TimeMs millis) {
  return static_cast<std::int32_t>(format::civil_from_days(static_cast<std::int64_t>(millis / day_ms)).year);
}

HistoryPeriod history_period(const std::optional<format::PartialDate>& from,
                             const std::optional<format::PartialDate>& to, bool one_book, core::TimeMs now) {
  HistoryPeriod period;
  if (from) period.start = first_minute(*from);
  else if (!one_book) period.start = start_of_year(utc_year(now));
  if (to) period.end = end_of(*to);
  return period;
}

std::string session_device_name(const core::LibraryModel& library, const std::string& device) {
  auto id = format::parse_device_id(device);
  return id ? core::device_display_name(library.state, *id) : device;
}

std::string progress_cell(const std::optional<double>& from, const std::optional<double>& to) {
  if (!from || !to) return {};
  return percent_text(*from) + " to " + percent_text(*to);
}

std::string history_rows_json(const std::vector<HistoryRow>& rows) {
  RecordWriter writer;
  writer.begin_array();
  for (const HistoryRow& row : rows) {
    writer.begin_object()
        .text("book", row.book)
        .text("title", row.title)
        .text("kind", row.kind)
        .text("at", row.at)
        .optional_text("ended", row.ended)
        .optional_text("device", row.device)
        .fraction("from", row.from)
        .fraction("to", row.to)
        .count32("highlights", row.highlights)
        .count32("notes", row.notes)
        .yes_no("listening", row.listening)
        .yes_no("readingAlong", row.reading_along)
        .optional_text("readthrough", row.readthrough)
        .end_object();
  }
  writer.end_array();
  return std::move(writer).take_text();
}

std::expected<int, CliError> run_history_command(const core::LibraryModel& library, const HistoryArgs& args,
                                                 OutputMode mode) {
  std::optional<format::PartialDate> from;
  std::optional<format::PartialDate> to;
  if (args.from) from = TRY(parse_date_option(*args.from, "from"));
  if (args.to) to = TRY(parse_date_option(*args.to, "to"));
  const HistoryPeriod period = history_period(from, to, args.book.has_value(), library.clock());

  std::vector<format::BookId> books;
  if (args.book) books.push_back(TRY(resolve_book_argument(library, *args.book)));
  else
    for (const auto& [id, book] : library.books) books.push_back(id);

  std::vector<HistoryRow> rows;
  if (!period.end || period.start < *period.end) {
    const core::DeviceOffsets offsets(core::collect_offset_record(library));
    for (const format::BookId& id : books) {
      const std::vector<core::HistoryEntry> entries = TRY(history_of_book(library, offsets, id));
      std::optional<std::string> title;
      for (const core::HistoryEntry& entry : entries) {
        const core::TimeMs time = core::history_entry_time(entry);
        if (time < period.start || (period.end && time >= *period.end)) continue;
        if (!title) title = book_title(library, id);
        HistoryRow row = row_of(library, entry, time);
        row.book = format::display_id(id);
        row.title = *title;
        rows.push_back(std::move(row));
      }
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const HistoryRow& a, const HistoryRow& b) { return a.time > b.time; });

  if (mode == OutputMode::Json) {
    print_json_text(history_rows_json(rows));
    return 0;
  }
  if (rows.empty()) {
    print_empty_list(mode, "Nothing was read then.");
    return 0;
  }
  std::vector<Row> cells;
  cells.reserve(rows.size());
  for (const HistoryRow& row : rows)
    cells.push_back({row.at, row.kind, row.title, progress_cell(row.from, row.to), row.device.value_or("")});
  print_rows(mode, {"When", "What", "Book", "Progress", "Device"}, cells);
  return 0;
}

}  // namespace quelp::cli
