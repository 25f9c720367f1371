#include "core/epub/open_edition.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <deque>
#include <memory>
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

// While a navigation page is read, lists are double-ended, so flattening a
// list one level can join the shorter of two runs onto the longer: a page
// nested a million levels deep is read in n log n moves, not n squared.
struct NavNode;
using NavList = std::deque<std::unique_ptr<NavNode>>;
struct NavNode {
  std::string label;
  std::optional<std::string> href;
  NavList children;

  NavNode() = default;
  NavNode(const NavNode&) = delete;
  NavNode& operator=(const NavNode&) = delete;
  // Torn down with a work list, never by recursion.
  ~NavNode() {
    std::vector<std::unique_ptr<NavNode>> pending;
    for (auto& child : children) pending.push_back(std::move(child));
    children.clear();
    while (!pending.empty()) {
      std::unique_ptr<NavNode> node = std::move(pending.back());
      pending.pop_back();
      for (auto& child : node->children) pending.push_back(std::move(child));
      node->children.clear();
    }
  }
};

// Each entry is followed by its former children, which it no longer holds.
NavList flatten_one_level(NavList list) {
  NavList out;
  for (std::unique_ptr<NavNode>& entry : list) {
    NavList children = std::move(entry->children);
    entry->children.clear();
    out.push_back(std::move(entry));
    if (children.size() > out.size()) {
      for (auto it = out.rbegin(); it != out.rend(); ++it) children.push_front(std::move(*it));
      out = std::move(children);
    } else {
      for (auto& child : children) out.push_back(std::move(child));
    }
  }
  return out;
}

std::vector<TocEntry> to_toc(NavList& list, std::size_t level) {
  std::vector<TocEntry> out;
  out.reserve(list.size());
  for (std::unique_ptr<NavNode>& node : list) {
    TocEntry entry;
    entry.label = std::move(node->label);
    entry.href = std::move(node->href);
    // The reading keeps trees within the level limit; the guard only keeps
    // the conversion's own depth bounded.
    if (level < 2 * kMaxTocLevels) entry.children = to_toc(node->children, level + 1);
    out.push_back(std::move(entry));
  }
  return out;
}

struct NavReader {
  std::string_view nav_path;
  std::size_t toc_depth = 0;
  std::vector<NavList> lists;
  struct Open {
    std::unique_ptr<NavNode> node;
    std::size_t serial;
  };
  std::vector<Open> entries;
  std::size_t next_serial = 0;
  std::size_t label_depth = 0;
  // The entry that owns the label: its place in `entries` and its serial.
  std::optional<std::pair<std::size_t, std::size_t>> label_owner;
  std::string buffer;
  NavList result;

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
          entries.push_back({std::make_unique<NavNode>(), next_serial++});
        } else if ((local == "a" || local == "span") && label_depth == 0) {
          if (!entries.empty()) {
            if (auto href = xml_attribute_value(e, "href", true))
              entries.back().node->href = resolve_epub_href(nav_path, *href);
            label_owner = std::pair{entries.size() - 1, entries.back().serial};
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
          NavList list;
          if (!lists.empty()) {
            list = std::move(lists.back());
            lists.pop_back();
          }
          if (entries.size() >= kMaxTocLevels - 1) list = flatten_one_level(std::move(list));
          if (!entries.empty()) entries.back().node->children = std::move(list);
          else result = std::move(list);
        } else if (local == "li") {
          if (!entries.empty()) {
            std::unique_ptr<NavNode> node = std::move(entries.back().node);
            entries.pop_back();
            if (!lists.empty()) lists.back().push_back(std::move(node));
          }
        } else if (label_depth > 0) {
          if (--label_depth == 0) {
            if (label_owner && label_owner->first < entries.size() &&
                entries[label_owner->first].serial == label_owner->second)
              entries[label_owner->first].node->label = normalize_label_text(buffer);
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
  return to_toc(nav.result, 1);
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
  // An entry opened below the last kept level is added at once to the
  // children of its ancestor on that level, in document order, which is
  // where flattening at each close would put it; its slot only names it.
  struct Slot {
    TocEntry entry;
    std::optional<std::size_t> deep;  // index into the ancestor's children
  };
  std::vector<Slot> stack;
  constexpr std::size_t kAncestor = kMaxTocLevels - 2;  // the entry on level 32
  auto top = [&]() -> TocEntry& {
    Slot& slot = stack.back();
    return slot.deep ? stack[kAncestor].entry.children[*slot.deep] : slot.entry;
  };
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
      if (stack.size() >= kMaxTocLevels - 1) {
        std::vector<TocEntry>& flat = stack[kAncestor].entry.children;
        flat.emplace_back();
        stack.push_back({TocEntry{}, flat.size() - 1});
      } else {
        stack.push_back({TocEntry{}, std::nullopt});
      }
    } else if (e->kind == XmlEventKind::Start && local == "text" && !stack.empty()) {
      buffer.clear();
      collecting = true;
    } else if (collecting && (e->kind == XmlEventKind::Text || e->kind == XmlEventKind::CData ||
                              e->kind == XmlEventKind::Reference)) {
      append_label_text(*e, buffer);
    } else if (e->kind == XmlEventKind::End && local == "text" && collecting) {
      if (top().label.empty()) top().label = normalize_label_text(buffer);
      collecting = false;
    } else if (e->is_tag() && local == "content" && !stack.empty()) {
      if (auto src = xml_attribute_value(*e, "src", true)) top().href = resolve_epub_href(path, *src);
    } else if (e->kind == XmlEventKind::End && local == "navPoint" && !stack.empty()) {
      Slot slot = std::move(stack.back());
      stack.pop_back();
      if (slot.deep) continue;  // already in place
      std::vector<TocEntry>& into = stack.empty() ? result : stack.back().entry.children;
      into.push_back(std::move(slot.entry));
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
