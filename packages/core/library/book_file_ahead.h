// Book.md hashed ahead of its sync. Checking many books hashes every book's
// Book.md on workers first; each book's sync, with its decisions, events and
// issues, still runs in order on the calling thread and uses the hash taken
// ahead only while the path still names the very file that was hashed (same
// device, inode, size and times), else it hashes the file again itself.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/library/book_file.h"
#include "format/format_error.h"

namespace quelp::core {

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

struct BookFileHashedAhead {
  std::string path;                       // the Book.md hashed (full path)
  std::optional<FileIdentity> identity;   // none: nothing usable was hashed
  std::expected<std::string, format::FormatError> hash{std::string()};
};

// Hashes the Book.md of the book folder `folder` (a full path); the result
// is usable only when the file was the same before and after the hashing.
// Only reads: safe on any thread.
BookFileHashedAhead hash_book_file_ahead(const std::string &folder);

// sync_book_file, taking Book.md's hash from `ahead` while it still holds.
void sync_book_file(LibraryModel &library, BookId id, const BookFileHashedAhead &ahead,
                    const BookEventWriter &writer = library_event_writer());

}  // namespace quelp::core
