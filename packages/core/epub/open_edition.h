// Opening an edition's EPUB for reading: the package document and its path,
// the edition's metadata, the spine in reading order, the table of contents
// as a tree, and the archive kept open for reading chapters.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/epub/opf.h"
#include "core/zip.h"
#include "format/format_error.h"
#include "format/metadata.h"

namespace quelp::core {

struct SpineItem {
  std::string path;  // archive path, without fragment
  std::string media_type;
  std::vector<std::string> ids;  // the itemref's idref, then its own id
};

struct TocEntry {
  std::string label;
  std::vector<TocEntry> children;
  std::optional<std::string> href;  // archive path with fragment
};

struct OpenedEpub {
  std::string opf_path;
  OpfPackage package;
  format::Metadata metadata;
  std::vector<SpineItem> spine;
  std::vector<TocEntry> toc;
  ZipArchive archive;
};

// Refuses DRM with "can't open a DRM-protected book ({})".
std::expected<OpenedEpub, format::FormatError> open_epub_for_reading(const std::string& path);

// Never fail: what cannot be read is left out.
std::vector<SpineItem> read_epub_spine(std::string_view opf_path, std::string_view text);
std::vector<TocEntry> read_epub_toc(const ZipArchive& archive, const OpfPackage& package, std::string_view opf_path);

std::optional<ManifestItem> find_ncx_item(const OpfPackage& package);
std::string ncx_path(std::string_view opf_path, const ManifestItem& ncx);
// Errors are of kind "table of contents".
std::expected<std::vector<TocEntry>, format::FormatError> read_ncx_entries(std::string_view text,
                                                                           std::string_view ncx_path);

}  // namespace quelp::core
