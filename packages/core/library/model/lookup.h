// Finding books and the facts about them that commands, importers and file
// writers ask for: a book by identifier through merges, an edition's
// effective metadata, the primary edition, the facts a book's summary is
// built from, and whether an edition's file is here. Nothing here changes
// the model.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/library/model/model.h"
#include "format/metadata.h"

namespace quelp::core {

// The book an identifier stands for after merges, or Invalid "book" with the
// identifier as asked ("invalid book: {id}").
std::expected<const Book *, format::FormatError> book_by_id(const LibraryModel &model, BookId id);
std::expected<Book *, format::FormatError> book_by_id(LibraryModel &model, BookId id);

// What the edition's file will say once its pending edits are written: the
// index's record of the file (an empty record for an edition without a
// file) with the pending changes applied. None for an unknown book or
// edition, and for an edition whose file the index does not hold yet. It
// carries no cover (see edition_pending_cover).
std::optional<format::Metadata> edition_view(const LibraryModel &model, BookId book, EditionId edition);
// The title of edition_view's record, made without copying the record.
std::optional<std::string> edition_view_title(const LibraryModel &model, BookId book, EditionId edition);

// The cover named by the edition's pending changes, when they set one.
std::optional<std::string> edition_pending_cover(const Edition &edition);

// In order, the cover of each metadata update of the edition that is not in
// `applied` and that sets a cover.
std::vector<std::string> pending_edit_covers(const Edition &edition, const std::set<format::EventRef> &applied);

// The keys of an ordered map, in key order.
template <class Map>
std::vector<typename Map::key_type> collect_map_keys(const Map &map) {
  std::vector<typename Map::key_type> keys;
  keys.reserve(map.size());
  for (const auto &entry : map) keys.push_back(entry.first);
  return keys;
}

// What a book's summary (for listing, sorting and resolving books) is built
// from.
struct BookViewSource {
  std::optional<std::size_t> main_edition;  // the primary edition's position in `editions`
  std::vector<format::Metadata> editions;   // one view per edition, in identifier order
  std::optional<TimeMs> last_read;  // the latest reading activity
  std::optional<TimeMs> added;      // the earliest edition added
  std::string id_text;              // the identifier as asked, in lower case
  // Per edition: the stored kind without a file, else the kind its file
  // names (Other when it names none).
  std::vector<EditionKind> kinds;
  std::vector<std::string> collections;  // keys of the current memberships
  std::optional<format::Rating> rating;
  bool annotated = false;  // has a highlight
  std::optional<format::ReadingStatus> status;
  friend bool operator==(const BookViewSource &, const BookViewSource &) = default;
};

// None for a book that is not found.
std::optional<BookViewSource> book_view_source(const LibraryModel &model, BookId id);

// Whether the edition's file is on this machine: a regular file, or for a
// path ending in "/" a folder with at least one visible MP3 file and no MP3
// evicted to iCloud. Names are matched to their spelling on disk.
bool edition_file_present(std::string_view book_folder, std::string_view edition_file);
// The same for the edition file's path as resolve_path_spelling gave it
// (`resolved`), for a caller that needs that path as well.
bool edition_file_present_at(const std::string &resolved, std::string_view edition_file);

// Whether the edition's EPUB text can be read here: an ebook file that the
// index records without DRM and that is present.
bool edition_epub_readable(const LibraryModel &model, BookId book, EditionId edition);

}  // namespace quelp::core
