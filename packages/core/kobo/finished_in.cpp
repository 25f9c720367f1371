#include "core/kobo/finished_in.h"

#include <algorithm>

#include "core/kobo/device_state.h"
#include "core/kobo/drive_listing.h"
#include "core/kobo/kobo_journal.h"
#include "core/kobo/nickel_read.h"
#include "core/library/model/apply.h"
#include "core/platform/clock.h"
#include "format/event.h"
#include "format/result.h"
#include "format/text_helpers.h"
#include "format/utf8.h"

namespace quelp::core {

namespace {

using format::FormatError;

struct KoboFinishedBook {
  std::string book_path;
  TimeMs finished_at = 0;
};

}  // namespace

std::expected<std::vector<std::string>, FormatError> import_kobo_finished_books(const KoboLibraryIndex &index,
                                                                               const std::string &drive,
                                                                               LibraryLock *held,
                                                                               std::set<std::string> &touched) {
  const format::DeviceId kobo = TRY(kobo_device_id(drive));
  SqliteDb db = TRY(open_nickel_db_read_only(drive));
  std::uint64_t carried = read_last_sequence(drive);
  auto statement = db.prepare(
      "SELECT ContentID, coalesce(LastTimeFinishedReading, DateLastRead) FROM content WHERE ContentType = 6 AND "
      "ReadStatus = ?1 AND ContentID LIKE 'file:///mnt/onboard/%'");
  if (!statement) return std::unexpected(sqlite_error_message(statement.error()));
  if (auto bound = statement->bind_int(1, 2); !bound) return std::unexpected(sqlite_error_message(bound.error()));
  std::vector<KoboFinishedBook> books;
  constexpr std::string_view onboard = "file:///mnt/onboard/";
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(sqlite_error_message(row.error()));
    if (!*row) break;
    auto content = statement->text(0);
    if (!content) return std::unexpected(sqlite_error_message(content.error()));
    auto when = statement->optional_text(1);
    if (!when) return std::unexpected(sqlite_error_message(when.error()));
    if (!*when) continue;
    std::optional<std::int64_t> millis = format::parse_datetime_text(**when);
    if (!millis || *millis < 0) continue;
    std::size_t at = content->find(onboard);
    if (at == std::string::npos) continue;
    books.push_back(KoboFinishedBook{content->substr(at + onboard.size()), static_cast<TimeMs>(*millis)});
  }

  std::vector<std::string> marked;
  for (const KoboFinishedBook &finished : books) {
    std::optional<KoboIndexedEdition> found = find_indexed_edition(index, finished.book_path);
    if (!found) continue;
    BookLogWriter writer = TRY(kobo_log_writer(found->folder, kobo, carried));
    const Book &book = writer.state;
    if (book.status == format::ReadingStatus::Read) continue;
    if (auto stamp = book.field_stamps.find("status");
        stamp != book.field_stamps.end() && stamp->second.timestamp >= finished.finished_at)
      continue;
    std::vector<format::Event> events = status_change_events(book, format::ReadingStatus::Read);
    for (format::Event &event : events)
      if (auto *ended = std::get_if<static_cast<std::size_t>(format::EventKind::ReadthroughFinished)>(&event))
        ended->at = finished.finished_at;
    for (format::Event &event : events) {
      TRY(append_event_to_library(writer, std::move(event), now_epoch_millis(), nullptr, held));
      touched.insert(found->folder);
    }
    marked.push_back(format::to_utf8_lossy(last_component(finished.book_path)));
    carried = std::max(carried, writer.highest_own_sequence);
  }
  if (read_last_sequence(drive) < carried)
    TRY_VOID(write_kobo_setting(drive, "lastSequence", format::JsonValue(carried)));
  return marked;
}

}  // namespace quelp::core
