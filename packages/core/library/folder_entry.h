// What a listing of a book folder records of each entry, and the size and
// time by which a file is recognised as unchanged. A folder whose entries
// all compare equal to those recorded last time has not changed, so its
// files need not be read again.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

struct stat;

namespace quelp::core {

// A modification time: seconds since 1970 (negative before it) and the
// nanoseconds within that second.
struct FileTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  friend bool operator==(const FileTime &, const FileTime &) = default;
  friend std::strong_ordering operator<=>(const FileTime &, const FileTime &) = default;
};

// One entry of a listed book folder. `name` is relative to the book folder:
// the folder's own entries as they are, those of its `.quelp` folder after
// "/", those of an edition folder E after "E/". Entries order by name
// (bytes), size, time (none first), then identity.
struct Entry {
  std::string name;
  std::uint64_t size = 0;
  std::optional<FileTime> modified;
  std::pair<std::uint64_t, std::uint64_t> id;  // file number, allocated 512-byte blocks
  friend bool operator==(const Entry &, const Entry &) = default;
  friend std::strong_ordering operator<=>(const Entry &, const Entry &) = default;
};

// The size and modification time of a file.
struct FileStamp {
  std::uint64_t size = 0;
  std::optional<FileTime> modified;
  friend bool operator==(const FileStamp &, const FileStamp &) = default;
};

// The modification time of a status; none when it holds no valid time.
std::optional<FileTime> modification_time(const struct stat &status);

// The stamp of the file at `path`, following symbolic links; none when its
// status cannot be read.
std::optional<FileStamp> file_stamp(const std::string &path);

}  // namespace quelp::core
