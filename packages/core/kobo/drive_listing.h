// Listing the files of a folder tree on a Kobo's drive or in a library the
// way the Kobo sync walks them, and telling which of them are device logs
// or copies of the library's own files.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quelp::core {

struct LibraryModel;  // core/library/model/model.h
struct Entry;         // core/library/disk/folder_entry.h

// The regular files below `folder`, as "/"-separated paths relative to it,
// depth first, each folder's entries in the order the file system gives
// them. Symbolic links are neither followed nor listed; a folder that cannot
// be read contributes nothing. With `keep`, only the files it keeps are
// listed (it is asked on worker threads).
using FileFilter = bool (*)(std::string_view rel);
std::vector<std::string> list_tree_files(const std::string &folder, FileFilter keep = nullptr);

// A folder on a Kobo's drive as one walk shows it: the regular files that
// may be device logs (is_device_log_candidate), as list_tree_files gives
// them, and its folders, so that the files to remove and then the folders
// left empty are found from one listing, and the AppleDouble files met on
// the way. The drive's other files (its books) are only noted in the folder
// that holds them, which surely stays; a folder is held by its name and its
// parent's place, as the tree holds one for every book's every folder.
struct DriveTree {
  struct Folder {
    std::string name;            // in its parent; empty for the walk's top
    std::uint32_t parent = 0;    // into `folders`; the top's is its own
    bool listed = false;         // a folder that couldn't be opened may still be empty
    bool holds_other = false;    // an entry other than a folder or a file in `files`
  };
  std::vector<std::string> files;
  std::vector<std::uint32_t> file_folders;  // into `folders`, one for each of `files`
  // The walk's top first, then depth first: each folder followed by every
  // folder below it, the folders in one in their listing order.
  std::vector<Folder> folders;
  std::vector<std::string> appledouble;  // entries other than folders named "._…"
  // The send's part files (".{name}.quelp-part"), which no folder is held
  // for: one a sync finds is what a sync cut off part-way left.
  std::vector<std::string> send_parts;
  // The folder could be opened without following a link; when it can't,
  // its files are listed as the path leads and its folders are left out.
  bool opened = false;
  // The path of folder `at` from the walk's top.
  std::string folder_rel(std::size_t at) const;
};

// The folder `rel` of the drive (the Kobo's copy of the library), walked.
DriveTree walk_drive_folder(const std::string &drive, std::string_view rel);

// The files of the library that its copy on a Kobo holds: those
// list_tree_files(root) lists that is_device_log_candidate takes, but for
// the library's cache folder (`.quelp/cache`), which isn't entered. A book
// folder whose listing `opened` (the library as this command opened it at
// `root`) holds is not listed again but taken from that listing, while its
// `.quelp` folder is the one listed then (the same file, its time
// unchanged) and it isn't among `rewritten` (full paths of the folders
// written since); only the folders that listing doesn't go into (hidden
// ones, and those below its `.quelp` folder and its subfolders) are
// listed. Such a folder's files come in name order, the others in the
// walk's. `statuses`, when given, gets for each file the entry of that
// listing that stands for the file's status (size, time, file number and
// blocks), or null where the file's status is to be read: for a file that
// listing didn't give, and for every file once this device recorded an
// event since `opened` was walked (a write that listing may not show). The
// entries are `opened`'s.
std::vector<std::string> list_library_copy_files(const std::string &root, const LibraryModel *opened = nullptr,
                                                 const std::set<std::string> &rewritten = {},
                                                 std::vector<const Entry *> *statuses = nullptr);

// Whether a path relative to the library lies in its cache folder.
bool in_library_cache_folder(std::string_view rel);

// Whether a listed path lies in a `.quelp` folder (some folder above it is
// named so) and its name is neither an AppleDouble companion (`._…`) nor
// `.DS_Store`.
bool is_device_log_candidate(std::string_view rel);

// The last component of a "/"-separated path (the whole text without one).
std::string_view last_component(std::string_view rel);

}  // namespace quelp::core
