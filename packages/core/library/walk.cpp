#include "core/library/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/platform/path.h"
#include "format/utf8.h"

namespace quelp::core {

namespace {

constexpr unsigned max_depth = 8;

bool has_epub_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view extension = name.substr(dot + 1);
  if (extension.size() != 4) return false;
  return std::equal(extension.begin(), extension.end(), "epub",
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

void add_once(std::vector<std::string> &list, const std::string &folder) {
  auto same = path_components(folder);
  for (const std::string &existing : list) {
    if (path_components(existing) == same) return;
  }
  list.push_back(folder);
}

void sort_paths(std::vector<std::string> &paths) {
  std::sort(paths.begin(), paths.end(), [](const std::string &a, const std::string &b) { return path_less(a, b); });
}

}  // namespace

bool is_edition_folder_name(std::string_view name) {
  for (std::string_view word : {std::string_view("Ebook"), std::string_view("Audiobook")}) {
    if (name == word) return true;
    if (name.size() >= word.size() + 3 && name.starts_with(word) && name.substr(word.size(), 2) == " (" &&
        name.back() == ')')
      return true;
  }
  return false;
}

LibraryTree walk_library_tree(std::string_view root_text) {
  LibraryTree tree;
  std::string root(root_text);
  struct Pending {
    std::string path;
    unsigned depth;
  };
  std::vector<Pending> stack{{root, 0}};
  while (!stack.empty()) {
    Pending folder = std::move(stack.back());
    stack.pop_back();
    // The root may be a link (a library kept elsewhere); folders below it are
    // entered only as real folders.
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (folder.depth > 0 ? O_NOFOLLOW : 0);
    int fd = ::openat(AT_FDCWD, folder.path.c_str(), flags);
    DIR *dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (dir == nullptr) {
      int err = errno;
      if (fd >= 0) ::close(fd);
      tree.unreadable_folders.push_back({folder.path, format::IoError::from_errno(err)});
      continue;
    }
    bool is_root = folder.depth == 0;
    // A failure while reading entries ends this folder's listing quietly.
    while (struct dirent *entry = ::readdir(dir)) {
      std::string_view raw(entry->d_name);
      if (raw == "." || raw == ".." || raw.front() == '.') continue;
      std::string name = format::to_utf8_lossy(raw);
      struct stat st;
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string path = join_path(folder.path, raw);
      if (S_ISREG(st.st_mode)) {
        if (has_epub_extension(name)) {
          tree.epub_files.push_back(path);
        } else if (name == "Book.md" && !is_root) {
          add_once(tree.folders_without_app_folder, folder.path);
        }
        continue;
      }
      if (!S_ISDIR(st.st_mode)) continue;
      if (name.ends_with(".sdr")) continue;
      std::string app_folder = std::string(raw) + "/.quelp";
      struct stat app;
      if (::fstatat(::dirfd(dir), app_folder.c_str(), &app, 0) == 0 && S_ISDIR(app.st_mode)) {
        tree.book_folders.push_back(path);
        continue;
      }
      if (is_edition_folder_name(name) && !is_root) add_once(tree.folders_without_app_folder, folder.path);
      if (folder.depth + 1 < max_depth) stack.push_back({path, folder.depth + 1});
    }
    ::closedir(dir);
  }
  sort_paths(tree.book_folders);
  sort_paths(tree.epub_files);
  sort_paths(tree.folders_without_app_folder);
  return tree;
}

}  // namespace quelp::core
