// Moving a book's folders and files to the names its recorded state plans:
// the book folder from the primary edition's authors and title, each
// edition's folder from the book's naming plan, each edition's file from the
// edition's title and authors. Shared files are moved carefully: nothing
// moves while the book changed recently or an edition has pending work, or
// while what is on disk might not be what the library recorded. Every move
// of an edition's file is recorded as edition.updated; the book folder's new
// place is kept in the book's record and the index.
#pragma once

#include <string>
#include <string_view>

#include "core/library/model/model.h"
#include "core/library/changes/write_outcome.h"

namespace quelp::core {

// Changed when something moved or was created, held back while the book's
// newest change is not due after `settle` ms or an edition has pending
// work, in line otherwise. The first error ends the moves; those made stay.
WriteStep rename_book_files(LibraryModel &library, BookId book, TimeMs settle);

// The book folder's move to the primary edition's planned path, or to that
// path with the year or a number when another folder has it.
WriteStep rename_book_folder(LibraryModel &library, BookId book);

// True when the folder can be listed and holds only regular files (links
// followed) none of which has an edition file's extension.
bool folder_holds_no_media(const std::string &folder);

// The two paths' texts (invalid UTF-8 replaced) are equal in NFC.
bool same_path_text(std::string_view a, std::string_view b);

// Whether the book folder may take `candidate` as the last component of
// `planned`: nothing is there, or that is the book's current folder.
bool book_folder_name_free(const std::string &root, std::string_view current, std::string_view planned,
                           std::string_view candidate);

// Whether something is at the path: its details can be read, links
// followed. Every existence test of the moves asks it; a test may put in its
// own, such as one of a file system that ignores letter case.
using PathExistsTest = bool (*)(const std::string &path);
bool path_exists(const std::string &path);
void set_path_exists_test(PathExistsTest test);

// The book's record for a change of its files: it leaves the books found in
// line. The book must exist.
Book &book_for_change(LibraryModel &library, BookId book);

}  // namespace quelp::core
