#include "core/epub/transform/epub3.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "core/epub/opf/upgrade.h"
#include "core/epub/opf_write.h"
#include "core/epub/xml_writer.h"
#include "core/format_helpers.h"
#include "format/metadata.h"
#include "format/result.h"
#include "format/text_helpers.h"
#include "format/unicode.h"
#include "format/utf8.h"
#include "format/xml.h"

namespace quelp::core {

using format::FormatError;
using format::XmlEvent;
using format::XmlEventKind;

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<std::string_view> split_slashes(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    out.push_back(text.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

std::optional<std::string_view> landmark_type(std::string_view guide_type) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kTypes{{
      {"cover", "cover"},
      {"title-page", "titlepage"},
      {"toc", "toc"},
      {"index", "index"},
      {"glossary", "glossary"},
      {"acknowledgements", "acknowledgments"},
      {"acknowledgments", "acknowledgments"},
      {"bibliography", "bibliography"},
      {"colophon", "colophon"},
      {"copyright-page", "copyright-page"},
      {"dedication", "dedication"},
      {"epigraph", "epigraph"},
      {"foreword", "foreword"},
      {"loi", "loi"},
      {"lot", "lot"},
      {"notes", "endnotes"},
      {"preface", "preface"},
      {"text", "bodymatter"},
      {"start", "bodymatter"},
  }};
  const std::string lowered = ascii_lower(guide_type);
  for (const auto& [from, to] : kTypes)
    if (lowered == from) return to;
  return std::nullopt;
}

// Whether the text after some occurrence of `marker` names a remote address
// once white space and quotes are skipped.
bool remote_after(std::string_view css, std::string_view marker) {
  for (std::size_t at = css.find(marker); at != std::string_view::npos; at = css.find(marker, at + 1)) {
    std::string_view rest = css.substr(at + marker.size());
    while (!rest.empty() && (rest.front() == '"' || rest.front() == '\'' || rest.front() == ' ' ||
                             rest.front() == '\t' || rest.front() == '\n' || rest.front() == '\r' ||
                             rest.front() == '\f'))
      rest.remove_prefix(1);
    if (is_remote_url(rest)) return true;
  }
  return false;
}

struct FoundProperties {
  bool remote = false, scripted = false, svg = false, mathml = false;
  std::vector<std::string> in_order() const {
    std::vector<std::string> out;
    if (remote) out.emplace_back("remote-resources");
    if (scripted) out.emplace_back("scripted");
    if (svg) out.emplace_back("svg");
    if (mathml) out.emplace_back("mathml");
    return out;
  }
};

void scan_content_document(std::string_view text, FoundProperties& found) {
  static const std::set<std::string_view> kResourceTags{"img",  "link",  "audio",  "video",  "track",
                                                        "embed", "image", "source", "object", "script"};
  format::XmlReader reader(text, format::XmlReaderOptions{false});
  while (true) {
    auto event = reader.next();
    if (!event || event->kind == XmlEventKind::Eof) return;  // what was found so far counts
    if (!event->is_tag()) continue;
    const std::string_view local = event->local_name();
    if (local == "svg") found.svg = true;
    else if (local == "math") found.mathml = true;
    else if (local == "script") found.scripted = true;
    if (found.remote || !kResourceTags.contains(local)) continue;
    bool remote = false;
    bool stylesheet = false;
    format::XmlAttributes walk(*event);
    while (auto a = walk.next()) {
      if (!*a) continue;  // a malformed attribute is passed over
      const std::string_view name = format::xml_local_name((*a)->name);
      if (name == "src" || name == "href" || name == "data" || name == "poster")
        remote = remote || is_remote_url((*a)->raw_value);
      if ((*a)->name == "rel" && (*a)->raw_value.find("stylesheet") != std::string_view::npos) stylesheet = true;
    }
    if (remote && (local != "link" || stylesheet)) found.remote = true;
  }
}

std::optional<std::string> font_media_type(const ManifestItem& item) {
  static const std::set<std::string_view> kFontTypes{"font/ttf",
                                                     "font/otf",
                                                     "font/woff",
                                                     "font/woff2",
                                                     "application/font-sfnt",
                                                     "application/font-woff",
                                                     "application/vnd.ms-opentype"};
  if (kFontTypes.contains(item.media_type)) return std::nullopt;
  const std::string_view href = href_without_fragment(item.href);
  const std::size_t dot = href.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string ending = ascii_lower(href.substr(dot + 1));
  if (ending == "ttf" || ending == "otf" || ending == "woff" || ending == "woff2") return "font/" + ending;
  return std::nullopt;
}

bool nav_name_is_free(const EpubEdit& edit, const std::vector<std::string>& manifest_paths, std::string_view name) {
  const std::string path = resolve_epub_href(edit.package_path, name);
  return !edit.added.contains(path) && !edit.archive.contains(path) &&
         std::find(manifest_paths.begin(), manifest_paths.end(), path) == manifest_paths.end();
}

}  // namespace

std::vector<Landmark> guide_landmarks(const OpfPackage& package) {
  std::vector<Landmark> out;
  for (const GuideReference& reference : package.guide) {
    auto type = landmark_type(reference.type);
    if (!type) continue;
    out.push_back({reference.href, std::string(*type), reference.title.empty() ? std::string(*type) : reference.title});
  }
  return out;
}

std::string nav_relative_href(std::string_view nav_path, std::string_view href) {
  const std::size_t hash = href.find('#');
  const std::string_view path = href.substr(0, hash);
  std::vector<std::string_view> base;
  if (const std::size_t slash = nav_path.rfind('/'); slash != std::string_view::npos)
    base = split_slashes(nav_path.substr(0, slash));
  const std::vector<std::string_view> target = split_slashes(path);
  std::size_t common = 0;
  const std::size_t most = std::min(base.size(), target.size() - 1);
  while (common < most && base[common] == target[common]) ++common;
  std::string relative;
  for (std::size_t i = common; i < base.size(); ++i) relative += "../";
  for (std::size_t i = common; i < target.size(); ++i) {
    if (i > common) relative += '/';
    relative.append(target[i]);
  }
  std::string out = format::percent_encode_path(relative);
  if (hash != std::string_view::npos) out.append(href.substr(hash));
  return escape_xml_text(out);
}

void write_toc_list(std::string& out, const std::vector<TocEntry>& entries, std::string_view nav_path,
                    std::size_t level) {
  const std::string indent(2 * level, ' ');
  out += indent + "<ol>\n";
  for (const TocEntry& entry : entries) {
    const std::string label = escape_xml_text(entry.label.empty() ? "\u2013" : entry.label);
    const std::string item = entry.href ? "<a href=\"" + nav_relative_href(nav_path, *entry.href) + "\">" + label + "</a>"
                                        : "<span>" + label + "</span>";
    if (entry.children.empty()) {
      out += indent + "  <li>" + item + "</li>\n";
      continue;
    }
    out += indent + "  <li>" + item + "\n";
    write_toc_list(out, entry.children, nav_path, level + 2);
    out += indent + "  </li>\n";
  }
  out += indent + "</ol>\n";
}

std::string write_nav_page(std::string_view title, const std::optional<std::string>& language,
                           const std::vector<TocEntry>& entries, const std::vector<Landmark>& landmarks,
                           std::string_view nav_path) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n"
      "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\"";
  if (language) {
    const std::string lang = escape_xml_text(*language);
    out += " lang=\"" + lang + "\" xml:lang=\"" + lang + "\"";
  }
  out += ">\n<head>\n  <title>" + escape_xml_text(title.empty() ? "Contents" : title) + "</title>\n</head>\n<body>\n";
  out += "  <nav epub:type=\"toc\" id=\"toc\">\n";
  write_toc_list(out, entries, nav_path, 2);
  out += "  </nav>\n";
  if (!landmarks.empty()) {
    out += "  <nav epub:type=\"landmarks\" id=\"landmarks\" hidden=\"\">\n    <ol>\n";
    for (const Landmark& l : landmarks)
      out += "      <li><a epub:type=\"" + l.type + "\" href=\"" + escape_xml_text(l.href) + "\">" +
             escape_xml_text(l.label) + "</a></li>\n";
    out += "    </ol>\n  </nav>\n";
  }
  out += "</body>\n</html>\n";
  return out;
}

bool is_remote_url(std::string_view text) {
  const std::string_view trimmed = format::trim_start_white_space(text);
  const std::string head = ascii_lower(trimmed.substr(0, 8));
  return head.starts_with("http://") || head.starts_with("https://");
}

std::expected<std::optional<std::string>, FormatError> read_epub_text_part(const EpubEdit& edit,
                                                                           std::string_view path) {
  std::optional<std::string> bytes = TRY(read_epub_part(edit, path));
  if (bytes)
    if (auto valid = format::validate_utf8(*bytes); !valid)
      return std::unexpected(epub_error("EPUB", format::display_utf8_error(valid.error())));
  return bytes;
}

std::expected<std::optional<UpgradeSkipReason>, FormatError> Epub3Transform::check(const EpubEdit& edit) const {
  const OpfPackage package = TRY(read_opf_package(edit.package_text));
  if (!package.version.starts_with('2')) return UpgradeSkipReason::AlreadyEpub3;
  if (is_fixed_layout(package)) return UpgradeSkipReason::FixedLayout;
  for (std::string_view options :
       {"META-INF/com.apple.ibooks.display-options.xml", "META-INF/com.kobobooks.display-options.xml"}) {
    std::optional<std::string> text = TRY(read_epub_text_part(edit, options));
    if (!text) continue;
    std::string squeezed;
    for (std::string_view word : format::split_white_space(*text)) squeezed.append(word);
    const std::string lowered = format::to_lowercase(squeezed);
    if (lowered.find("name=\"fixed-layout\">true") != std::string::npos ||
        lowered.find("name='fixed-layout'>true") != std::string::npos)
      return UpgradeSkipReason::FixedLayout;
  }
  auto ncx = find_ncx_item(package);
  if (!ncx) return UpgradeSkipReason::NoTableOfContents;
  const std::string path = ncx_path(edit.package_path, *ncx);
  std::optional<std::string> text = TRY(read_epub_text_part(edit, path));
  if (!text) return UpgradeSkipReason::NoTableOfContents;
  const std::vector<TocEntry> entries = TRY(read_ncx_entries(*text, path));
  if (entries.empty()) return UpgradeSkipReason::NoTableOfContents;
  return std::nullopt;
}

std::expected<void, FormatError> Epub3Transform::run(EpubEdit& edit, std::uint64_t time_millis) const {
  const OpfPackage package = TRY(read_opf_package(edit.package_text));
  std::vector<TocEntry> entries;
  if (auto ncx = find_ncx_item(package)) {
    const std::string path = ncx_path(edit.package_path, *ncx);
    const std::optional<std::string> text = TRY(read_epub_text_part(edit, path));
    entries = TRY(read_ncx_entries(text ? *text : std::string(), path));
  }
  const std::vector<ManifestItem> items = manifest_items(package);
  std::vector<std::string> manifest_paths;
  for (const ManifestItem& item : items)
    manifest_paths.emplace_back(href_without_fragment(resolve_epub_href(edit.package_path, item.href)));

  std::string name = "nav.xhtml";
  if (!nav_name_is_free(edit, manifest_paths, name)) name = "quelp-nav.xhtml";
  for (int n = 2; !nav_name_is_free(edit, manifest_paths, name); ++n) name = fmt::format("quelp-nav-{}.xhtml", n);
  const std::string nav_path = resolve_epub_href(edit.package_path, name);
  const std::set<std::string> ids = package_ids_in_use(package);
  std::string id = "nav";
  if (ids.contains(id)) id = "quelp-nav";
  for (int n = 2; ids.contains(id); ++n) id = fmt::format("quelp-nav-{}", n);

  const format::Metadata metadata = edition_metadata_from_opf(package);
  const std::string page = write_nav_page(metadata.title, metadata.language, entries, guide_landmarks(package), nav_path);

  PackageUpgrade upgrade;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const ManifestItem& item = items[i];
    FoundProperties found;
    if (item.media_type == "text/css") {
      if (std::optional<std::string> bytes = TRY(read_epub_part(edit, manifest_paths[i]))) {
        const std::string css = ascii_lower(format::to_utf8_lossy(*bytes));
        found.remote = remote_after(css, "url(") || remote_after(css, "@import");
      }
    } else if (item.media_type == "application/xhtml+xml") {
      if (std::optional<std::string> bytes = TRY(read_epub_part(edit, manifest_paths[i])))
        scan_content_document(format::to_utf8_lossy(*bytes), found);
    }
    std::vector<std::string> missing;
    for (std::string& p : found.in_order())
      if (std::find(item.properties.begin(), item.properties.end(), p) == item.properties.end())
        missing.push_back(std::move(p));
    if (!missing.empty()) upgrade.properties[item.id] = std::move(missing);
    if (auto type = font_media_type(item)) upgrade.media_types[item.id] = std::move(*type);
  }
  for (const OpfElement& e : package.metadata) {
    if (!is_meta_with_name(e, "cover")) continue;
    auto content = e.attributes.find("content");
    if (content == e.attributes.end()) break;
    for (const ManifestItem& item : items) {
      if (item.id != content->second || !item.media_type.starts_with("image/")) continue;
      if (std::find(item.properties.begin(), item.properties.end(), "cover-image") != item.properties.end()) continue;
      upgrade.properties[item.id].push_back("cover-image");
    }
    break;
  }
  upgrade.modified = format_epoch_millis_utc(time_millis);
  upgrade.nav_id = id;
  upgrade.nav_href = name;
  edit.package_text = TRY(write_upgraded_package(package, upgrade));
  return add_epub_part(edit, nav_path, page);
}

std::shared_ptr<const EpubTransform> epub3_transform() {
  static const std::shared_ptr<const EpubTransform> instance = std::make_shared<Epub3Transform>();
  return instance;
}

}  // namespace quelp::core
