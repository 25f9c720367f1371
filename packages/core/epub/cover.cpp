#include "core/epub/cover.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/epub/mod.h"
#include "core/epub/opf.h"
#include "format/result.h"
#include "format/unicode.h"

namespace quelp::core {

namespace {

const std::string* attribute(const OpfAttributes& attributes, std::string_view name) {
  auto it = attributes.find(std::string(name));
  return it == attributes.end() ? nullptr : &it->second;
}

bool is_image_item(const OpfAttributes& item) {
  const std::string* type = attribute(item, "media-type");
  return type && type->starts_with("image/");
}

template <class Test>
const OpfAttributes* first_image_item(const OpfPackage& package, Test test) {
  for (const OpfAttributes& item : package.manifest) {
    if (is_image_item(item) && test(item)) return &item;
  }
  return nullptr;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ascii_alphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::optional<std::string> opf_cover_href(const OpfPackage& package) {
  // Only the first `meta name="cover"` counts, even when it has no content.
  std::optional<std::string> cover_id;
  for (const OpfElement& element : package.metadata) {
    if (!is_meta_with_name(element, "cover")) continue;
    if (const std::string* content = attribute(element.attributes, "content")) cover_id = *content;
    break;
  }
  const OpfAttributes* item = first_image_item(package, [](const OpfAttributes& a) {
    const std::string* properties = attribute(a, "properties");
    if (!properties) return false;
    for (std::string_view word : format::split_white_space(*properties)) {
      if (word == "cover-image") return true;
    }
    return false;
  });
  if (!item && cover_id) {
    item = first_image_item(package, [&](const OpfAttributes& a) {
      const std::string* id = attribute(a, "id");
      return id && *id == *cover_id;
    });
  }
  if (!item) {
    item = first_image_item(package, [](const OpfAttributes& a) {
      const std::string* id = attribute(a, "id");
      return id && format::to_lowercase(*id).find("cover") != std::string::npos;
    });
  }
  if (!item) return std::nullopt;
  const std::string* href = attribute(*item, "href");
  if (!href) return std::nullopt;
  return *href;
}

std::optional<OpfCoverItem> opf_cover_item(const OpfPackage& package) {
  auto href = opf_cover_href(package);
  if (!href) return std::nullopt;
  for (const OpfAttributes& item : package.manifest) {
    const std::string* item_href = attribute(item, "href");
    if (!item_href || *item_href != *href) continue;
    const std::string* type = attribute(item, "media-type");
    return OpfCoverItem{*href, type ? *type : std::string()};
  }
  return std::nullopt;
}

std::string epub_cover_extension(std::string_view entry_name) {
  std::string_view name = entry_name;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "jpg";
  std::string_view extension = name.substr(dot + 1);
  if (extension.size() > 5) return "jpg";
  std::string out;
  for (char c : extension) {
    if (!is_ascii_alphanumeric(c)) return "jpg";
    out.push_back(ascii_lower(c));
  }
  return out;
}

namespace {

struct EpubFilePackage {
  ZipArchive archive;
  std::string opf_path;
  OpfPackage package;
};

// The archive of the EPUB file at `path` with its package document parsed.
std::expected<EpubFilePackage, format::FormatError> read_epub_file_package(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(format::FormatError::io_errno(path, errno));
  ZipArchive archive = TRY(open_epub_archive(fd));  // owns fd from here on
  std::string opf_path = TRY(read_epub_rootfile_path(archive));
  OpfPackage package = TRY(read_opf_package(TRY(read_epub_xml_entry(archive, opf_path))));
  return EpubFilePackage{std::move(archive), std::move(opf_path), std::move(package)};
}

}  // namespace

std::optional<std::string> epub_cover_entry(const OpfPackage& package, std::string_view opf_path) {
  auto href = opf_cover_href(package);
  if (!href) return std::nullopt;
  return std::string(href_without_fragment(resolve_epub_href(opf_path, *href)));
}

namespace {

// The cover at `entry` of an opened archive: none when the archive does not
// hold it or it is empty.
std::expected<std::optional<EpubCover>, format::FormatError> cover_entry_of(const ZipArchive& archive,
                                                                          const std::string& entry) {
  if (!archive.contains(entry)) return std::nullopt;
  std::string bytes = TRY(read_epub_entry_capped(archive, entry, kEpubEntryCap));
  if (bytes.empty()) return std::nullopt;
  return EpubCover{std::move(bytes), epub_cover_extension(entry)};
}

}  // namespace

std::expected<std::optional<EpubCover>, format::FormatError> read_epub_cover(const std::string& path) {
  const EpubFilePackage epub = TRY(read_epub_file_package(path));
  auto entry = epub_cover_entry(epub.package, epub.opf_path);
  if (!entry) return std::nullopt;
  return cover_entry_of(epub.archive, *entry);
}

std::expected<std::optional<EpubCover>, format::FormatError> read_epub_cover_at(int fd,
                                                                              const std::optional<std::string>& entry) {
  if (!entry) {
    ::close(fd);
    return std::nullopt;
  }
  ZipArchive archive = TRY(open_epub_archive(fd));  // owns fd from here on
  return cover_entry_of(archive, *entry);
}

std::expected<std::optional<OpfCoverItem>, format::FormatError> read_epub_cover_item(const std::string& path) {
  const EpubFilePackage epub = TRY(read_epub_file_package(path));
  return opf_cover_item(epub.package);
}

}  // namespace quelp::core
