// Finding the book folders of a library: a walk over folder listings that
// opens no file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "format/format_error.h"

namespace quelp::core {

struct UnreadableFolder {
  std::string path;
  format::IoError error;
  friend bool operator==(const UnreadableFolder &, const UnreadableFolder &) = default;
};

struct LibraryTree {
  // Folders below the root holding a `.quelp` folder (a link to one counts);
  // they are not entered.
  std::vector<std::string> book_folders;
  // Regular files named *.epub (any case) in the folders read.
  std::vector<std::string> epub_files;
  // Folders other than the root holding a Book.md or an edition folder but
  // no `.quelp`, each once.
  std::vector<std::string> folders_without_app_folder;
  // Folders that could not be opened, in the order met.
  std::vector<UnreadableFolder> unreadable_folders;
};

// Walks down to seven levels below `root`. Hidden entries, `.sdr` folders and
// symbolic links are passed over. The first three lists are sorted by
// component; paths are the root joined with the names found. The folders
// are listed on up to scan_workers() threads, one level at a time, and the
// outcome is the same for any number of them. Never fails.
LibraryTree walk_library_tree(std::string_view root);

// "Ebook", "Audiobook", or either followed by " (…)".
bool is_edition_folder_name(std::string_view name);

}  // namespace quelp::core
