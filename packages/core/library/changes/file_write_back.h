// Writing a book's Book.md and each of its Edition.md files from the
// recorded state, and recording each write with file.applied, so that every
// device can tell a file that shows the recorded state from one a user has
// edited.
//
// A file is rewritten only while it shows state this program knows: its
// hash is one a device recorded with file.applied, or the one this machine
// last read or wrote. A file with edits not read yet is left alone until the
// refresh has taken them in as events. A render that would read back as
// other values is never written: it becomes an issue and the file is
// skipped until the next refresh. Nothing here fails a change: a step's
// error is for the caller to turn into an issue.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/library/files/book_file.h"
#include "core/library/model/model.h"
#include "core/library/changes/write_outcome.h"
#include "format/book_file.h"
#include "format/edition_file.h"

namespace quelp::core {

// The atomic write of a file in the library, under this device's lock of
// it; refused while the library is being read. Errors keep the path.
std::expected<void, format::FormatError> write_library_file_atomically(LibraryModel &library,
                                                                       const std::string &path,
                                                                       std::string_view bytes);

// Records file.applied for the book's Book.md with the values it was
// written from, in the log of the book the identifier leads to.
std::expected<void, format::FormatError> record_book_file_applied(LibraryModel &library, BookId id,
                                                                  const std::string &hash,
                                                                  const format::BookFile &values);

// Records file.applied for an edition's Edition.md (`file`, relative to the
// book folder) with the annotations it shows.
std::expected<void, format::FormatError> record_edition_file_applied(
    LibraryModel &library, BookId id, EditionId edition, const std::string &file, const std::string &hash,
    const std::vector<format::AnnotationAnchor> &entries);

// Brings the book's Book.md in line with its state: left alone while it is
// refused, held back with unread edits, only in iCloud or of an unknown
// hash; refused when the render would read back otherwise; recorded when it
// already shows the state; else, once the newest change behind it is due
// (`settle` ms after it, at `now`), written or, when the book needs no
// Book.md, removed. `book_folder` is the full path.
WriteStep write_book_file_back(LibraryModel &library, BookId id, const std::string &book_folder, TimeMs settle,
                               TimeMs now, const OffsetRecord &offsets);

// The same for one edition's Edition.md, its annotations in reading order.
// An EPUB edition whose book cannot be opened here (DRM, not on this
// machine) is left alone.
WriteStep write_edition_file_back(LibraryModel &library, BookId id, EditionId edition,
                                  const std::string &book_folder, TimeMs settle, TimeMs now);

// Rewrites the book's Book.md now, for a change to what it shows (status,
// rating, review, collections, read-throughs). Nothing in a library that
// may not be written or for a book that is not there; a failure becomes an
// `unreadable` issue at the Book.md, and a refused render an
// `invalidBookFile` issue (see write_back_warnings). The books held back
// from the write-back are left as they are.
void refresh_book_file(LibraryModel &library, BookId id);

// The warnings a command prints for the files its change could not be
// written into yet: one per issue of the write-back's kinds (`unreadable`,
// `invalidBookFile`, `invalidEditionFile`) added to the library's issue list
// from position `first` on. The change itself stays recorded.
std::vector<std::string> write_back_warnings(const LibraryModel &library, std::size_t first);

}  // namespace quelp::core
