#include "core/library/disk/cover_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "core/platform/path.h"

namespace quelp::core {

std::string cover_cache_folder(std::string_view root) {
  return join_path(join_path(join_path(root, ".quelp"), "cache"), "covers");
}

namespace {

// The name less its last extension; a name without a ".", or whose only "."
// is its first character, is its own stem.
std::string_view stem_of(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

}  // namespace

std::vector<CachedCover> list_cover_cache(const std::string &folder) {
  std::vector<CachedCover> covers;
  DIR *dir = ::opendir(folder.c_str());
  if (dir == nullptr) return covers;
  while (dirent *entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    auto id = format::parse_edition_id(stem_of(name));
    if (!id) continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_size == 0) continue;
    covers.push_back(CachedCover{*id, join_path(folder, name)});
  }
  ::closedir(dir);
  return covers;
}

}  // namespace quelp::core
