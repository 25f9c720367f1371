// The library seen in the Kobo's terms for its shelves: which library books
// are on the Kobo under which ContentIDs, and which collections each belongs
// to, matched by the Calibre device list, by the folder that holds a Kobo
// file (for a library kept on the Kobo itself) and by file-name keys.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/library/model/model.h"
#include "format/id.h"

namespace quelp::core {

class KoboLibraryBooks;

struct BookOnKobo {
  std::string folder;                 // relative to the library root
  std::vector<std::string> contents;  // matching ContentIDs, in row order
  std::set<std::string> collections;  // keys of its current collections
  friend bool operator==(const BookOnKobo &, const BookOnKobo &) = default;
};

struct LibraryCollections {
  std::vector<BookOnKobo> books;             // in the walk's order
  std::map<std::string, std::string> names;  // collection key -> name
  friend bool operator==(const LibraryCollections &, const LibraryCollections &) = default;
};

// For each edition with a file, in EditionId order: its two path keys, then
// "calibre:{id}" when it has a Calibre identifier.
std::vector<std::string> edition_match_keys(const Book &book);
std::vector<std::string> edition_match_keys(const std::map<EditionId, Edition> &editions);

// Never fails: a book whose logs can't be read is left out.
LibraryCollections read_library_for_collections(const std::string &library_root, const format::DeviceId &kobo,
                                                const std::vector<std::string> &content_ids);
// The same from the reading given, which names the library and the Kobo.
LibraryCollections read_library_for_collections(KoboLibraryBooks &books, const std::vector<std::string> &content_ids);

}  // namespace quelp::core
