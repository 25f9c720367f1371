// The EPUB container: opening the ZIP archive, reading entries under size
// caps, decoding XML parts whatever their Unicode form, finding the package
// document through META-INF/container.xml, resolving hrefs between parts,
// the attribute lookups the EPUB readers share, and the DRM test with its
// refusals. Every failure is the invalid-value FormatError of a kind text:
// "EPUB" for the archive, its entries, text decoding and DRM.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/epub/drm_kind.h"
#include "core/cover_image.h"
#include "core/zip.h"
#include "format/format_error.h"
#include "format/records.h"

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

// An EPUB opened for rewriting, held in memory or read from its file.
struct EpubForRewrite {
  ZipArchive archive;
  std::string opf_path;
  std::string opf_text;
};
// Refuses DRM with "can't write a DRM-protected file ({})".
std::expected<EpubForRewrite, format::FormatError> open_epub_zip(std::string bytes);
std::expected<EpubForRewrite, format::FormatError> open_epub_zip(ZipArchive archive);

// ---- Rewriting an EPUB ----

// An EPUB being rewritten: the book as read, its current package text, and
// the parts that are added or whose bytes are substituted.
struct EpubEdit {
  std::string package_path;
  std::string package_text;
  ZipArchive archive;
  std::map<std::string, std::string> added;     // written after the archive's entries
  std::map<std::string, std::string> replaced;  // archive entries with new bytes
};

// Puts new bytes under `path`; "{path} is already in the EPUB" when the
// archive holds that entry or it is the package document.
std::expected<void, format::FormatError> add_epub_part(EpubEdit& edit, const std::string& path, std::string bytes);
// The part's current bytes: the package text, else an added part, else a
// replaced one, else the archive's entry read whole (128 MiB at most); none
// when there is no such entry or it cannot be opened.
std::expected<std::optional<std::string>, format::FormatError> read_epub_part(const EpubEdit& edit,
                                                                              std::string_view path);

// Why the epub3 transform does not apply to a book; the order is the one
// the library records them in.
enum class UpgradeSkipReason : std::uint8_t { AlreadyEpub3, NoTableOfContents, FixedLayout };

// A change of form of an edition's file, run while the file is rewritten.
class EpubTransform {
 public:
  virtual ~EpubTransform() = default;
  virtual std::string_view name() const = 0;
  // Reads only: none when the transform applies, else why not.
  virtual std::expected<std::optional<UpgradeSkipReason>, format::FormatError> check(const EpubEdit& edit) const = 0;
  // Called after `check` said the transform applies.
  virtual std::expected<void, format::FormatError> run(EpubEdit& edit, std::uint64_t time_millis) const = 0;
};

struct EpubTransformRun {
  std::shared_ptr<const EpubTransform> transform;
  std::uint64_t time_millis = 0;  // the time its run writes into the book
};

struct SkippedTransform {
  std::string name;
  UpgradeSkipReason reason;
  friend bool operator==(const SkippedTransform&, const SkippedTransform&) = default;
};

struct EpubRewriteResult {
  std::vector<SkippedTransform> skipped;  // in the order of the runs given
  std::optional<std::string> bytes;       // none when nothing had to be written
};

// Brings the book's bytes in line: runs the transforms that apply, stores
// the new cover in the book, rewrites the changed metadata and writes the
// archive anew. Nothing is written anywhere; on failure there is no result.
std::expected<EpubRewriteResult, format::FormatError> rewrite_epub_metadata(
    std::string bytes, const std::vector<EpubTransformRun>& transforms, const format::MetadataChanges& changes,
    const std::optional<CoverImage>& cover);

// The same up to the writing, over an archive that may read its file as it
// goes: the edit whose layout gives the new book's bytes, none when nothing
// has to be written. Only the parts that change are held.
struct EpubRewritePlan {
  std::vector<SkippedTransform> skipped;  // in the order of the runs given
  std::optional<EpubEdit> edit;
};
std::expected<EpubRewritePlan, format::FormatError> plan_epub_rewrite(
    ZipArchive archive, const std::vector<EpubTransformRun>& transforms, const format::MetadataChanges& changes,
    const std::optional<CoverImage>& cover);

// The archive laid out anew from the edit (see `write_epub_zip`), with the
// ZIP writer's failures as kind "EPUB".
std::expected<std::string, format::FormatError> write_epub_edit(const EpubEdit& edit);
// The same bytes given to `put` piece by piece as they are made, the
// unchanged entries copied from the archive's file a piece at a time.
std::expected<void, format::FormatError> write_epub_edit_to(const EpubEdit& edit, const ZipSink& put);

}  // namespace quelp::core
