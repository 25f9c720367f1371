// Merging two records of one book: the merged book's editions move into the
// kept book's folder under names that don't clash there, the library
// records a book.merged redirect (the merged book's identifier then finds
// the kept book everywhere), and the merged book's status, rating, review
// and collections are carried over where the kept book lacks them.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/library/model/model.h"
#include "format/format_error.h"

namespace quelp::core {

// One edition that a merge moves. Paths are relative to the library root.
// For an edition with a file, `from` and `to` are the file's paths in the
// merged and in the kept book; without one, the edition's folders there.
struct EditionMove {
  EditionId edition;
  std::string from;
  std::string to;
  bool has_file = false;
  // What is renamed: the edition's folder in each book, or, for a file that
  // lies in the merged book's folder itself, the file alone into a new
  // edition folder (`from_folder` then empty).
  std::string from_folder;
  std::string to_folder;
  friend bool operator==(const EditionMove &, const EditionMove &) = default;
};

struct MergePlan {
  BookId from;  // the merged book, merges followed
  BookId into;  // the kept book, merges followed
  std::vector<EditionMove> moves;  // the merged book's editions, oldest first
  friend bool operator==(const MergePlan &, const MergePlan &) = default;
};

// The path relative to `base` (the path itself when it doesn't lie below
// it), its components joined with "/"; a path ending in "/" keeps it.
std::string relative_path_text(std::string_view path, std::string_view base);

// Works out which edition goes where, changing nothing. Fails when either
// book is unknown, or with Invalid "merge of a book with itself" when both
// lead to one book.
std::expected<MergePlan, format::FormatError> plan_book_merge(const LibraryModel &library, BookId from,
                                                              BookId into);

// The two books as they stood before a merge, and their collections by key.
struct MergeState {
  Book kept;
  Book merged;
  std::map<std::string, std::string> collections;  // key -> name, of both books
};

// Carries the merged book's state over to the kept book where the kept book
// lacks it: the primary edition it had, a status begun or ended, a rating,
// the reviews joined by a blank line, and every collection of either.
std::expected<void, format::FormatError> carry_over_book_state(LibraryModel &library, BookId kept,
                                                               const MergeState &state);
// The same, comparing with `against` (when given) instead of the kept book
// as the library holds it now.
std::expected<void, format::FormatError> carry_over_book_state(LibraryModel &library, BookId kept,
                                                               const MergeState &state, const Book *against);

// Merges `from` into `into`: takes in both books' hand edits, records the
// redirect and each edition's move, moves the folders and files (never over
// something already there: such a move is skipped and becomes an issue),
// drops the merged book's Book.md, moves its index entries, refreshes the
// two books' folders (refresh_book_folders) and carries the state over. Gives the plan carried out.
std::expected<MergePlan, format::FormatError> merge_books(LibraryModel &library, BookId from, BookId into);

}  // namespace quelp::core
