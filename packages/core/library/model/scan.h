// What the reading of a library's folders shares: content hashes of files,
// the unreadable-file issues of the issue list, and small folder look-ups.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format/format_error.h"

namespace quelp::core {

struct LibraryModel;
enum class LibraryIssueKind : std::uint8_t;

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The SHA-256 of a regular file's content, read piece by piece, so a file of
// any size is hashed in little memory. A symbolic link (unless
// `follow_links`), a folder or any other kind of file is refused without
// being followed or blocked on; every failure is the I/O error at the path.
std::expected<std::string, format::FormatError> hash_file(const std::string &path, bool follow_links = false);
// The same, reported as a traced read with the verb "hashing".
std::expected<std::string, format::FormatError> hash_edition_file_traced(const std::string &path);

// The path relative to `root`; unchanged when it does not lie below it.
std::string path_relative_to(std::string_view root, std::string_view path);
// The path relative to the library's root, the same way.
std::string library_relative_path(const LibraryModel &library, std::string_view path);

// Adds an issue of the kind for the path (made relative to the root).
void add_library_issue(LibraryModel &library, LibraryIssueKind kind, std::string_view path,
                       std::vector<std::string> details);

// Adds an `unreadable` issue for the path (made relative to the root) with
// the error's text.
void add_unreadable_issue(LibraryModel &library, std::string_view path, const format::FormatError &error);

// Adds the `unreadable` issue when the result holds an error; tells whether
// it was fine.
template <class T>
bool record_io_problem(LibraryModel &library, std::string_view path,
                       const std::expected<T, format::FormatError> &result) {
  if (result) return true;
  add_unreadable_issue(library, path, result.error());
  return false;
}

// The value, or none after adding the same issue as record_io_problem.
template <class T>
std::optional<T> take_ok_or_record_problem(LibraryModel &library, std::string_view path,
                                           std::expected<T, format::FormatError> result) {
  if (result) return std::move(*result);
  add_unreadable_issue(library, path, result.error());
  return std::nullopt;
}

// Whether the path names a regular file, symbolic links followed.
bool is_regular_file_following_links(const std::string &path);

// Whether `name` is in the folder, or its evicted iCloud placeholder
// ".{name}.icloud" is.
bool exists_or_in_icloud(std::string_view folder, std::string_view name);

// The names of the folder's subfolders (a link to a folder counts), sorted
// bytewise; hidden names and ".sdr" folders are left out. Empty when the
// folder cannot be listed.
std::vector<std::string> list_subfolders_sorted(std::string_view folder);

}  // namespace quelp::core
