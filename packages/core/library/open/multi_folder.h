// A book found in several folders. Two devices can make folders for one
// book before they sync, a merge leaves the merged book's folder behind
// until its files are moved, and a user can copy a folder. Each folder whose
// logs name the book is a candidate, carrying the book as that folder's
// logs fold it. Settling the book picks its main folder, reports it when
// more than one folder holds its editions, finishes what a merge on this
// device left behind (the files it did not move, and the moves it did not
// record where the open found the merge noted as its command's:
// merge_note.h), empties folders that hold no editions into the main one
// and retires them, and restores a deleted book whose files are back.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/library/model/model.h"

namespace quelp::core {

// A free name in `folder` for a conflict copy of `from` that is to lie
// beside the file `name` there:
// "{stem}.sync-conflict-{YYYYMMDD}-{HHMMSS}-{device}.{extension}", the time
// `from`'s own (UTC), in the form syncing services give the copies they
// keep; a number follows the time when that name is taken.
std::string free_conflict_name(const std::string &folder, std::string_view name, const std::string &from,
                               const DeviceId &device);

// Moves the file `from` to `to`: into place when nothing is there, else
// beside it as a conflict copy (free_conflict_name), which the checks of the
// book's files then settle as any other copy. A failure is an I/O problem of
// the library. Tells whether the file is out of `from` (also when it was not
// there).
bool carry_view_file(LibraryModel &library, const std::string &from, const std::string &to);

// Whether the candidate's folder (below `root`) holds one of its editions.
bool candidate_holds_editions(std::string_view root, const Book &candidate);

// A stable sort that puts the candidates whose folder holds editions first.
// The disk is asked once per candidate.
void order_candidates(std::vector<Book> &candidates, std::string_view root);

// The folders (relative to the root) of the candidates that hold editions,
// in order.
std::vector<std::string> folders_holding_editions(std::vector<Book> candidates, std::string_view root);

// The positions of the candidates, other than the one in the reference's
// folder and the ones whose logs were started for `id` itself, that import
// a book which this device merged into `id` (through any chain of merges; a
// loop of redirects matches nothing).
std::vector<std::size_t> folders_left_by_merges(const std::vector<Book> &candidates, const Book &reference,
                                                BookId id, const DeviceId &device, const LibraryState &state);

// Replaces the book's state by the fold of the logs of its own folder and of
// each of `further` (full paths), in that order; the book keeps its folders.
// Problems met reading the logs are not raised again: the folders' records
// carry them.
void rebuild_from_folders(LibraryModel &library, Book &book, const std::vector<std::string> &further);

// Settles book `id` from its candidates (at least one, in the order their
// folders were found). Gives the book with its folder and other folders, or
// none when it stays deleted. Records book.restored, moves and removes files
// only in a library that may be written; every failure is an issue. The
// candidates are used up: what is left of them is the caller's to clear.
std::optional<Book> resolve_book_folders(LibraryModel &library, BookId id, std::vector<Book> &&candidates);

// Folders without logs (full paths) that hold only view files: a folder of a
// book whose logs another device moved into the book's main folder (a rename
// or a merge) before a Book.md or Edition.md written there arrived. Only
// folders the launch cache lists count: this device saw them as book folders
// when it last ran, so none is a new folder whose logs are still on their
// way. A folder is a book's when what names a book names that one alone: a
// view file in it that only that book's logs record writing, an edition
// file that listing showed under a name only that book's editions have or
// had. Its view
// files are carried into the book's main folder as those of any folder the
// book retires (carry_view_file), so that the book's own are never taken as
// deleted, and the folder goes when nothing is left in it. Only in a library
// that may be written. Gives the folders emptied.
std::set<std::string> carry_stranded_view_files(LibraryModel &library, const std::vector<std::string> &folders);

}  // namespace quelp::core
