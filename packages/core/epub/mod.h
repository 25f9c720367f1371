// The EPUB container: opening the ZIP archive, reading entries under size
// caps, decoding XML parts whatever their Unicode form, finding the package
// document through META-INF/container.xml, resolving hrefs between parts,
// the attribute lookups the EPUB readers share, and the DRM test with its
// refusals. Every failure is the invalid-value FormatError of a kind text:
// "EPUB" for the archive, its entries, text decoding and DRM.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/epub/drm_kind.h"
#include "core/zip.h"
#include "format/format_error.h"

namespace quelp::format {
struct XmlEvent;
}

namespace quelp::core {

// Caps for reading entries whole: XML parts, and everything else.
inline constexpr std::uint64_t kEpubXmlCap = 16 * 1024 * 1024;
inline constexpr std::uint64_t kEpubEntryCap = 128 * 1024 * 1024;

// "invalid {kind}: {message}"
format::FormatError epub_error(std::string_view kind, std::string_view message);

// Opens the archive over an open file (taking ownership of `fd`) or over the
// book's bytes; a ZIP error is kind "EPUB" with the ZIP reader's text.
std::expected<ZipArchive, format::FormatError> open_epub_archive(int fd);
std::expected<ZipArchive, format::FormatError> open_epub_archive(std::string bytes);

// The whole entry, at most `cap` bytes ("an entry is larger than {} bytes");
// "missing {}" when no entry has exactly that name or it cannot be opened.
std::expected<std::string, format::FormatError> read_epub_entry_capped(const ZipArchive& archive,
                                                                       std::string_view name,
                                                                       std::uint64_t cap);

// The text of an XML part: UTF-16 by its byte-order mark (its declaration
// then names UTF-8), UTF-8 without its byte-order mark, else UTF-8 as it is.
std::expected<std::string, format::FormatError> decode_xml_text(std::string bytes);

// An XML part read under the 16 MiB cap and decoded.
std::expected<std::string, format::FormatError> read_epub_xml_entry(const ZipArchive& archive,
                                                                    std::string_view name);

// The package document's archive path, as the container's first rootfile
// with a full-path gives it.
std::expected<std::string, format::FormatError> read_epub_rootfile_path(const ZipArchive& archive);
std::optional<std::string> parse_container_rootfile(std::string_view container);

// An href found in the part at `base`, as an archive path (fragment kept).
std::string resolve_epub_href(std::string_view base, std::string_view href);
// The text before the first '#'.
std::string_view href_without_fragment(std::string_view href);

// The unescaped value of the attribute with exactly this qualified name;
// none when absent or when its value does not unescape. A malformed
// attribute ends the search (none), or with `skip_malformed` is passed over.
std::optional<std::string> xml_attribute_value(const format::XmlEvent& tag, std::string_view name,
                                               bool skip_malformed = false);
// The same, but a malformed attribute list or an undefined entity in the
// value is an error of kind "OPF".
std::expected<std::optional<std::string>, format::FormatError> start_attribute_value(
    const format::XmlEvent& tag, std::string_view name);
// Table-of-contents labels: text as written, CDATA escaped, references as
// "&name;"; then unescaped (kept as collected when that fails) and its runs
// of white space made single spaces, none at the ends.
void append_label_text(const format::XmlEvent& event, std::string& buffer);
std::string normalize_label_text(std::string_view collected);
// The raw value of the first attribute whose local name is "id".
std::optional<std::string> xml_element_id(const format::XmlEvent& tag);

// The DRM a book carries, from its marker entries; never fails.
std::optional<DrmKind> detect_epub_drm(const ZipArchive& archive);

// An EPUB held in memory, opened for rewriting.
struct EpubForRewrite {
  ZipArchive archive;
  std::string opf_path;
  std::string opf_text;
};
// Refuses DRM with "can't write a DRM-protected file ({})".
std::expected<EpubForRewrite, format::FormatError> open_epub_zip(std::string bytes);

}  // namespace quelp::core
