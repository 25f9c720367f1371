#include "core/kobo/cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "core/kobo/addon_records.h"
#include "core/kobo/device_state.h"
#include "core/kobo/drive_fs.h"
#include "core/platform/file.h"
#include "core/platform/path.h"
#include "format/utf8.h"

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

std::string kobo_image_id(std::string_view kobo_path) {
  std::string id = "file:///mnt/onboard/" + std::string(kobo_path);
  for (char &c : id)
    if (c == ' ' || c == '.' || c == '/' || c == ':') c = '_';
  return id;
}

std::string kobo_image_folder(std::string_view image_id) {
  std::uint32_t h = 0;
  auto step = [&h](std::uint32_t unit) {
    h = h * 16 + unit;
    h ^= (h >> 28) << 5;
  };
  std::string text = format::to_utf8_lossy(image_id);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::optional<format::Utf8Char> c = format::decode_utf8(text, pos);
    if (!c) break;  // not reached: the text is valid UTF-8
    pos += c->length;
    char32_t cp = c->code_point;
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      step(0xD800 + static_cast<std::uint32_t>(cp >> 10));
      step(0xDC00 + static_cast<std::uint32_t>(cp & 0x3FF));
    } else {
      step(static_cast<std::uint32_t>(cp));
    }
  }
  return ".kobo-images/" + std::to_string(h % 256) + "/" + std::to_string((h >> 8) % 256);
}

void remove_kobo_cover_thumbnails(const std::string &drive, std::string_view kobo_path) {
  std::string id = kobo_image_id(kobo_path);
  std::string folder_rel = kobo_image_folder(id);
  auto folder = open_drive_folder(drive, folder_rel, false);
  if (!folder) return;
  int fd = ::dup(folder->fd());
  if (fd < 0) return;
  std::string prefix = id + " - ";
  std::vector<std::string> images;
  for_each_folder_entry(fd, [&](int, const char *name, const struct stat *st) {
    if (st != nullptr && S_ISDIR(st->st_mode)) return;
    if (format::to_utf8_lossy(name).starts_with(prefix)) images.emplace_back(name);
  });
  for (const std::string &name : images) (void)::unlinkat(folder->fd(), name.c_str(), 0);
}

std::expected<void, format::FormatError> forget_book_details(const std::string &drive, std::string_view kobo_path) {
  std::map<std::string, Sent> details = read_details(drive_path(drive, kKoboAddonFolder));
  if (details.erase(std::string(kobo_path)) == 0) return {};
  return write_drive_file(drive, std::string(kKoboAddonFolder) + "/details.json", details_json_text(details));
}

}  // namespace quelp::core
