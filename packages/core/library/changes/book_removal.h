// Taking a whole book or one of its editions out of the library. Unlike
// every other change these touch the files first and record afterwards: the
// book's folder, or the edition's folder or file, goes to the Trash (through
// the process's remove-path operation) or is deleted for good, and only once
// it is gone is book.deleted or edition.removed recorded. A path that can't
// be removed records nothing.
//
// Every path removed comes from the library's own records, so each is
// checked first: a book folder must be a plain relative path strictly below
// the library folder, and an edition's path must be an edition file name
// inside its book folder. A path that fails is refused, never removed.
#pragma once

#include <expected>

#include "core/library/model/model.h"
#include "format/format_error.h"

namespace quelp::core {

// Moves the book's folder (merges followed) to the Trash or, `permanently`,
// deletes it with everything in it; then records book.deleted in the
// library's own log, removes the folders above it left empty (never the
// library folder), and takes the book out of memory and out of the index,
// which is written at once unless it was written less than 2 seconds ago.
std::expected<void, format::FormatError> delete_book(LibraryModel &library, BookId id, bool permanently);

// delete_book for a book whose folder may be gone already: then only the
// deletion is recorded and the book taken out of memory and the index;
// a folder that is still there goes to the Trash as delete_book sends it.
std::expected<void, format::FormatError> forget_missing_book(LibraryModel &library, BookId id);

// Moves the edition's own folder (or its file, when that lies in the book
// folder itself) to the Trash or deletes it for good, then records
// edition.removed in the book's log and takes the edition out of the index.
// A path already gone is passed over; the book's only edition is refused
// before anything is touched.
std::expected<void, format::FormatError> remove_edition(LibraryModel &library, BookId id, EditionId edition,
                                                        bool permanently);

}  // namespace quelp::core
