#include "core/library/disk/path_spelling.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/platform/path.h"
#include "format/unicode.h"
#include "format/utf8.h"

namespace quelp::core {

bool names_equal_normalized(std::string_view a, std::string_view b) { return format::nfc_equal(a, b); }

namespace {

// The first entry of `folder`, in listing order, whose name equals `piece`
// after normalisation; none when the folder cannot be listed or holds none.
std::optional<std::string> find_spelling(const std::string &folder, std::string_view piece) {
  DIR *dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return std::nullopt;
  std::optional<std::string> found;
  while (dirent *entry = ::readdir(dir)) {
    std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    if (names_equal_normalized(format::to_utf8_lossy(raw), piece)) {
      found = std::string(raw);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

std::string resolve_path_spelling(std::string_view folder, std::string_view relative) {
  std::string current(folder);
  bool missing = false;
  std::size_t pos = 0;
  while (pos <= relative.size()) {
    std::size_t end = relative.find('/', pos);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view piece = relative.substr(pos, end - pos);
    pos = end + 1;
    if (piece.empty()) continue;
    std::string candidate = join_path(current, piece);
    struct stat st;
    if (!missing && ::lstat(candidate.c_str(), &st) != 0) {
      if (auto spelled = find_spelling(current, piece)) {
        candidate = join_path(current, *spelled);
      } else {
        missing = true;
      }
    }
    current = std::move(candidate);
  }
  return current;
}

bool is_mp3_file_name(std::string_view path) {
  auto name = path_file_name(path);
  if (!name) return false;
  std::string text = format::to_utf8_lossy(*name);
  if (text.empty() || text.front() == '.' || text.size() < 4) return false;
  std::string_view ext = std::string_view(text).substr(text.size() - 4);
  static constexpr std::string_view mp3 = ".mp3";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = ext[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != mp3[i]) return false;
  }
  return true;
}

}  // namespace quelp::core
