// Positions that other reading apps store as EPUB canonical fragment
// identifiers, turned into locators: a reading position kept by an
// audiobook server, a highlight kept by another reader. Only the subset
// those apps write is read: one spine step with an optional id assertion,
// then an element path with an optional character offset. The identifier
// itself is never kept; a text that is not understood gives no locator,
// never an error.
//
// Also here: reading one resource of an opened EPUB by href, with its media
// type.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/epub/open_edition.h"
#include "format/format_error.h"
#include "format/locator.h"

namespace quelp::core {

// A path inside one document: element steps counted from the document
// itself (whose root element is its step 2), and a character offset.
struct CfiContentPath {
  std::vector<std::uint64_t> steps;
  std::uint64_t offset = 0;
  friend bool operator==(const CfiContentPath&, const CfiContentPath&) = default;
};

struct EpubCfi {
  std::uint64_t spine_step = 0;          // even, at least 2
  std::optional<std::string> assertion;  // the spine item's id, when given
  CfiContentPath content;
  friend bool operator==(const EpubCfi&, const EpubCfi&) = default;
};

// "epubcfi(/6/4[chap01ref]!/4/2/1:5)" and its range form, whose end is
// ignored. None for anything outside the subset, and for a number that does
// not fit 64 bits.
std::optional<EpubCfi> parse_epub_cfi(std::string_view text);

// "/4/2[intro]/1:5": steps as written (their assertions ignored) and the
// offset after the last ':' (0 without one).
std::optional<CfiContentPath> parse_cfi_content_path(std::string_view text);

// How far into the document's body text the path points, as a fraction of
// the body's characters counted the way chapter text counts them (runs of
// white space once, none at the start). None when the document is not
// well-formed XML or the path names no element or text in it.
std::optional<double> walk_xhtml_cfi_path(std::string_view xhtml, const CfiContentPath& path);

// The locator a CFI names in the book: the spine item's href in locator
// form, the progression inside it and the total progression. None when
// anything fails.
std::optional<format::Locator> locator_from_epub_cfi(const OpenedEpub& epub, std::string_view cfi);

// Where the locator's href and progression fall in the whole book, by the
// book's positions: the chapter's span of total progression, and the
// progression (clamped to 0..1) across it. None for an href that no
// position has.
std::optional<double> total_progression_at(const OpenedEpub& epub, const format::Locator& locator);

struct EpubResource {
  std::string bytes;
  std::string media_type;
  friend bool operator==(const EpubResource&, const EpubResource&) = default;
};

// The entry an href names (leading "/" and fragment dropped, escapes
// decoded), at most 128 MiB, with the media type that the manifest gives
// it, else the one its extension suggests. A missing entry is "invalid
// resource: {path}".
std::expected<EpubResource, format::FormatError> read_epub_resource(const OpenedEpub& epub, std::string_view href);

// The media type a file name's extension suggests; application/octet-stream
// for any other.
std::string_view media_type_of_extension(std::string_view path);

}  // namespace quelp::core
