#include "core/kobo/nickel_status.h"

#include <cmath>

#include "core/epub/locator.h"
#include "core/kobo/highlights_in.h"
#include "core/kobo/kobo_placing.h"
#include "core/kobo/nickel_read.h"
#include "core/format_helpers.h"
#include "core/platform/path.h"
#include "format/result.h"

namespace quelp::core {

namespace {

using format::FormatError;

constexpr std::string_view kOnboard = "file:///mnt/onboard/";

// Prepares, binds and runs one statement; the number of rows it changed.
template <class Bind>
std::expected<std::int64_t, FormatError> run_update(const SqliteDb &db, std::string_view sql, Bind bind) {
  auto statement = db.prepare(sql);
  if (!statement) return nickel_db_error(statement.error());
  if (auto bound = bind(*statement); !bound) return nickel_db_error(bound.error());
  if (auto ran = statement->run(); !ran) return nickel_db_error(ran.error());
  return db.changes();
}

}  // namespace

std::string_view strip_onboard_prefix(std::string_view content_id) {
  while (content_id.starts_with(kOnboard)) content_id.remove_prefix(kOnboard.size());
  return content_id;
}

BookReadTimeAndPosition book_read_time_and_position(const Book &book, const EditionId &edition) {
  BookReadTimeAndPosition out;
  if (book.status == format::ReadingStatus::Read)
    if (auto stamp = book.field_stamps.find("status"); stamp != book.field_stamps.end())
      out.read_time = latest_status_date(book).value_or(stamp->second.timestamp);
  const bool open = !book.status || (*book.status != format::ReadingStatus::Unread &&
                                     *book.status != format::ReadingStatus::Stopped);
  if (open)
    out.position = latest_progress(book, edition);
  return out;
}

std::expected<void, FormatError> write_kobo_read_status(const SqliteDb &db, std::string_view content_id,
                                                        KoboReadStatus status, TimeMs time) {
  const std::string when = format_epoch_millis_utc(time);
  if (status == 1) {
    TRY(run_update(db,
                   "UPDATE content SET ReadStatus = ?1, ___PercentRead = 0, ChapterIDBookmarked = '' WHERE "
                   "ContentID = ?2 AND ContentType = 6",
                   [&](SqliteStatement &s) -> SqliteResult<void> {
                     if (auto r = s.bind_int(1, status); !r) return r;
                     return s.bind_text(2, content_id);
                   }));
    return {};
  }
  const std::string_view sql =
      status == 0 ? "UPDATE content SET ReadStatus = ?1, ___PercentRead = 0, ChapterIDBookmarked = '', DateLastRead = "
                    "?2, ___SyncTime = min(coalesce(___SyncTime, ?2), ?2) WHERE ContentID = ?3 AND ContentType = 6"
                  : "UPDATE content SET ReadStatus = ?1, ___PercentRead = 100, DateLastRead = ?2, FirstTimeReading = "
                    "'false', ___SyncTime = min(coalesce(___SyncTime, ?2), ?2) WHERE ContentID = ?3 AND ContentType = 6";
  TRY(run_update(db, sql, [&](SqliteStatement &s) -> SqliteResult<void> {
    if (auto r = s.bind_int(1, status); !r) return r;
    if (auto r = s.bind_text(2, when); !r) return r;
    return s.bind_text(3, content_id);
  }));
  return {};
}

std::expected<bool, FormatError> lower_kobo_sync_time(const SqliteDb &db, std::string_view content_id, TimeMs time) {
  const std::string when = format_epoch_millis_utc(time);
  std::int64_t changed = TRY(run_update(
      db, "UPDATE content SET ___SyncTime = ?1 WHERE ContentID = ?2 AND ContentType = 6 AND ___SyncTime > ?1",
      [&](SqliteStatement &s) -> SqliteResult<void> {
        if (auto r = s.bind_text(1, when); !r) return r;
        return s.bind_text(2, content_id);
      }));
  return changed > 0;
}

std::expected<bool, FormatError> clear_first_time_reading(const SqliteDb &db, std::string_view content_id) {
  std::int64_t changed = TRY(run_update(db,
                                        "UPDATE content SET FirstTimeReading = 'false' WHERE ContentID = ?1 AND "
                                        "ContentType = 6 AND FirstTimeReading IN ('true', 1)",
                                        [&](SqliteStatement &s) { return s.bind_text(1, content_id); }));
  return changed > 0;
}

std::expected<void, FormatError> write_kobo_position(const SqliteDb &db, std::string_view content_id,
                                                     const KoboReadingPosition &position) {
  const std::string when = format_epoch_millis_utc(position.time);
  TRY(run_update(db,
                 "UPDATE content SET ChapterIDBookmarked = ?1, ___PercentRead = ?2, DateLastRead = ?3, ReadStatus = "
                 "CASE WHEN ReadStatus = 0 THEN 1 ELSE ReadStatus END, FirstTimeReading = 'false' WHERE ContentID = "
                 "?4 AND ContentType = 6",
                 [&](SqliteStatement &s) -> SqliteResult<void> {
                   if (auto r = s.bind_text(1, position.chapter_id); !r) return r;
                   if (auto r = s.bind_int(2, position.percent); !r) return r;
                   if (auto r = s.bind_text(3, when); !r) return r;
                   return s.bind_text(4, content_id);
                 }));
  return {};
}

std::expected<RowStatusOutcome, FormatError> update_kobo_row_status(const SqliteDb &db, KoboContentRow &row,
                                                                    const Book &book, const EditionId &edition,
                                                                    std::string_view kobo, bool seen_renewal) {
  RowStatusOutcome outcome;
  std::optional<std::pair<KoboReadStatus, TimeMs>> decided;
  std::optional<TimeMs> read_time;
  if (seen_renewal) read_time = book_read_time_and_position(book, edition).read_time;
  if (read_time) {
    // A renewed copy that Nickel has seen lost its finished state with the
    // old file; a read book is finished there again.
    if (row.read_status != 2) decided = std::pair<KoboReadStatus, TimeMs>{2, *read_time};
  } else {
    decided = kobo_read_status_to_write(book, kobo, row.read_status, row.last_read);
  }
  if (decided) {
    TRY_VOID(write_kobo_read_status(db, row.content_id, decided->first, decided->second));
    if (decided->first == 1 && row.read_status == 2) row.reopened = true;
    row.read_status = decided->first;
    outcome.written = decided->first;
  }
  if (std::optional<TimeMs> time = kobo_status_time(book, row.read_status)) {
    outcome.sync_time_lowered = TRY(lower_kobo_sync_time(db, row.content_id, *time));
    if (row.read_status == 2) outcome.first_reading_cleared = TRY(clear_first_time_reading(db, row.content_id));
  }
  return outcome;
}

std::optional<std::string> locator_kobo_span(const format::Locator &locator) {
  const format::JsonValue *value = locator.locations.other_keys.find("x-kobo-span");
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

bool kobo_bookmark_differs(std::string_view chapter_path, std::string_view bookmark, std::string_view span) {
  return bookmark != std::string(chapter_path) + "#" + std::string(span);
}

PositionDecision kobo_position_from_locator(const std::string &kobo_root, const KoboContentRow &row,
                                            const format::Locator &locator, TimeMs time) {
  const std::string chapter_path = kobo_chapter_path(locator.href);
  const std::string_view book_path = strip_onboard_prefix(row.content_id);
  // The row names the book file; a crafted one must not reach outside the
  // drive.
  if (!is_plain_kobo_path(book_path)) return std::string(book_path) + " isn't a path on the Kobo";
  auto xhtml = read_kepub_entry_text(join_path(kobo_root, book_path), chapter_path);
  if (!xhtml) return format::display_format_error(xhtml.error());
  const KoboChapterText chapter = kobo_chapter_text(*xhtml);
  if (chapter.spans.empty()) return std::string("no sentence spans in the chapter");

  const std::size_t at = find_locator_in_text(std::string_view(chapter.cleaned), locator).range.start;
  const std::string *span = &chapter.spans.front().first;
  for (auto it = chapter.spans.rbegin(); it != chapter.spans.rend(); ++it)
    if (chapter.cleaned_offsets[std::min(it->second, chapter.cleaned_offsets.size() - 1)] <= at) {
      span = &it->first;
      break;
    }
  std::string chapter_id = chapter_path + "#" + *span;
  if (row.bookmark == chapter_id) return std::string("already there");
  KoboReadingPosition position{std::move(chapter_id), 0, time};
  if (locator.locations.total_progression && std::isfinite(*locator.locations.total_progression))
    position.percent = std::llround(*locator.locations.total_progression * 100);
  return position;
}

PositionDecision decide_position_restore(const std::string &kobo_root, const KoboContentRow &row,
                                         const std::optional<KoboIndexedEdition> &indexed, const Book &book,
                                         std::string_view kobo, bool seen_renewal) {
  if (!indexed) return std::string("not in the library");
  const EditionId &edition = indexed->edition;
  if (seen_renewal) {
    BookReadTimeAndPosition found = book_read_time_and_position(book, edition);
    if (found.position == nullptr) return std::string("no position to restore");
    return kobo_position_from_locator(kobo_root, row, found.position->locator, found.position->at);
  }
  if (book.status == format::ReadingStatus::Stopped && row.read_status == 0) return std::string("stopped elsewhere");
  const ProgressRecord *latest = latest_progress(book, edition);
  if (latest == nullptr) return std::string("no position recorded");
  if (latest->device.view() == kobo) return std::string("read last on this Kobo");
  if (row.read_status == 2) return std::string("finished on this Kobo");

  // A last-read time that another device's position put there (to the
  // second) says nothing of reading on the Kobo.
  bool from_library = false;
  if (row.last_read)
    for (const ProgressPointRecord &point : book.progress_points)
      if (point.edition == edition && point.device.view() != kobo && point.time / 1000 == *row.last_read / 1000) {
        from_library = true;
        break;
      }
  if (!from_library && !row.reopened) {
    const ProgressRecord *own = nullptr;
    for (const auto &[key, record] : book.progress_by_edition_device)
      if (key.first == edition && key.second.view() == kobo) own = &record;
    if (own != nullptr) {
      std::optional<std::string> span = locator_kobo_span(own->locator);
      if (!span || kobo_bookmark_differs(kobo_chapter_path(own->locator.href), row.bookmark, *span))
        return std::string("read on this Kobo since it last synced");
    } else if (row.last_read && *row.last_read >= latest->at) {
      return std::string("read more recently on this Kobo");
    }
  }
  return kobo_position_from_locator(kobo_root, row, latest->locator, latest->at);
}

}  // namespace quelp::core
