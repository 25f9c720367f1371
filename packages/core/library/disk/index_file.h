// The library index, .quelp/cache/library.json: what was last read out of
// every edition's file (name, hash, metadata, EPUB version and DRM kind,
// audiobook duration and tracks), so a library opens without reading them
// all again. This module holds the records, their JSON form byte for byte,
// and the strict reader of the file.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/audio/track.h"
#include "core/epub/drm_kind.h"
#include "format/format_error.h"
#include "format/id.h"
#include "format/metadata.h"

namespace quelp::format {
class JsonWriter;
}

namespace quelp::core {

struct IndexedEdition {
  std::string file;  // the edition's file (or folder of tracks) in the book folder
  std::string hash;  // SHA-256 of it, lower-case hex
  format::Metadata metadata;
  std::optional<DrmKind> drm;
  std::string epub;  // the package document's version; empty for an audiobook
  std::optional<std::uint64_t> duration;  // an audiobook's, in milliseconds
  std::vector<IndexedTrack> tracks;       // a folder audiobook's, in track order
  friend bool operator==(const IndexedEdition&, const IndexedEdition&) = default;
};

struct IndexedBook {
  std::string path;  // the book folder relative to the library root
  std::map<format::EditionId, IndexedEdition> editions;
  friend bool operator==(const IndexedBook&, const IndexedBook&) = default;
};

struct Index {
  // 1 for every index this program builds; 0 in memory before the first;
  // 2 or more marks a file of a newer program.
  std::uint32_t version = 0;
  std::map<format::BookId, IndexedBook> books;
  friend bool operator==(const Index&, const Index&) = default;
};

// The whole file: absent when it is missing or does not parse as an index;
// an I/O error for any other failure to read it.
std::expected<std::optional<Index>, format::FormatError> read_index_file(const std::string& path);
std::expected<std::optional<Index>, format::FormatError> read_index_file_traced(const std::string& path);
// The parse alone: absent unless the text is exactly one valid index.
// The layout the writer gives is read directly; any other text goes to the
// general reading, which decides alone what is accepted.
std::optional<Index> parse_index_text(std::string_view text);
// The direct reading alone: absent for any text not in the writer's layout
// (and for some that are, such as a map's key given twice). What it reads,
// the general reading reads the same.
std::optional<Index> parse_index_layout(std::string_view text);
// The general reading alone: a JSON tree, checked for record keys given
// twice, then decoded.
std::optional<Index> parse_index_json(std::string_view text);

// Writers for a pretty-printed JSON writer (two spaces per level):
// one IndexedBook as the value after a key, and the "version" entry.
void serialize_indexed_book(format::JsonWriter& writer, const IndexedBook& book);
void write_index_version_entry(format::JsonWriter& writer, std::uint32_t version);
// Pieces of the same form, for other records that hold them.
void serialize_indexed_edition(format::JsonWriter& writer, const IndexedEdition& edition);
void serialize_metadata(format::JsonWriter& writer, const format::Metadata& metadata);
// The whole file's text: {"version", "books"} and the final newline.
std::string index_file_text(const Index& index);
// The same text handed to `put` in pieces, in order, so that it can be
// written without being held whole.
void index_file_pieces(const Index& index, const std::function<void(std::string_view)>& put);

}  // namespace quelp::core
