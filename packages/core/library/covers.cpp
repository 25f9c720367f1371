#include "core/library/covers.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/library/lookup.h"
#include "core/library/model.h"
#include "core/platform/file.h"
#include "core/platform/path.h"
#include "format/utf8.h"

namespace quelp::core {

namespace {

// Covers are read whole, and never beyond the size an EPUB entry may have.
constexpr std::size_t cover_file_cap = 128u * 1024 * 1024;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char &c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The names in a folder, sorted by bytes; none when it cannot be listed.
// Entries that cannot be read are passed over.
std::optional<std::vector<std::string>> sorted_folder_names(const std::string &folder) {
  struct Closer {
    void operator()(DIR *dir) const { ::closedir(dir); }
  };
  std::unique_ptr<DIR, Closer> dir(::opendir(folder.c_str()));
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent *entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A user's image file, following links to it.
std::optional<std::string> read_linked_file(const std::string &path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  auto bytes = read_regular_file(real.get(), cover_file_cap);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

bool is_folder_cover_name(std::string_view name) {
  static constexpr std::string_view names[] = {"cover.jpg", "cover.jpeg", "cover.png", "folder.jpg",
                                               "folder.png"};
  const std::string lower = ascii_lower(name);
  return std::find(std::begin(names), std::end(names), lower) != std::end(names);
}

}  // namespace

std::string_view cover_extension_for_media_type(std::string_view media_type) {
  if (media_type == "image/png") return "png";
  if (media_type == "image/gif") return "gif";
  if (media_type == "image/webp") return "webp";
  if (media_type == "image/svg+xml") return "svg";
  return "jpg";
}

std::string_view cover_media_type_for_extension(std::string_view extension) {
  if (extension == "webp") return "image/webp";
  if (extension == "png") return "image/png";
  if (extension == "gif") return "image/gif";
  if (extension == "svg") return "image/svg+xml";
  return "image/jpeg";
}

std::optional<CoverImage> read_stored_cover_named(const std::string &book_folder, std::string_view hash) {
  const std::string folder = join_path(join_path(book_folder, ".quelp"), "covers");
  auto names = sorted_folder_names(folder);
  if (!names) return std::nullopt;
  for (const std::string &name : *names) {
    // A name needs a dot after its first character: ".jpg" has no stem.
    const std::size_t last_dot = name.rfind('.');
    if (last_dot == std::string::npos || last_dot == 0) continue;
    if (format::to_utf8_lossy(std::string_view(name).substr(0, last_dot)) != hash) continue;
    const std::string extension = ascii_lower(std::string_view(name).substr(last_dot + 1));
    auto bytes = read_regular_file(join_path(folder, name), cover_file_cap);
    if (!bytes) return std::nullopt;
    return CoverImage{std::move(*bytes), std::string(cover_media_type_for_extension(extension))};
  }
  return std::nullopt;
}

std::optional<CoverImage> read_stored_cover(const std::string &book_folder, const Edition &edition) {
  auto hash = edition_pending_cover(edition);
  if (!hash) return std::nullopt;
  return read_stored_cover_named(book_folder, *hash);
}

std::optional<CoverImage> read_folder_cover_image(const std::string &folder) {
  auto names = sorted_folder_names(folder);
  if (!names) return std::nullopt;
  // Within one folder, path order is the byte order of the names.
  auto found = std::find_if(names->begin(), names->end(), is_folder_cover_name);
  if (found == names->end()) return std::nullopt;
  const std::string &name = *found;
  const bool png = name.size() >= 4 && ascii_lower(std::string_view(name).substr(name.size() - 4)) == ".png";
  auto bytes = read_linked_file(join_path(folder, name));
  if (!bytes) return std::nullopt;
  return CoverImage{std::move(*bytes), png ? "image/png" : "image/jpeg"};
}

}  // namespace quelp::core
