#include "core/epub/mod.h"

#include <fmt/format.h>

#include <set>
#include <vector>

#include "core/epub/cover.h"
#include "core/epub/opf.h"
#include "core/epub/opf_write.h"
#include "core/epub/xml_writer.h"
#include "core/metadata_changes.h"
#include "format/result.h"
#include "format/text_helpers.h"
#include "format/unicode.h"
#include "format/utf8.h"
#include "format/xml.h"

namespace quelp::core {

using format::FormatError;
using format::XmlAttributes;
using format::XmlEvent;
using format::XmlEventKind;
using format::XmlReader;

namespace {

constexpr std::string_view kFontObfuscation = "http://www.idpf.org/2008/embedding";
constexpr std::string_view kAdobeFontMangling = "http://ns.adobe.com/pdf/enc#RC";

std::expected<std::string, FormatError> decode_utf8_part(std::string bytes) {
  if (auto valid = format::validate_utf8(bytes); !valid)
    return std::unexpected(epub_error("EPUB", format::display_utf8_error(valid.error())));
  return bytes;
}

std::expected<std::string, FormatError> decode_utf16_part(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[2 * i]);
    const auto b = static_cast<unsigned char>(bytes[2 * i + 1]);
    return big_endian ? (a << 8) | b : (b << 8) | a;
  };
  for (std::size_t i = 0; i < units; ++i) {
    char32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= units) return std::unexpected(epub_error("EPUB", "invalid utf-16: lone surrogate found"));
      const char32_t low = unit(i + 1);
      if (low < 0xDC00 || low > 0xDFFF)
        return std::unexpected(epub_error("EPUB", "invalid utf-16: lone surrogate found"));
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::unexpected(epub_error("EPUB", "invalid utf-16: lone surrogate found"));
    }
    format::append_utf8(out, c);
  }
  // The declaration of a part that was UTF-16 names UTF-8 from now on.
  if (out.size() > 4 && out.starts_with("<?xml")) {
    const std::size_t close = out.find("?>");
    const std::size_t declaration_end = close == std::string::npos ? 0 : close;
    std::string lowered = out.substr(0, declaration_end);
    for (char& ch : lowered)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    const std::size_t at = lowered.find("utf-16");
    if (at != std::string::npos) {
      const std::size_t quote = lowered.find_first_of("\"'", at);
      const std::size_t length = quote == std::string::npos ? 6 : quote - at;
      out.replace(at, length, "UTF-8");
    }
  }
  return out;
}

// Walks the attributes of a tag to the one named `name`.
enum class Lookup { Found, Absent, Malformed };
struct AttributeLookup {
  Lookup outcome = Lookup::Absent;
  std::string_view raw_value;
  std::size_t value_offset = 0;
  format::XmlError error;
};
AttributeLookup find_attribute(const XmlEvent& tag, std::string_view name, bool skip_malformed) {
  XmlAttributes walk(tag);
  while (auto a = walk.next()) {
    if (!*a) {
      if (skip_malformed) continue;
      return {Lookup::Malformed, {}, 0, a->error()};
    }
    if ((*a)->name == name) return {Lookup::Found, (*a)->raw_value, (*a)->value_offset(), {}};
  }
  return {};
}

}  // namespace

FormatError epub_error(std::string_view kind, std::string_view message) {
  return FormatError::invalid(kind, message);
}

std::expected<ZipArchive, FormatError> open_epub_archive(int fd) {
  auto archive = ZipArchive::open_fd(fd);
  if (!archive) return std::unexpected(epub_error("EPUB", archive.error().message));
  return std::move(*archive);
}

std::expected<ZipArchive, FormatError> open_epub_archive(std::string bytes) {
  auto archive = ZipArchive::open_bytes(std::move(bytes));
  if (!archive) return std::unexpected(epub_error("EPUB", archive.error().message));
  return std::move(*archive);
}

std::expected<std::string, FormatError> read_epub_entry_capped(const ZipArchive& archive, std::string_view name,
                                                               std::uint64_t cap) {
  const auto index = archive.find(name);
  if (!index) return std::unexpected(epub_error("EPUB", fmt::format("missing {}", name)));
  auto bytes = archive.read(*index, cap);
  if (!bytes) {
    if (bytes.error().opening) return std::unexpected(epub_error("EPUB", fmt::format("missing {}", name)));
    return std::unexpected(epub_error("EPUB", bytes.error().message));
  }
  return std::move(*bytes);
}

std::expected<std::string, FormatError> decode_xml_text(std::string bytes) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() < 2) return decode_utf8_part(std::move(bytes));
  if (byte(0) == 0xFE && byte(1) == 0xFF) return decode_utf16_part(std::string_view(bytes).substr(2), true);
  if (byte(0) == 0xFF && byte(1) == 0xFE) return decode_utf16_part(std::string_view(bytes).substr(2), false);
  if (bytes.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) bytes.erase(0, 3);
  return decode_utf8_part(std::move(bytes));
}

std::expected<std::string, FormatError> read_epub_xml_entry(const ZipArchive& archive, std::string_view name) {
  auto bytes = read_epub_entry_capped(archive, name, kEpubXmlCap);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return decode_xml_text(std::move(*bytes));
}

std::optional<std::string> parse_container_rootfile(std::string_view container) {
  XmlReader reader(container);
  while (true) {
    auto event = reader.next();
    if (!event || event->kind == XmlEventKind::Eof) return std::nullopt;
    if (!event->is_tag() || event->local_name() != "rootfile") continue;
    AttributeLookup found = find_attribute(*event, "full-path", false);
    if (found.outcome != Lookup::Found) continue;
    auto value = format::xml_unescape(found.raw_value);
    if (!value) return std::nullopt;
    return std::move(*value);
  }
}

std::expected<std::string, FormatError> read_epub_rootfile_path(const ZipArchive& archive) {
  auto container = read_epub_xml_entry(archive, "META-INF/container.xml");
  if (!container) return std::unexpected(std::move(container).error());
  auto path = parse_container_rootfile(*container);
  if (!path) return std::unexpected(epub_error("EPUB", "container.xml has no rootfile"));
  return std::move(*path);
}

std::string resolve_epub_href(std::string_view base, std::string_view href) {
  const std::size_t hash = href.find('#');
  std::string_view path = href.substr(0, hash);
  std::vector<std::string> segments;
  if (path.empty() || path[0] != '/') {
    const std::size_t slash = base.rfind('/');
    if (slash != std::string_view::npos) {
      std::string_view folder = base.substr(0, slash);
      std::size_t start = 0;
      while (true) {
        const std::size_t next = folder.find('/', start);
        segments.emplace_back(folder.substr(start, next - start));
        if (next == std::string_view::npos) break;
        start = next + 1;
      }
    }
  }
  const std::string decoded = format::percent_decode(path);
  std::size_t start = 0;
  while (start <= decoded.size()) {
    std::size_t next = decoded.find('/', start);
    if (next == std::string::npos) next = decoded.size();
    std::string_view segment = std::string_view(decoded).substr(start, next - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.emplace_back(segment);
    }
    start = next + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '/';
    out += segments[i];
  }
  if (hash != std::string_view::npos) out.append(href.substr(hash));
  return out;
}

std::string_view href_without_fragment(std::string_view href) { return href.substr(0, href.find('#')); }

std::optional<std::string> xml_attribute_value(const XmlEvent& tag, std::string_view name, bool skip_malformed) {
  AttributeLookup found = find_attribute(tag, name, skip_malformed);
  if (found.outcome != Lookup::Found) return std::nullopt;
  auto value = format::xml_unescape(found.raw_value);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::expected<std::optional<std::string>, FormatError> start_attribute_value(const XmlEvent& tag,
                                                                             std::string_view name) {
  AttributeLookup found = find_attribute(tag, name, false);
  if (found.outcome == Lookup::Malformed) return std::unexpected(epub_error("OPF", found.error.message));
  if (found.outcome == Lookup::Absent) return std::optional<std::string>();
  auto value = format::xml_unescape(found.raw_value, found.value_offset);
  if (!value) return std::unexpected(epub_error("OPF", value.error().message));
  return std::optional<std::string>(std::move(*value));
}

void append_label_text(const XmlEvent& event, std::string& buffer) {
  switch (event.kind) {
    case XmlEventKind::Text:
      buffer.append(event.raw);
      break;
    case XmlEventKind::CData:
      buffer += escape_xml_text(event.body);
      break;
    case XmlEventKind::Reference:
      buffer += '&';
      buffer.append(event.name);
      buffer += ';';
      break;
    default:
      break;
  }
}

std::string normalize_label_text(std::string_view collected) {
  auto unescaped = format::xml_unescape(collected);
  const std::string text = unescaped ? std::move(*unescaped) : std::string(collected);
  std::string out;
  for (std::string_view word : format::split_white_space(text)) {
    if (!out.empty()) out += ' ';
    out.append(word);
  }
  return out;
}

std::optional<std::string> xml_element_id(const XmlEvent& tag) {
  XmlAttributes walk(tag);
  while (auto a = walk.next()) {
    if (!*a) continue;
    if (format::xml_local_name((*a)->name) == "id") return std::string((*a)->raw_value);
  }
  return std::nullopt;
}

std::optional<DrmKind> detect_epub_drm(const ZipArchive& archive) {
  if (archive.contains("META-INF/license.lcpl")) return DrmKind::Lcp;
  if (archive.contains("META-INF/rights.xml")) return DrmKind::Adept;
  const auto index = archive.find("META-INF/encryption.xml");
  if (!index) return std::nullopt;
  auto bytes = archive.read(*index, kEpubXmlCap);
  if (!bytes) return bytes.error().opening ? std::nullopt : std::optional(DrmKind::Other);
  if (!format::is_valid_utf8(*bytes)) return DrmKind::Other;
  XmlReader reader(*bytes);
  while (true) {
    auto event = reader.next();
    if (!event) return DrmKind::Other;
    if (event->kind == XmlEventKind::Eof) return std::nullopt;
    if (!event->is_tag() || event->local_name() != "EncryptionMethod") continue;
    AttributeLookup found = find_attribute(*event, "Algorithm", false);
    if (found.outcome != Lookup::Found) return DrmKind::Other;
    auto algorithm = format::xml_unescape(found.raw_value);
    if (!algorithm || (*algorithm != kFontObfuscation && *algorithm != kAdobeFontMangling)) return DrmKind::Other;
  }
}

std::expected<EpubForRewrite, FormatError> open_epub_zip(std::string bytes) {
  auto archive = open_epub_archive(std::move(bytes));
  if (!archive) return std::unexpected(std::move(archive).error());
  return open_epub_zip(std::move(*archive));
}

std::expected<EpubForRewrite, FormatError> open_epub_zip(ZipArchive archive) {
  if (auto drm = detect_epub_drm(archive))
    return std::unexpected(
        epub_error("EPUB", fmt::format("can't write a DRM-protected file ({})", drm_kind_name(*drm))));
  auto path = read_epub_rootfile_path(archive);
  if (!path) return std::unexpected(std::move(path).error());
  auto text = read_epub_xml_entry(archive, *path);
  if (!text) return std::unexpected(std::move(text).error());
  return EpubForRewrite{std::move(archive), std::move(*path), std::move(*text)};
}

// ---- Rewriting an EPUB ----

std::expected<void, FormatError> add_epub_part(EpubEdit& edit, const std::string& path, std::string bytes) {
  if (path == edit.package_path || edit.archive.contains(path))
    return std::unexpected(epub_error("EPUB", fmt::format("{} is already in the EPUB", path)));
  edit.added[path] = std::move(bytes);
  return {};
}

std::expected<std::optional<std::string>, FormatError> read_epub_part(const EpubEdit& edit, std::string_view path) {
  if (path == edit.package_path) return edit.package_text;
  if (auto it = edit.added.find(std::string(path)); it != edit.added.end()) return it->second;
  if (auto it = edit.replaced.find(std::string(path)); it != edit.replaced.end()) return it->second;
  const auto index = edit.archive.find(path);
  if (!index) return std::nullopt;
  auto bytes = edit.archive.read(*index, kEpubEntryCap);
  if (!bytes) {
    if (bytes.error().opening) return std::nullopt;
    return std::unexpected(epub_error("EPUB", bytes.error().message));
  }
  return std::move(*bytes);
}

std::expected<std::string, FormatError> write_epub_edit(const EpubEdit& edit) {
  auto bytes = write_epub_zip(edit.archive, edit.package_path, edit.package_text, edit.added, edit.replaced);
  if (!bytes) return std::unexpected(epub_error("EPUB", bytes.error().message));
  return std::move(*bytes);
}

std::expected<void, FormatError> write_epub_edit_to(const EpubEdit& edit, const ZipSink& put) {
  auto written = write_epub_zip_to(put, edit.archive, edit.package_path, edit.package_text, edit.added, edit.replaced);
  if (!written) return std::unexpected(epub_error("EPUB", written.error().message));
  return {};
}

namespace {

bool cover_name_is_free(const EpubEdit& edit, const std::vector<ManifestItem>& manifest, const std::string& name) {
  const std::string path = resolve_epub_href(edit.package_path, name);
  if (edit.added.contains(path) || edit.archive.contains(path)) return false;
  for (const ManifestItem& item : manifest)
    if (item.href == name) return false;
  return true;
}

// Stores the new cover in the book: over the old image when that has the
// same media type, else as a new part marked as the cover.
std::expected<void, FormatError> store_cover(EpubEdit& edit, const CoverImage& cover) {
  const OpfPackage package = TRY(read_opf_package(edit.package_text));
  if (auto item = opf_cover_item(package); item && item->media_type == cover.media_type) {
    const std::string path(href_without_fragment(resolve_epub_href(edit.package_path, item->href)));
    if (edit.added.contains(path) || edit.archive.contains(path)) {
      if (!edit.archive.contains(path) || path == edit.package_path)
        return std::unexpected(epub_error("EPUB", fmt::format("{} isn't a file to replace", path)));
      edit.replaced[path] = cover.bytes;
      return {};
    }
  }
  const std::string extension(cover_extension_for_media_type(cover.media_type));
  const std::vector<ManifestItem> manifest = manifest_items(package);
  std::string name = "cover." + extension;
  for (int n = 2; !cover_name_is_free(edit, manifest, name); ++n) name = fmt::format("cover-{}.{}", n, extension);
  const std::set<std::string> ids = package_ids_in_use(package);
  std::string id = "cover-image";
  if (ids.contains(id)) id = "quelp-cover";
  for (int n = 2; ids.contains(id); ++n) id = fmt::format("quelp-cover-{}", n);
  TRY_VOID(add_epub_part(edit, resolve_epub_href(edit.package_path, name), cover.bytes));
  edit.package_text = TRY(mark_cover_in_package(package, id, CoverItemToAdd{name, cover.media_type}));
  return {};
}

}  // namespace

std::expected<EpubRewriteResult, FormatError> rewrite_epub_metadata(std::string bytes,
                                                                    const std::vector<EpubTransformRun>& transforms,
                                                                    const format::MetadataChanges& changes,
                                                                    const std::optional<CoverImage>& cover) {
  ZipArchive archive = TRY(open_epub_archive(std::move(bytes)));
  EpubRewritePlan plan = TRY(plan_epub_rewrite(std::move(archive), transforms, changes, cover));
  EpubRewriteResult result{std::move(plan.skipped), std::nullopt};
  if (plan.edit) result.bytes = TRY(write_epub_edit(*plan.edit));
  return result;
}

std::expected<EpubRewritePlan, FormatError> plan_epub_rewrite(ZipArchive archive,
                                                              const std::vector<EpubTransformRun>& transforms,
                                                              const format::MetadataChanges& changes,
                                                              const std::optional<CoverImage>& cover) {
  EpubForRewrite opened = TRY(open_epub_zip(std::move(archive)));
  EpubEdit edit{std::move(opened.opf_path), std::move(opened.opf_text), std::move(opened.archive), {}, {}};
  EpubRewritePlan result;
  bool ran = false;
  for (const EpubTransformRun& run : transforms) {
    const std::optional<UpgradeSkipReason> skip = TRY(run.transform->check(edit));
    if (skip) {
      result.skipped.push_back({std::string(run.transform->name()), *skip});
      continue;
    }
    TRY_VOID(run.transform->run(edit, run.time_millis));
    ran = true;
  }
  if (!ran && metadata_is_empty(changes) && !cover) return result;
  if (cover) TRY_VOID(store_cover(edit, *cover));

  const OpfPackage package = TRY(read_opf_package(edit.package_text));
  format::Metadata target = edition_metadata_from_opf(package);
  apply_metadata_patch(target, changes);
  edit.package_text = TRY(write_package_metadata(package, target, changes));
  result.edit = std::move(edit);
  return result;
}

}  // namespace quelp::core
