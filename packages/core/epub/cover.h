// Finding an EPUB's cover through its package document, and reading the
// cover image's bytes as they are stored in the archive.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "format/format_error.h"

namespace quelp::core {

struct OpfPackage;

// The manifest href of the cover image, as written: the first image item
// (media type "image/...") marked "cover-image", else the image item whose id
// a `meta name="cover"` names, else the first image item whose id holds
// "cover" in any case.
std::optional<std::string> opf_cover_href(const OpfPackage& package);

// The cover item's href and its media-type attribute ("" when it has none).
struct OpfCoverItem {
  std::string href;
  std::string media_type;
};
std::optional<OpfCoverItem> opf_cover_item(const OpfPackage& package);

// The extension of an archive entry's file name, ASCII-lower-cased, when it
// is 1 to 5 ASCII letters or digits; "jpg" otherwise.
std::string epub_cover_extension(std::string_view entry_name);

struct EpubCover {
  std::string bytes;
  std::string extension;
};

// The cover of the EPUB file at `path`: none when the package names no cover,
// the archive has no such entry or it is empty. Errors are those of opening
// the archive and reading its package document and the cover entry (at most
// 128 MiB).
std::expected<std::optional<EpubCover>, format::FormatError> read_epub_cover(const std::string& path);

// The archive entry of the cover that `package`, read from `opf_path`, names:
// the one read_epub_cover reads when the archive holds it. None when the
// package names no cover.
std::optional<std::string> epub_cover_entry(const OpfPackage& package, std::string_view opf_path);

// read_epub_cover for the open EPUB file `fd` (which it takes over) whose
// package is known to name the cover `entry` (none: no cover), without
// reading the package again. Errors are those of opening the archive and
// reading the entry.
std::expected<std::optional<EpubCover>, format::FormatError> read_epub_cover_at(int fd,
                                                                              const std::optional<std::string>& entry);

// The cover item of the EPUB file at `path`'s package document, with the
// errors of opening the archive and reading the package.
std::expected<std::optional<OpfCoverItem>, format::FormatError> read_epub_cover_item(const std::string& path);

}  // namespace quelp::core
