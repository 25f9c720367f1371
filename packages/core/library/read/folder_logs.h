// Small operations on one folder that the refresh shares with the settling
// of books found in several folders, the finishing of imports and the
// deletion of books: reading a folder's event logs with the library's
// watermarks, folding the library's own events into a library-wide state,
// finding staged import files, and retiring a book folder that is no longer
// needed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/library/model/model.h"

namespace quelp::core {

// Reads every log of `{folder}/.quelp` (each a traced read, "reading the
// log") and gives the events in the order read. The library's log
// watermarks are raised to what the logs hold; every problem met (a line or
// a log that cannot be read) is appended to `issues`, or to the library's
// issue list by the first form.
std::vector<EventLine> read_folder_logs(LibraryModel &library, const std::string &folder);
std::vector<EventLine> read_folder_logs(LibraryModel &library, const std::string &folder,
                                        std::vector<LibraryIssue> &issues);

// Orders the events as logs are ordered, keeps the first of each (device,
// sequence), and folds them into an empty library-wide state.
LibraryState fold_events_into_state(std::vector<EventLine> events);

// One entry of a folder listing.
struct ListedEntry {
  std::string name;
  std::string path;  // the folder joined with the name
};

// A listing of one folder, read entry by entry; "." and ".." are never
// given. A folder that cannot be opened lists nothing.
class FolderListing {
 public:
  explicit FolderListing(const std::string &folder);
  FolderListing(const FolderListing &) = delete;
  FolderListing &operator=(const FolderListing &) = delete;
  ~FolderListing();
  bool opened() const { return dir_ != nullptr; }
  std::optional<ListedEntry> next();

 private:
  std::string folder_;
  void *dir_ = nullptr;  // the open DIR
};

// The listing's next entry whose name does not begin with ".".
std::optional<ListedEntry> next_visible_entry(FolderListing &listing);
// The listing's next entry whose path is not `path`.
std::optional<ListedEntry> next_entry_other_than(FolderListing &listing, std::string_view path);

// The files whose names end with a suffix, found first in a folder itself
// and then in each of the named subfolders, in that order, listed as they
// are walked. A folder that cannot be listed gives nothing.
class StagedImports {
 public:
  StagedImports(std::string folder, std::vector<std::string> subfolders, std::string suffix);
  std::optional<std::string> next();

 private:
  std::string folder_;
  std::vector<std::string> subfolders_;
  std::string suffix_;
  std::size_t next_folder_ = 0;  // 0: the folder itself; i: subfolder i-1
  std::optional<FolderListing> listing_;
};

StagedImports list_staged_imports(std::string folder, std::vector<std::string> subfolders, std::string suffix);

// Retires a book folder (relative to the root): its `.quelp` folder is
// removed with everything in it (moved to the Trash instead when it holds
// another device's log, which sync lag may still need), then the folder and
// its parents while they are empty. A failed removal of `.quelp` becomes an
// `unreadable` issue and nothing else is removed.
void remove_book_folder(LibraryModel &library, std::string_view folder);

// Removes `folder` and then each parent while it is empty, never the root
// or anything outside it; the first failure ends the climb.
void remove_empty_folders_upward(const std::string &folder, std::string_view root);

}  // namespace quelp::core
