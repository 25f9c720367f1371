#include "core/library/read/edition_reader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/audio/mod.h"
#include "core/epub/cover.h"
#include "core/epub/mod.h"
#include "core/epub/opf.h"
#include "core/library/model/model.h"
#include "core/trace.h"
#include "format/utf8.h"

namespace quelp::core {

using format::FormatError;

namespace {

bool is_folder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::expected<EpubDetails, FormatError> read_epub_details(const std::string& path,
                                                         std::optional<EpubCoverFound>* cover) {
  // Non-blocking, so a named pipe in place of a book cannot stall the read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(FormatError::io_errno(path, errno));
  // The status before the bytes are read: a file written since has another.
  std::optional<FileIdentity> identity;
  if (struct stat st; cover != nullptr && ::fstat(fd, &st) == 0) identity = file_identity_of(st);
  auto archive = open_epub_archive(fd);
  if (!archive) return std::unexpected(std::move(archive).error());
  const std::optional<DrmKind> drm = detect_epub_drm(*archive);
  auto opf_path = read_epub_rootfile_path(*archive);
  if (!opf_path) return std::unexpected(std::move(opf_path).error());
  auto text = read_epub_xml_entry(*archive, *opf_path);
  if (!text) return std::unexpected(std::move(text).error());
  auto package = read_opf_package(std::move(*text));
  if (!package) return std::unexpected(std::move(package).error());
  if (identity) *cover = EpubCoverFound{*identity, epub_cover_entry(*package, *opf_path)};
  return EpubDetails{edition_metadata_from_opf(*package), package->version, drm};
}

std::expected<EpubDetails, FormatError> read_epub_traced(const std::string& path,
                                                        std::optional<EpubCoverFound>* cover) {
  return traced_read("reading", path, [&] { return read_epub_details(path, cover); });
}

std::expected<IndexedEdition, FormatError> index_edition_file(const std::string& path, std::string file,
                                                              std::string hash, std::optional<EpubCoverFound>* cover) {
  const std::size_t slash = path.rfind('/');
  const std::string name = format::to_utf8_lossy(slash == std::string::npos ? path : path.substr(slash + 1));
  IndexedEdition edition;
  edition.file = std::move(file);
  edition.hash = std::move(hash);
  const bool audiobook = is_folder(path) || file_kind_of_path(name) == format::EditionKind::Audiobook;
  if (audiobook) {
    auto details = read_audiobook_traced(path);
    if (!details) return std::unexpected(std::move(details).error());
    if (is_folder(path)) {
      auto tracks = read_audiobook_folder(path);
      if (!tracks) return std::unexpected(std::move(tracks).error());
      edition.tracks = std::move(*tracks);
    }
    edition.metadata = std::move(details->metadata);
    edition.duration = details->duration;
    return edition;
  }
  auto details = read_epub_traced(path, cover);
  if (!details) return std::unexpected(std::move(details).error());
  edition.metadata = std::move(details->metadata);
  edition.epub = std::move(details->version);
  edition.drm = details->drm;
  return edition;
}

std::expected<IndexedEdition, FormatError> index_edition_file_traced(const std::string& path, std::string file,
                                                                     std::string hash,
                                                                     std::optional<EpubCoverFound>* cover) {
  return traced_read("indexing", path,
                     [&] { return index_edition_file(path, std::move(file), std::move(hash), cover); });
}

}  // namespace quelp::core
