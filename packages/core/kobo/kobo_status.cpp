#include "core/kobo/kobo_status.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/kobo/drive_fs.h"
#include "core/kobo/library_index.h"
#include "core/platform/file.h"
#include "core/platform/path.h"
#include "format/text_helpers.h"
#include "format/unicode.h"
#include "format/utf8.h"

namespace quelp::core {

namespace {

std::optional<TimeMs> date_millis(const ReadthroughDate &date) {
  if (const TimeMs *exact = std::get_if<TimeMs>(&date)) return *exact;
  const auto *partial = std::get_if<format::PartialDate>(&date);
  if (partial == nullptr) return std::nullopt;
  std::int64_t days = format::days_from_civil(partial->year, partial->month.value_or(1), partial->day.value_or(1));
  std::int64_t minutes = days * 1440;
  if (partial->time) minutes += partial->time->hour * 60 + partial->time->minute;
  if (minutes < 0) minutes = 0;
  return static_cast<TimeMs>(minutes) * 60'000;
}

void clean_appledouble(int fd, int depth) {
  if (depth > 64) {
    ::close(fd);
    return;
  }
  for_each_typed_entry(fd, [&](int dir_fd, const char *name, EntryKind kind) {
    if (kind == EntryKind::Folder) {
      int child = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) clean_appledouble(child, depth + 1);
    } else if (format::to_utf8_lossy(name).starts_with("._")) {
      (void)::unlinkat(dir_fd, name, 0);
    }
  });
}

}  // namespace

std::optional<TimeMs> latest_status_date(const Book &book) {
  if (!book.status) return std::nullopt;
  const bool read = *book.status == format::ReadingStatus::Read;
  if (!read && *book.status != format::ReadingStatus::Stopped) return std::nullopt;
  std::optional<TimeMs> latest;
  for (const auto &[id, readthrough] : book.readthroughs) {
    std::optional<TimeMs> when = date_millis(read ? readthrough.finished : readthrough.stopped);
    if (when && (!latest || *when > *latest)) latest = when;
  }
  return latest;
}

std::optional<TimeMs> kobo_status_time(const Book &book, KoboReadStatus status) {
  if (!book.status) return std::nullopt;
  const bool read = *book.status == format::ReadingStatus::Read && status == 2;
  const bool stopped = *book.status == format::ReadingStatus::Stopped && status == 0;
  if (!read && !stopped) return std::nullopt;
  if (std::optional<TimeMs> date = latest_status_date(book)) return date;
  if (auto stamp = book.field_stamps.find("status"); stamp != book.field_stamps.end()) return stamp->second.timestamp;
  return std::nullopt;
}

std::optional<std::pair<KoboReadStatus, TimeMs>> kobo_read_status_to_write(const Book &book, std::string_view kobo,
                                                                           KoboReadStatus current,
                                                                           std::optional<TimeMs> kobo_time) {
  auto stamp = book.field_stamps.find("status");
  if (stamp == book.field_stamps.end()) return std::nullopt;
  if (stamp->second.device.view() == kobo) return std::nullopt;
  if (kobo_time && *kobo_time >= stamp->second.timestamp) return std::nullopt;
  if (!book.status) return std::nullopt;
  KoboReadStatus target = 0;
  switch (*book.status) {
    case format::ReadingStatus::Unread:
    case format::ReadingStatus::Stopped:
      target = 0;
      break;
    case format::ReadingStatus::Read:
      target = 2;
      break;
    case format::ReadingStatus::Reading:
    case format::ReadingStatus::Paused:
      if (current != 2) return std::nullopt;
      target = 1;
      break;
  }
  if (current == target) return std::nullopt;
  return std::make_pair(target, latest_status_date(book).value_or(stamp->second.timestamp));
}

std::string kobo_book_stem_from_path(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return file_name_match_key(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void remove_kobo_appledouble_files(const std::string &drive, const std::vector<std::string> *in_books_folder) {
  if (in_books_folder != nullptr)
    for (const std::string &rel : *in_books_folder) (void)remove_drive_file(drive, "quelp/" + rel);
  for (std::string_view folder : {"quelp", ".adds/quelp"}) {
    if (in_books_folder != nullptr && folder == "quelp") continue;
    // Opened component by component: a linked folder is not cleaned.
    int fd = ::open(drive.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    std::size_t start = 0;
    while (fd >= 0 && start < folder.size()) {
      std::size_t slash = folder.find('/', start);
      std::string part(folder.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      start = slash == std::string_view::npos ? folder.size() : slash + 1;
      int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ::close(fd);
      fd = next;
    }
    if (fd >= 0) clean_appledouble(fd, 0);
  }
}

}  // namespace quelp::core
