#include "core/library/files/edition_locate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "core/audio/mod.h"
#include "core/library/disk/fs.h"
#include "core/library/model/journal.h"
#include "core/library/model/scan.h"
#include "core/platform/path.h"
#include "core/trace.h"
#include "format/unicode.h"
#include "format/utf8.h"

namespace quelp::core {

using format::FormatError;

std::expected<std::string, FormatError> hash_file_sha256(const std::string &path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return hash_audiobook_folder(path);
  // An edition file may be a link to its content.
  return hash_file(path, true);
}

std::expected<std::string, FormatError> hash_audiobook_folder(const std::string &folder) {
  auto tracks = list_audio_folder(folder);
  if (!tracks) return std::unexpected(std::move(tracks).error());
  std::vector<std::pair<std::string, std::string>> named;  // (NFC name, hash)
  named.reserve(tracks->size());
  for (const std::string &track : *tracks) {
    std::optional<std::string_view> last = path_file_name(track);
    std::string name = last ? format::to_nfc(format::to_utf8_lossy(*last)) : std::string();
    auto hash = hash_edition_content_traced(track);
    if (!hash) return std::unexpected(std::move(hash).error());
    named.emplace_back(std::move(name), std::move(*hash));
  }
  std::stable_sort(named.begin(), named.end());
  std::string text;
  for (const auto &[name, hash] : named) {
    text += hash;
    text += "  ";
    text += name;
    text += '\n';
  }
  return sha256_hex(text);
}

std::expected<std::string, FormatError> hash_edition_content_traced(const std::string &path) {
  return traced_read("hashing", path, [&] { return hash_file_sha256(path); });
}

bool present_or_in_icloud(std::string_view folder, std::string_view relative) {
  const std::string path = join_path(folder, relative);
  struct stat st;
  // A trailing "/" makes the status call fail unless a folder is there.
  if (::lstat(path.c_str(), &st) == 0) return true;
  std::string_view trimmed = relative;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  std::optional<std::string_view> name = path_file_name(trimmed);
  if (!name) return false;
  const std::string parent = path_parent(join_path(folder, trimmed)).value_or(std::string());
  return ::lstat(join_path(parent, "." + std::string(*name) + ".icloud").c_str(), &st) == 0;
}

std::string locate_edition_file(std::string_view root, const Book &book, std::string_view file) {
  const std::string own = join_path(root, book.folder);
  if (present_or_in_icloud(own, file)) return own;
  for (const std::string &other : book.other_folders) {
    std::string folder = join_path(root, other);
    if (present_or_in_icloud(folder, file)) return folder;
  }
  return own;
}

void discard_cached_cover(LibraryModel &library, EditionId edition) {
  library.cover_sources.erase(edition);
  auto cached = library.cover_files.find(edition);
  if (cached == library.cover_files.end()) return;
  const std::string path = std::move(cached->second);
  library.cover_files.erase(cached);
  // Under this device's lock of the library, as every write into it.
  auto root = model_library_root(library);
  FsResult removed = root ? remove_library_file(*root, path) : FsResult(std::unexpected(root.error()));
  record_io_problem(library, path, removed);
}

}  // namespace quelp::core
