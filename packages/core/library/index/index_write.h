// Writing the library index `.quelp/cache/library.json` back, and merging a
// copy that another process or device wrote meanwhile into memory first, so
// that work done elsewhere is not lost. The file is written whole in one
// atomic write; a file of a newer program is never overwritten.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "core/library/model/model.h"

namespace quelp::core {

// `{root}/.quelp/cache/library.json`.
std::string index_file_path(std::string_view root);

// Size and modification time of the file (links followed); none when its
// status cannot be read.
IndexStamp index_file_stamp(const std::string &path);

// Writes the index when it is dirty, the library writable and no longer
// being read, the file has been loaded and its version is 0 or 1. A freshly
// started index waits until it covers every edition file present (a file
// that could not be indexed in this process counts as covered). When the
// file changed since this process last read or wrote it, it is read and
// merged first; an unreadable file abandons the write, one that is missing
// or does not parse is replaced. A failed write becomes an `unreadable`
// issue and leaves the index dirty. Never fails to its caller.
void write_library_index(LibraryModel &library);

// The throttled form for callers that change the index while a command
// runs: marks it dirty, and writes it only when no write was tried yet or
// the last try (or the open, which notes its end as one) lies 2 seconds or
// more back. The write left out is made by a later one, at the latest when
// the library is let go.
void write_library_index_throttled(LibraryModel &library);

// Takes another writer's index into memory and gives the books whose
// entries changed. A newer program's index (version 2 or more) replaces
// the one in memory whole. Otherwise, book by book: a deleted book's entry is
// set aside in deleted_book_index, a merged-away book's dropped, and of the
// others each edition entry is taken that index_entry_taken allows. Taking
// any sets index_merged and index_dirty.
std::set<BookId> merge_index_file(LibraryModel &library, Index file);

// Whether another writer's entry for edition `id` is taken over the one in
// memory (`held`, none when memory has no entry for the book): never for an
// edition the book removed; always when memory has no entry for it; and
// when the entries' hashes differ, only when the library's own record of
// the edition carries the file entry's hash. `book` is none for a book the
// library does not know.
bool index_entry_taken(const Book *book, const IndexedBook *held, EditionId id, const IndexedEdition &file_entry);

}  // namespace quelp::core
