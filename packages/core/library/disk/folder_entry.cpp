#include "core/library/disk/folder_entry.h"

#include <sys/stat.h>

#include <algorithm>

namespace quelp::core {

std::optional<FileTime> modification_time(const struct stat &status) {
  const timespec &t = status.st_mtim;
  if (t.tv_nsec < 0 || t.tv_nsec >= 1'000'000'000) return std::nullopt;
  return FileTime{static_cast<std::int64_t>(t.tv_sec), static_cast<std::uint32_t>(t.tv_nsec)};
}

Entry::Kind entry_kind(const struct stat &status) {
  if (S_ISREG(status.st_mode)) return Entry::Kind::File;
  if (S_ISDIR(status.st_mode)) return Entry::Kind::Folder;
  if (S_ISLNK(status.st_mode)) return Entry::Kind::Link;
  return Entry::Kind::Other;
}

const Entry *find_entry(const std::vector<Entry> &entries, std::string_view name) {
  auto found = std::lower_bound(entries.begin(), entries.end(), name,
                                [](const Entry &entry, std::string_view wanted) { return entry.name < wanted; });
  if (found == entries.end() || found->name != name) return nullptr;
  if (auto next = std::next(found); next != entries.end() && next->name == name) return nullptr;
  return &*found;
}

std::optional<FileStamp> file_stamp(const std::string &path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_size), modification_time(st)};
}

}  // namespace quelp::core
