// Writing a library edition's highlights, notes and bookmarks into Nickel's
// Bookmark table for one book on the Kobo: new annotations become rows,
// rows written by an earlier sync follow later changes and go with deleted
// annotations, and every row made on the Kobo itself is left alone.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "core/kobo/addon_records.h"
#include "core/kobo/kobo_placing.h"
#include "core/library/model/model.h"
#include "core/sqlite.h"
#include "format/format_error.h"

namespace quelp::core {

struct BookmarkWriteCounts {
  std::uint64_t added = 0;
  std::uint64_t updated = 0;
  std::uint64_t deleted = 0;
  std::uint64_t unplaced = 0;
  friend bool operator==(const BookmarkWriteCounts &, const BookmarkWriteCounts &) = default;
};

// A value of one column: NULL, an integer, a real or a text.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string>;
// A Bookmark row to write, column name -> value, the names in byte order.
using KoboBookmarkRow = std::map<std::string, SqlValue>;

// For a bookmark (dog-ear) "{chapter path}#{span}"; otherwise
// "span#{span}" with every "." escaped by a backslash.
std::string bookmark_container_path(bool dogear, const KoboPosition &position, std::string_view span);

// The row of an annotation placed at `position`, in the volume `volume`
// for the user `user`.
KoboBookmarkRow kobo_bookmark_row(format::AnnotationId id, const Annotation &annotation,
                                  const KoboPosition &position, std::string_view volume, std::string_view user);

// For the book file at `book_path` on the Kobo, which belongs to `edition`.
// `given` is replaced by the highlights given afterwards; on an error it is
// left as it was.
std::expected<BookmarkWriteCounts, format::FormatError> write_highlights_to_kobo(
    const SqliteDb &db, const std::string &kobo_root, std::string_view book_path, const format::EditionId &edition,
    const Book &book, GivenHighlights &given);

}  // namespace quelp::core
