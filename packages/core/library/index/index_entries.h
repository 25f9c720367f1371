// The index entries of books that a change adds, moves, rewrites or removes
// an edition file of: finding a book's entry, and finding or making it. The
// changed index reaches the disk through write_library_index_throttled.
#pragma once

#include <map>
#include <string>

#include "core/library/disk/index_file.h"
#include "format/id.h"

namespace quelp::core {

using IndexBooks = std::map<format::BookId, IndexedBook>;

// The book's entry, or none; never adds one.
const IndexedBook *indexed_book_entry(const IndexBooks &books, format::BookId id);
IndexedBook *indexed_book_entry(IndexBooks &books, format::BookId id);

// The book's place in the index: its entry when there is one (occupied), or
// where an entry for it goes.
struct IndexBookPlace {
  IndexBooks *books = nullptr;
  format::BookId id;
  IndexBooks::iterator at;
  bool occupied() const { return at != books->end() && at->first == id; }
};

IndexBookPlace index_book_entry(IndexBooks &books, format::BookId id);

// The entry at the place: an occupied place's entry unchanged (its folder
// path kept), else a new entry with `folder` ("/" as separator) and no
// editions.
IndexedBook &index_entry_for_book(const IndexBookPlace &place, std::string folder);

}  // namespace quelp::core
