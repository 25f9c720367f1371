// Checking a book's files against what the library records. After the
// refresh has rebuilt a book from its folders' logs, the files in its
// folder are brought into line: merges that a folder's logs imply are
// recorded, editions whose files came back or moved within the book folder
// are repaired by new events, the copies that file-syncing services leave
// are settled, and what cannot be repaired (stray EPUBs, conflicting
// copies, files that cannot be read, lost files, transforms no device here
// can run) becomes an issue that stays with the book.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/library/model/model.h"

namespace quelp::core {

class FolderListing;

// ------------------------------------------------------- the single checks

// For each pending transform of the edition other than "epub3", a
// `missingTransform` issue with the edition file's path (relative to the
// root) and the transform's name, unless the issue list holds it already.
// Nothing for an unknown book or edition, or an edition without a file.
void record_missing_transforms(LibraryModel &library, BookId book, EditionId edition);

// For each book of `books` the library holds, in order, each id its logs
// import (in order) that is neither its own id nor already redirected by a
// merge, and whose merge into the book a folder holding both books' logs
// shows (the id's logs move its editions to the book, or the folder holds
// an edition file of the book's): (that id, the book's id).
std::vector<std::pair<BookId, BookId>> find_unrecorded_merges(const LibraryModel &library,
                                                              const std::vector<BookId> &books);

// An edition that a merge left in a book that stays although the merge the
// library keeps took the merged book elsewhere: two devices merged one book
// into two different books before they synced, both kept books' folders
// took the merged book's logs, and the merge kept leads to `into`, which
// holds the edition as well.
struct StrayMergedEdition {
  EditionId edition;
  BookId book;  // the book holding it in its folder
  BookId into;  // the book it belongs to
  friend bool operator==(const StrayMergedEdition &, const StrayMergedEdition &) = default;
};

// For each book of `books` the library holds, in order, and each edition of
// it (in identifier order) that the book another of its ids leads to
// through the merges holds too, where that book is neither this one nor
// deleted: the edition, the book and that book.
std::vector<StrayMergedEdition> find_stray_merged_editions(const LibraryModel &library,
                                                           const std::vector<BookId> &books);

// An edition to add back: what its last record held.
struct ReturnedEdition {
  EditionId id;
  std::string file;
  std::string hash;
  format::TextMap imported;
  friend bool operator==(const ReturnedEdition &, const ReturnedEdition &) = default;
};

// The removed editions (in identifier order) whose file is back in the book
// folder (`folder`, a full path) with the recorded content, of those whose
// files this device has seen gone (`seen`: LibraryModel::edition_files_seen).
// A file of another is the one this device had, its deletion still on its
// way, or one it never had, arriving after the removal.
std::vector<ReturnedEdition> find_returned_editions(const Book &book, const std::string &folder,
                                                    const std::map<EditionId, std::string> &seen);

// For a book deleted at `moment`: the editions whose file the logs in its
// folder (`folder`, a full path) record rewritten after `moment` though no
// line of them adds the edition, each with the rewritten file, found by one
// of the rewrites' hashes in a visible subfolder under a name no edition of
// `book` (the fold of those logs) has. The logs that added such an edition
// went with the deletion, while its rewritten file, a change the deletion
// doesn't undo, was kept. An edition the book holds, or one a line removes
// or moves, is none of them.
std::vector<ReturnedEdition> find_rewritten_editions(LibraryModel &library, const Book &book,
                                                     const std::string &folder, TimeMs moment);

// The editions seen present before (`had_files`) whose file is gone from
// the book folder and whose content no visible subfolder holds, each with
// the path where it was expected, relative to the root.
std::vector<std::pair<EditionId, std::string>> find_lost_edition_files(const Book &book, const std::string &folder,
                                                                       const std::set<EditionId> &had_files);

// Whether the path's last component names a file the library can import
// (an EPUB or an audio file); only the name is looked at.
bool is_importable_path(std::string_view path);

// Whether the listing holds an importable regular file (links followed)
// whose content hash is `hash`; subfolders are not entered.
bool folder_has_file_with_hash(FolderListing &listing, std::string_view hash);

// ------------------------------------------------------- the whole check

// The folders (relative to the root) that hold each book: pairs sorted by
// book, each book's folders in path order. The folders are kept elsewhere
// (the library's folder records) for as long as the list is used.
using BookFolders = std::vector<std::pair<BookId, const RelPath *>>;

// Checks the books' files in the given order; `folders` gives the folders
// that hold each book. A book whose folders are
// unchanged since the launch cache was written is not checked again, but
// its pending transforms are. A library that may not be written only has
// the editions found present and its missing transforms brought up to
// date. Every issue raised for a book moves to its entry in `book_issues`.
void check_book_files(LibraryModel &library, const std::vector<BookId> &books, const BookFolders &folders);

}  // namespace quelp::core
