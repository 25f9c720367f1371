#include "core/library/folder_entry.h"

#include <sys/stat.h>

namespace quelp::core {

std::optional<FileTime> modification_time(const struct stat &status) {
  const timespec &t = status.st_mtim;
  if (t.tv_nsec < 0 || t.tv_nsec >= 1'000'000'000) return std::nullopt;
  return FileTime{static_cast<std::int64_t>(t.tv_sec), static_cast<std::uint32_t>(t.tv_nsec)};
}

std::optional<FileStamp> file_stamp(const std::string &path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_size), modification_time(st)};
}

}  // namespace quelp::core
