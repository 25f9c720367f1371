// Finding the library edition a book file on the Kobo came from: through
// the Calibre device list `metadata.calibre` when the Kobo has one, then by
// the file's folder and name, then by its name alone.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format/id.h"

namespace quelp::core {

// A file name reduced to compare: NFC, a ".kepub.epub" or ".epub" ending
// dropped, only letters and digits kept (case kept).
std::string file_name_match_key(std::string_view name);
// (folder-and-name key, name key) of a path.
std::pair<std::string, std::string> path_match_keys(std::string_view path);

struct CalibreDeviceMetadata {
  std::optional<std::string> folder;             // where metadata.calibre was read
  std::map<std::string, std::string> uuid_by_path;  // lpath key -> uuid
};

// Reads `metadata.calibre` in the folder; never fails.
CalibreDeviceMetadata read_calibre_device_metadata(const std::string &folder);
// The uuid for a ContentID or a path on the Kobo.
std::optional<std::string> calibre_uuid_of_path(const CalibreDeviceMetadata &metadata, std::string_view text);

struct Edition;
class KoboLibraryBooks;

// The value of an edition's `calibre` identifier: its latest metadata
// edit's identifiers, else what its import recorded.
std::optional<std::string> edition_calibre_id(const Edition &edition);

struct KoboIndexedEdition {
  format::EditionId edition;
  std::string folder;  // the book folder, as the library walk gave it
  friend bool operator==(const KoboIndexedEdition &, const KoboIndexedEdition &) = default;
};

struct KoboLibraryIndex {
  std::vector<KoboIndexedEdition> entries;
  std::map<std::string, std::size_t> by_folder_and_name;
  std::map<std::string, std::size_t> by_name;
  std::map<std::string, std::size_t> by_calibre_id;
  CalibreDeviceMetadata calibre;
  // The reading of the library it was built from, which the later steps of
  // the sync read from too; none when it was built on its own.
  KoboLibraryBooks *books = nullptr;
};

// The library's editions that have a file, book folder by book folder in
// the walk's order; a folder whose logs can't be read is left out.
KoboLibraryIndex build_kobo_library_index(const std::string &library_root, const format::DeviceId &kobo);
KoboLibraryIndex build_kobo_library_index(KoboLibraryBooks &books);

std::optional<KoboIndexedEdition> find_indexed_edition(const KoboLibraryIndex &index, std::string_view kobo_path);

}  // namespace quelp::core
