// The refresh's side of the library index `.quelp/cache/library.json`:
// taking in the file when another process or device changed it, merging the
// sync-conflict copies of it that a syncing service leaves, merging back
// the entries set aside for deleted books once they are restored, and
// bringing the entries of changed books up to date by hashing and reading
// their edition files. An edition whose held entry carries the hash it
// records is never hashed or read again. Nothing here fails the refresh.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/library/disk/index_file.h"
#include "core/library/model/model.h"

namespace quelp::core {

struct IndexReread {
  std::set<BookId> touched;  // books whose entries the file changed
  bool fresh = false;        // the index was replaced by the file's, or started afresh
};

// Reads the index file when its size or modification time changed since it
// was last read or written (or it was never read). A file that cannot be
// read leaves everything as it was, to be tried again; a missing or
// unparseable file starts an empty index of version 1 on the first read,
// and later marks the index to be written again.
IndexReread reread_index_file(LibraryModel &library);

// The same in two halves, so that the file can be read on another thread
// while the calling thread goes on: the reading touches no model (it is
// given what it needs of it), the taking in is done on the model's thread.
struct IndexFileRead {
  IndexStamp stamp;
  // None when the file is unchanged since it was last read, so not read.
  std::optional<std::expected<std::optional<Index>, format::FormatError>> read;
};
// Whether the model has read or written its index file before: then an
// unchanged file is not read again, and a changed one is merged in.
bool index_read_before(const LibraryModel &library);
IndexFileRead read_index_file_for_reread(const std::string &root, bool read_before, const IndexStamp &held);
IndexReread take_in_index_file(LibraryModel &library, IndexFileRead file);

// Merges the conflict copies of library.json in `.quelp/cache` and removes
// them; a copy that cannot be read or parsed stays. Left alone while the
// index is unread or being built from nothing. Gives the books touched.
std::set<BookId> merge_index_conflict_copies(LibraryModel &library);

// Merges back the set-aside entries of books that are no longer deleted and
// drops the rest; gives the books touched.
std::set<BookId> unpark_index_books(LibraryModel &library);

// When update_index writes the index: at once, or when the library is let
// go (the index left dirty), where it is written beside the launch cache.
enum class IndexWrite : bool { Now, AtLetGo };

// Brings the entries of `books` (of every book with `everything`, after a
// merge asked for it, or for an old index) up to date, notes files that
// cannot be read for the index as issues, forgets the cached covers of
// editions whose file changed, and writes the index as `write` says. Tells
// whether an entry changed.
bool update_index(LibraryModel &library, const std::set<BookId> &books, bool everything,
                  IndexWrite write = IndexWrite::Now);

}  // namespace quelp::core
