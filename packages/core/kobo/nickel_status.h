// A Kobo book row's reading status and reading position brought in line
// with the library: the status follows the library unless the Kobo made the
// last decision or was read after it, and the position is set from the
// library's latest one unless the Kobo moved last or has been read since it
// last synced. A position is written as Nickel keeps it: the chapter's path
// in the book, "#", and the id of a sentence span.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/kobo/library_index.h"
#include "core/kobo/kobo_status.h"
#include "core/library/model/model.h"
#include "core/sqlite.h"
#include "format/format_error.h"
#include "format/locator.h"

namespace quelp::core {

// One sideloaded book row of Nickel's content table.
struct KoboContentRow {
  std::optional<TimeMs> last_read;  // DateLastRead, when it reads as a time
  std::string content_id;
  std::string bookmark;  // ChapterIDBookmarked; NULL reads as ""
  KoboReadStatus read_status = 0;
  // Set once the sync has turned a finished book back into one being read.
  bool reopened = false;
};

// The row's Kobo path: its ContentID without the "file:///mnt/onboard/"
// prefix, however often that repeats.
std::string_view strip_onboard_prefix(std::string_view content_id);

struct KoboReadingPosition {
  std::string chapter_id;  // "{chapter path}#{span id}"
  std::int64_t percent = 0;
  TimeMs time = 0;
  friend bool operator==(const KoboReadingPosition &, const KoboReadingPosition &) = default;
};
// A position to write, or why none is.
using PositionDecision = std::variant<KoboReadingPosition, std::string>;

// A read book's read time, and the edition's latest position unless the
// book is unread or stopped.
struct BookReadTimeAndPosition {
  std::optional<TimeMs> read_time;
  const ProgressRecord *position = nullptr;
};
BookReadTimeAndPosition book_read_time_and_position(const Book &book, const EditionId &edition);

std::expected<void, format::FormatError> write_kobo_read_status(const SqliteDb &db, std::string_view content_id,
                                                                KoboReadStatus status, TimeMs time);
// Whether a row changed.
std::expected<bool, format::FormatError> lower_kobo_sync_time(const SqliteDb &db, std::string_view content_id,
                                                              TimeMs time);
std::expected<bool, format::FormatError> clear_first_time_reading(const SqliteDb &db, std::string_view content_id);
std::expected<void, format::FormatError> write_kobo_position(const SqliteDb &db, std::string_view content_id,
                                                             const KoboReadingPosition &position);

// What the status step of one row did.
struct RowStatusOutcome {
  std::optional<KoboReadStatus> written;
  bool sync_time_lowered = false;
  bool first_reading_cleared = false;
};
// Decides and writes the row's status, then lowers its sync time and clears
// its first-reading flag where the library's status has a time; the row's
// status and reopened flag follow what was written.
std::expected<RowStatusOutcome, format::FormatError> update_kobo_row_status(const SqliteDb &db, KoboContentRow &row,
                                                                            const Book &book,
                                                                            const EditionId &edition,
                                                                            std::string_view kobo, bool seen_renewal);

// The text of a locator's "x-kobo-span", when it is a text.
std::optional<std::string> locator_kobo_span(const format::Locator &locator);
bool kobo_bookmark_differs(std::string_view chapter_path, std::string_view bookmark, std::string_view span);

PositionDecision kobo_position_from_locator(const std::string &kobo_root, const KoboContentRow &row,
                                            const format::Locator &locator, TimeMs time);
PositionDecision decide_position_restore(const std::string &kobo_root, const KoboContentRow &row,
                                         const std::optional<KoboIndexedEdition> &edition, const Book &book,
                                         std::string_view kobo, bool seen_renewal);

}  // namespace quelp::core
