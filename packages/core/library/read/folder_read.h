// Reading the book folders that changed, on worker threads. Each folder is
// listed afresh; a listing that differs from the record the library kept for
// the folder marks it changed, and only changed folders (all of them when
// everything is to be read again) have their event logs read and folded.
// Both passes run on up to 16 workers that take their items from one shared
// counter; results come back in the order of the input whatever the
// timing, and the library is touched only by the calling thread, before and
// after each pass.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "core/library/read/folder_walk.h"
#include "core/library/model/model.h"

namespace quelp::core {

// work(item) for every item, on min(items, scan_workers()) threads; result i belongs to
// item i. The work only reads its item. A work that throws is a defect: the
// process ends.
template <class Item, class Work>
auto run_in_threads(const std::vector<Item> &items, Work &&work, Descriptors descriptors = Descriptors::Shared)
    -> std::vector<std::invoke_result_t<Work &, const Item &>> {
  using Result = std::invoke_result_t<Work &, const Item &>;
  auto guarded = [&](const Item &item) -> Result {
    try {
      return work(item);
    } catch (...) {
      std::fputs("the work doesn't panic\n", stderr);
      std::abort();
    }
  };
  // Each result is put straight into its place (bits of a vector<bool> are
  // no places of their own, so they go through an optional each).
  if constexpr (std::is_default_constructible_v<Result> && std::is_move_assignable_v<Result> &&
                !std::is_same_v<Result, bool>) {
    std::vector<Result> results(items.size());
    run_each_in_threads(items.size(), scan_workers(),
                        [&](std::size_t index, std::size_t) { results[index] = guarded(items[index]); }, descriptors);
    return results;
  } else {
    std::vector<std::optional<Result>> held(items.size());
    run_each_in_threads(items.size(), scan_workers(),
                        [&](std::size_t index, std::size_t) { held[index].emplace(guarded(items[index])); },
                        descriptors);
    std::vector<Result> results;
    results.reserve(held.size());
    for (std::optional<Result> &one : held) results.push_back(std::move(*one));
    return results;
  }
}

// A book folded from a folder's logs, in a node of the library's books
// made where the folder was read, so that the book can go into the library
// in it (under the key it settles as) without being moved again.
struct ReadBook {
  std::map<BookId, Book>::node_type node;
  Book &book() { return node.mapped(); }
  const Book &book() const { return node.mapped(); }
  friend bool operator==(const ReadBook &a, const ReadBook &b) { return a.book() == b.book(); }
};

struct ChangedFolders {
  std::set<RelPath> changed;           // new or changed folders
  std::map<RelPath, ReadBook> states;  // folded from each folder read; folder fields unset
};

// Lists `folders` (full paths, in the order found), compares each listing
// with its record taken out of `previous` and reads the logs of the folders
// that changed, or of every folder with `read_all`. Every folder gets a
// record in `folder_records` (an unchanged one keeps its old record); what
// is left in `previous` are the records of folders not found. Afterwards the
// library's log watermarks are raised by every record it holds.
ChangedFolders read_changed_folders_in_threads(LibraryModel &library, const std::vector<std::string> &folders,
                                               std::map<RelPath, FolderRecord> &previous, bool read_all);

}  // namespace quelp::core
