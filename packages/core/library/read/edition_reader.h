// Reading an edition's file for the library index: an EPUB's package
// metadata, version and DRM kind (a book with DRM is read, not refused), or
// an audiobook's metadata, duration and tracks.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/epub/drm_kind.h"
#include "core/library/disk/index_file.h"
#include "core/library/model/model.h"
#include "format/format_error.h"
#include "format/metadata.h"

namespace quelp::core {

struct EpubDetails {
  format::Metadata metadata;
  std::string version;  // the package document's version text
  std::optional<DrmKind> drm;
};

// With `cover`, also where the package put the cover (EpubCoverFound), when
// the file's status could be read.
std::expected<EpubDetails, format::FormatError> read_epub_details(const std::string& path,
                                                                  std::optional<EpubCoverFound>* cover = nullptr);
// The same as a traced read with the verb "reading".
std::expected<EpubDetails, format::FormatError> read_epub_traced(const std::string& path,
                                                                 std::optional<EpubCoverFound>* cover = nullptr);

// The index entry of the file or folder at `path`; `file` and `hash` are the
// caller's and are moved into the entry unchanged. With `cover`, an EPUB's
// cover as read_epub_details finds it.
std::expected<IndexedEdition, format::FormatError> index_edition_file(const std::string& path, std::string file,
                                                                      std::string hash,
                                                                      std::optional<EpubCoverFound>* cover = nullptr);
// The same as a traced read with the verb "indexing".
std::expected<IndexedEdition, format::FormatError> index_edition_file_traced(
    const std::string& path, std::string file, std::string hash, std::optional<EpubCoverFound>* cover = nullptr);

}  // namespace quelp::core
