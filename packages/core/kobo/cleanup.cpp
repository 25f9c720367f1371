#include "core/kobo/cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "core/kobo/drive_fs.h"
#include "core/platform/path.h"

namespace quelp::core {

namespace {

bool holds_only_leftovers_at(int fd, int depth) {
  if (depth > 64) return false;
  DIR *dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  bool only = true;
  while (struct dirent *entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry whose kind can't be read is judged by its name.
      if (!is_leftover_name(name)) {
        only = false;
        break;
      }
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      int child = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0 || !holds_only_leftovers_at(child, depth + 1)) {
        only = false;
        break;
      }
    } else if (S_ISLNK(st.st_mode) || !is_leftover_name(name)) {
      only = false;
      break;
    }
  }
  ::closedir(dir);
  return only;
}

}  // namespace

bool is_leftover_name(std::string_view name) {
  if (name.size() > 1 && name.starts_with("._")) return true;
  if (name == ".DS_Store") return true;
  return name.size() >= 11 && name.ends_with(".quelp-part");
}

bool folder_holds_only_leftovers(const std::string &folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  return holds_only_leftovers_at(fd, 0);
}

void prune_empty_book_folders(const std::string &stop, const std::string &start) {
  std::vector<std::string_view> stop_parts = path_components(stop);
  std::string folder = start;
  while (true) {
    std::vector<std::string_view> parts = path_components(folder);
    if (parts.size() <= stop_parts.size() || !path_at_or_below(folder, stop)) return;
    // The folder relative to the stop folder, opened from there so that no
    // link between them is followed.
    std::string rel;
    for (std::size_t i = stop_parts.size(); i < parts.size(); ++i) {
      if (parts[i] == "..") return;
      if (!rel.empty()) rel += '/';
      rel += parts[i];
    }
    auto opened = open_drive_folder(stop, rel, false);
    if (!opened) return;
    int fd = ::dup(opened->fd());
    if (fd < 0 || !holds_only_leftovers_at(fd, 0)) return;
    (void)remove_drive_tree(stop, rel);
    std::optional<std::string_view> name = path_file_name(folder);
    std::optional<std::string> parent = path_parent(folder);
    if (!parent) return;
    if (name) {
      std::size_t slash = rel.rfind('/');
      std::string companion = (slash == std::string::npos ? std::string() : rel.substr(0, slash + 1)) + "._" +
                              std::string(*name);
      (void)remove_drive_file(stop, companion);
    }
    folder = *parent;
  }
}

}  // namespace quelp::core
