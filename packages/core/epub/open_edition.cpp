#include "core/epub/open_edition.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <unordered_map>

#include "core/epub/mod.h"
#include "format/unicode.h"
#include "format/xml.h"

namespace quelp::core {

using format::FormatError;
using format::XmlEvent;
using format::XmlEventKind;

namespace {

// Deeper entries are laid out flat at the last level, so no tree grows past
// this many levels however the document nests.
constexpr std::size_t kMaxTocLevels = 33;

// Each entry is followed by its former children, which it no longer holds.
std::vector<TocEntry> flatten_one_level(std::vector<TocEntry> list) {
  std::vector<TocEntry> out;
  out.reserve(list.size());
  for (TocEntry& entry : list) {
    std::vector<TocEntry> children = std::move(entry.children);
    entry.children.clear();
    out.push_back(std::move(entry));
    for (TocEntry& child : children) out.push_back(std::move(child));
  }
  return out;
}

struct NavReader {
  std::string_view nav_path;
  std::size_t toc_depth = 0;
  std::vector<std::vector<TocEntry>> lists;
  struct Open {
    TocEntry entry;
    std::size_t serial;
  };
  std::vector<Open> entries;
  std::size_t next_serial = 0;
  std::size_t label_depth = 0;
  std::optional<std::size_t> label_owner;  // serial of the entry that owns the label
  std::string buffer;
  std::vector<TocEntry> result;

  // False once the toc nav has ended.
  bool take(const XmlEvent& e) {
    const std::string_view local = e.local_name();
    if (e.kind == XmlEventKind::Start && local == "nav") {
      if (toc_depth > 0) {
        ++toc_depth;
      } else if (auto type = xml_attribute_value(e, "epub:type", true)) {
        for (std::string_view word : format::split_white_space(*type))
          if (word == "toc") toc_depth = 1;
      }
      return true;
    }
    if (toc_depth == 0) return true;
    if (e.kind == XmlEventKind::End && local == "nav") {
      --toc_depth;
      return toc_depth > 0;
    }
    switch (e.kind) {
      case XmlEventKind::Start:
        if (local == "ol") {
          lists.emplace_back();
        } else if (local == "li") {
          entries.push_back({TocEntry{}, next_serial++});
        } else if ((local == "a" || local == "span") && label_depth == 0) {
          if (!entries.empty()) {
            if (auto href = xml_attribute_value(e, "href", true))
              entries.back().entry.href = resolve_epub_href(nav_path, *href);
            label_owner = entries.back().serial;
          } else {
            label_owner.reset();
          }
          buffer.clear();
          label_depth = 1;
        } else if (label_depth > 0) {
          ++label_depth;
        }
        break;
      case XmlEventKind::End:
        if (local == "ol") {
          std::vector<TocEntry> list;
          if (!lists.empty()) {
            list = std::move(lists.back());
            lists.pop_back();
          }
          if (entries.size() >= kMaxTocLevels - 1) list = flatten_one_level(std::move(list));
          if (!entries.empty()) entries.back().entry.children = std::move(list);
          else result = std::move(list);
        } else if (local == "li") {
          if (!entries.empty()) {
            TocEntry entry = std::move(entries.back().entry);
            entries.pop_back();
            if (!lists.empty()) lists.back().push_back(std::move(entry));
          }
        } else if (label_depth > 0) {
          if (--label_depth == 0) {
            if (label_owner)
              for (Open& open : entries)
                if (open.serial == *label_owner) open.entry.label = normalize_label_text(buffer);
            label_owner.reset();
          }
        }
        break;
      case XmlEventKind::Text:
      case XmlEventKind::CData:
      case XmlEventKind::Reference:
        if (label_depth > 0) append_label_text(e, buffer);
        break;
      default:
        break;
    }
    return true;
  }
};

std::vector<TocEntry> read_nav_document(std::string_view text, std::string_view nav_path) {
  NavReader nav;
  nav.nav_path = nav_path;
  format::XmlReader reader(text);
  while (true) {
    auto e = reader.next();
    if (!e) return {};
    if (e->kind == XmlEventKind::Eof) break;
    if (!nav.take(*e)) break;
  }
  return std::move(nav.result);
}

}  // namespace

std::vector<SpineItem> read_epub_spine(std::string_view opf_path, std::string_view text) {
  struct Item {
    std::string path;
    std::string media_type;
  };
  std::unordered_map<std::string, Item> items;  // the first item of each id
  struct ItemRef {
    std::string idref;
    std::optional<std::string> id;
  };
  std::vector<ItemRef> refs;
  format::XmlReader reader(text);
  while (true) {
    auto e = reader.next();
    if (!e || e->kind == XmlEventKind::Eof) break;
    if (!e->is_tag()) continue;
    const std::string_view local = e->local_name();
    if (local == "item") {
      auto id = xml_attribute_value(*e, "id");
      auto href = id ? xml_attribute_value(*e, "href") : std::nullopt;
      if (!id || !href) continue;
      items.try_emplace(std::move(*id), Item{resolve_epub_href(opf_path, *href),
                                             xml_attribute_value(*e, "media-type").value_or("")});
    } else if (local == "itemref") {
      auto idref = xml_attribute_value(*e, "idref");
      if (!idref) continue;
      refs.push_back({std::move(*idref), xml_attribute_value(*e, "id")});
    }
  }
  std::vector<SpineItem> spine;
  for (ItemRef& ref : refs) {
    auto it = items.find(ref.idref);
    if (it == items.end()) continue;
    SpineItem item;
    item.path = std::string(href_without_fragment(it->second.path));
    item.media_type = it->second.media_type;
    item.ids.push_back(std::move(ref.idref));
    if (ref.id) item.ids.push_back(std::move(*ref.id));
    spine.push_back(std::move(item));
  }
  return spine;
}

std::optional<ManifestItem> find_ncx_item(const OpfPackage& package) {
  auto toc = package.spine.find("toc");
  if (toc == package.spine.end()) return std::nullopt;
  std::size_t cursor = 0;
  while (auto item = next_manifest_item(package, cursor))
    if (item->id == toc->second) return item;
  return std::nullopt;
}

std::string ncx_path(std::string_view opf_path, const ManifestItem& ncx) {
  return std::string(href_without_fragment(resolve_epub_href(opf_path, ncx.href)));
}

std::expected<std::vector<TocEntry>, FormatError> read_ncx_entries(std::string_view text, std::string_view path) {
  std::vector<TocEntry> stack;
  std::vector<TocEntry> result;
  std::string buffer;
  bool collecting = false;
  format::XmlReader reader(text);
  while (true) {
    auto e = reader.next();
    if (!e) return std::unexpected(epub_error("table of contents", e.error().message));
    if (e->kind == XmlEventKind::Eof) return result;
    const std::string_view local = e->local_name();
    if (e->kind == XmlEventKind::Start && local == "navPoint") {
      stack.emplace_back();
    } else if (e->kind == XmlEventKind::Start && local == "text" && !stack.empty()) {
      buffer.clear();
      collecting = true;
    } else if (collecting && (e->kind == XmlEventKind::Text || e->kind == XmlEventKind::CData ||
                              e->kind == XmlEventKind::Reference)) {
      append_label_text(*e, buffer);
    } else if (e->kind == XmlEventKind::End && local == "text" && collecting) {
      if (stack.back().label.empty()) stack.back().label = normalize_label_text(buffer);
      collecting = false;
    } else if (e->is_tag() && local == "content" && !stack.empty()) {
      if (auto src = xml_attribute_value(*e, "src", true)) stack.back().href = resolve_epub_href(path, *src);
    } else if (e->kind == XmlEventKind::End && local == "navPoint" && !stack.empty()) {
      const std::size_t open = stack.size();
      TocEntry entry = std::move(stack.back());
      stack.pop_back();
      std::vector<TocEntry>& into = stack.empty() ? result : stack.back().children;
      if (open < kMaxTocLevels) {
        into.push_back(std::move(entry));
      } else {
        std::vector<TocEntry> children = std::move(entry.children);
        entry.children.clear();
        into.push_back(std::move(entry));
        for (TocEntry& child : children) into.push_back(std::move(child));
      }
    }
  }
}

std::vector<TocEntry> read_epub_toc(const ZipArchive& archive, const OpfPackage& package, std::string_view opf_path) {
  std::optional<ManifestItem> nav;
  for (ManifestItem& item : manifest_items(package)) {
    bool is_nav = false;
    for (const std::string& p : item.properties) is_nav = is_nav || p == "nav";
    if (is_nav) {
      nav = std::move(item);
      break;
    }
  }
  const bool is_ncx = !nav;
  std::optional<ManifestItem> item = nav ? std::move(nav) : find_ncx_item(package);
  if (!item) return {};
  const std::string path = std::string(href_without_fragment(resolve_epub_href(opf_path, item->href)));
  auto text = read_epub_xml_entry(archive, path);
  if (!text) return {};
  if (is_ncx) {
    auto entries = read_ncx_entries(*text, path);
    return entries ? std::move(*entries) : std::vector<TocEntry>{};
  }
  return read_nav_document(*text, path);
}

std::expected<OpenedEpub, FormatError> open_epub_for_reading(const std::string& path) {
  // Non-blocking, so a named pipe in place of a book cannot stall the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(FormatError::io_errno(path, errno));
  auto archive = open_epub_archive(fd);
  if (!archive) return std::unexpected(std::move(archive).error());
  if (auto drm = detect_epub_drm(*archive))
    return std::unexpected(
        epub_error("EPUB", fmt::format("can't open a DRM-protected book ({})", drm_kind_name(*drm))));
  auto opf_path = read_epub_rootfile_path(*archive);
  if (!opf_path) return std::unexpected(std::move(opf_path).error());
  auto text = read_epub_xml_entry(*archive, *opf_path);
  if (!text) return std::unexpected(std::move(text).error());
  std::vector<SpineItem> spine = read_epub_spine(*opf_path, *text);
  auto package = read_opf_package(std::move(*text));
  if (!package) return std::unexpected(std::move(package).error());
  std::vector<TocEntry> toc = read_epub_toc(*archive, *package, *opf_path);
  format::Metadata metadata = edition_metadata_from_opf(*package);
  return OpenedEpub{std::move(*opf_path), std::move(*package), std::move(metadata),
                    std::move(spine),     std::move(toc),      std::move(*archive)};
}

}  // namespace quelp::core
