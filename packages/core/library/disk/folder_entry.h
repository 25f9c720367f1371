// What a listing of a book folder records of each entry, and the size and
// time by which a file is recognised as unchanged. A folder whose entries
// all compare equal to those recorded last time has not changed, so its
// files need not be read again.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  // What a listing found an entry to be, links not followed.
  enum class Kind : std::uint8_t { Unknown, File, Folder, Link, Other };

  std::string name;
  std::uint64_t size = 0;
  std::optional<FileTime> modified;
  std::pair<std::uint64_t, std::uint64_t> id;  // file number, allocated 512-byte blocks
  // Known for an entry just listed; Unknown for one read back from a cache,
  // which does not keep it. Entries compare and order without it.
  Kind kind = Kind::Unknown;

  friend bool operator==(const Entry &a, const Entry &b) {
    return a.name == b.name && a.size == b.size && a.modified == b.modified && a.id == b.id;
  }
  friend std::strong_ordering operator<=>(const Entry &a, const Entry &b) {
    if (auto order = a.name <=> b.name; order != 0) return order;
    if (auto order = a.size <=> b.size; order != 0) return order;
    if (auto order = a.modified <=> b.modified; order != 0) return order;
    return a.id <=> b.id;
  }
};

// The kind of entry a status describes, links not followed.
Entry::Kind entry_kind(const struct stat &status);

// The entry named `name` among `entries` (sorted, as a listing gives them);
// none when it is not there, or is there more than once (two names that
// are not UTF-8 can read as the same text).
const Entry *find_entry(const std::vector<Entry> &entries, std::string_view name);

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

// What tells a file apart from one put in its place or written since.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_s = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_s = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const FileIdentity &, const FileIdentity &) = default;
};

// The identity of the file a path names, links followed; none when its
// status can't be read.
std::optional<FileIdentity> file_identity(const std::string &path);
// The identity a status read gave.
FileIdentity file_identity_of(const struct stat &status);

}  // namespace quelp::core
