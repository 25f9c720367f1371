// Reading a Calibre library: its database metadata.db, opened read-only and
// read table by table from the base tables (Calibre's views and triggers
// call SQL functions of its own that plain SQLite lacks), and the paths of
// its book files. Nothing here writes to the Calibre folder.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"
#include "format/format_error.h"

namespace quelp::core {

// An open Calibre database and the path of its metadata.db, for messages.
struct CalibreDb {
  SqliteDb db;
  std::string path;
};

// "invalid Calibre library: {path}: {SQLite's message}"
format::FormatError calibre_db_error(std::string_view path, const SqliteError& error);

// Opens "file:{escaped path}?{query}" read-only and checks it with
// "SELECT count(*) FROM books". The path must be absolute.
SqliteResult<CalibreDb> open_calibre_db(const std::string& absolute_db_path,
                                        std::string_view query);

// The library in a folder: its metadata.db must be a regular file (links
// followed), else "invalid Calibre library: {folder}"; opened with
// "mode=ro", else (a WAL database on a read-only medium, a lock SQLite can't
// take) with "immutable=1"; the second failure is calibre_db_error with the
// database path as the folder was given.
std::expected<CalibreDb, format::FormatError> open_calibre_library(const std::string& folder);

enum class CalibreColumnKind : std::uint8_t {
  Bool,
  Datetime,
  Number,
  Rating,
  Text,
  Enumeration,
  Comments,
  Other
};

// A custom column: what Calibre's custom_columns table says of it.
struct CalibreCustomColumn {
  std::int64_t id = 0;
  std::string label;  // shown as "#{label}"
  std::string name;
  CalibreColumnKind kind = CalibreColumnKind::Other;
  bool normalized = false;  // values in a table of their own, linked to books
  friend bool operator==(const CalibreCustomColumn&, const CalibreCustomColumn&) = default;
};

CalibreColumnKind calibre_column_kind(std::string_view datatype);
// Columns whose kind is neither rating nor other: those an option can name.
bool calibre_column_usable(const CalibreCustomColumn& column);

// The columns in id order, those marked for deletion left out.
std::expected<std::vector<CalibreCustomColumn>, format::FormatError> read_calibre_custom_columns(
    const CalibreDb& db);

// A value of a custom column as it is stored: a number or a text.
struct CalibreValue {
  SqliteType type = SqliteType::Null;
  std::int64_t integer = 0;
  double real = 0;
  std::string text;
  friend bool operator==(const CalibreValue&, const CalibreValue&) = default;
};

struct CalibreAuthor {
  std::string name;
  std::string sort;  // Calibre's file-as form
  friend bool operator==(const CalibreAuthor&, const CalibreAuthor&) = default;
};

struct CalibreFormat {
  std::string format;  // as Calibre names it: "EPUB", "MOBI"
  std::string name;    // the file's name in the book's folder, without extension
  friend bool operator==(const CalibreFormat&, const CalibreFormat&) = default;
};

struct CalibreIdentifier {
  std::string type;
  std::string value;
  friend bool operator==(const CalibreIdentifier&, const CalibreIdentifier&) = default;
};

struct CalibreBook {
  std::int64_t id = 0;
  std::optional<std::string> uuid;
  std::string title;
  std::optional<std::string> title_sort;
  std::string path;  // the book's folder, relative to the library's
  bool has_cover = false;
  std::optional<std::string> pubdate;  // as stored
  std::vector<CalibreAuthor> authors;  // in the order they were linked
  std::optional<std::string> series;
  double series_index = 1;
  std::optional<std::string> publisher;
  std::vector<std::string> languages;  // language codes as stored ("eng")
  std::vector<CalibreIdentifier> identifiers;
  std::optional<std::string> comments;  // HTML
  std::vector<std::string> tags;        // in byte order
  std::optional<std::int64_t> rating;   // 0..10, two per star
  std::vector<CalibreFormat> formats;   // in byte order of their names
  std::map<std::int64_t, CalibreValue> custom;  // custom column id → its first value
};

// Every book in id order, with the values of the given custom columns of
// usable kinds; one query per table or column, joined here.
std::expected<std::vector<CalibreBook>, format::FormatError> read_calibre_books(
    const CalibreDb& db, const std::vector<CalibreCustomColumn>& columns);

// Highlights and bookmarks kept for EPUBs in the annotations table.
struct CalibreAnnotationCounts {
  std::uint64_t highlights = 0;
  std::uint64_t bookmarks = 0;
};
// Per book id; empty without an annotations table.
std::expected<std::map<std::int64_t, CalibreAnnotationCounts>, format::FormatError>
read_calibre_annotation_counts(const CalibreDb& db);

struct CalibreHighlight {
  std::string annot_id;
  std::string text;                   // what was highlighted
  std::optional<std::string> note;    // empty notes: none
  std::string colour;                 // style.which: "yellow", "red", ...
  std::optional<std::int64_t> at_ms;  // when it was made
  std::optional<std::string> spine_name;
  std::optional<std::int64_t> spine_index;
  std::optional<std::string> start_cfi;
  friend bool operator==(const CalibreHighlight&, const CalibreHighlight&) = default;
};
// The EPUB highlights of one book that weren't removed, one per annot_id
// (its first row), in row order; empty without an annotations table.
std::expected<std::vector<CalibreHighlight>, format::FormatError> read_calibre_highlights(
    const CalibreDb& db, std::int64_t book);

// The columns that the Kobo Utilities plugin was told to use, as it stores
// them ("#percent_read").
struct KoboUtilitiesColumns {
  std::optional<std::string> percent_read;
  std::optional<std::string> last_read;
  std::optional<std::string> location;
  std::optional<std::string> time_spent;
  friend bool operator==(const KoboUtilitiesColumns&, const KoboUtilitiesColumns&) = default;
};
// Nothing without a preferences table, without the plugin's row, or when
// its value doesn't read as a JSON object; an error when a query fails.
std::expected<std::optional<KoboUtilitiesColumns>, format::FormatError>
read_kobo_utilities_settings(const CalibreDb& db);
// The choice in the settings' JSON text (see read_kobo_utilities_settings).
std::optional<KoboUtilitiesColumns> parse_kobo_utilities_settings(std::string_view json);

// The formats whose files can come into a library (EPUB and audio), in order.
std::vector<CalibreFormat> calibre_importable_files(const std::vector<CalibreFormat>& formats);

// Where a book's file or cover lies: "{folder}/{books.path}/{name}".
struct CalibreFilePath {
  enum class State : std::uint8_t { Present, Missing, Outside };
  State state = State::Missing;
  std::string path;  // folder joined with the book's path and the name
};
// Both parts relative, without NUL and without empty, "." or ".." parts (a
// file name has no "/" at all); the file must resolve inside the folder's
// real path (links followed). A format's file is "{name}.{format in lower
// case}"; the cover is "cover.jpg".
CalibreFilePath calibre_book_file(const std::string& folder, const CalibreBook& book,
                                  const CalibreFormat& format);
CalibreFilePath calibre_cover_file(const std::string& folder, const CalibreBook& book);

// ---- values

// A datetime as Calibre stores it ("2024-03-01 09:30:00.123+00:00", UTC) in
// Unix milliseconds; none when empty, unreadable or Calibre's undefined date
// (year 101).
std::optional<std::int64_t> calibre_datetime_ms(std::string_view text);

// A rating of 1..10 as whole stars, rounded up; odd ones are marked rounded.
struct CalibreStars {
  int stars = 0;
  bool rounded = false;
};
// None for 0 (no rating) and for values outside 0..10.
std::optional<CalibreStars> calibre_stars(std::int64_t rating);

// The words of a text in lower case (split at white space, hyphens and
// underscores) joined with single spaces: "To-Read" gives "to read".
std::string lowercase_words_key(std::string_view text);

// Whether the column's lower-cased label, or else its lower-cased name,
// holds one of the words.
bool calibre_column_mentions_any(const std::vector<std::string_view>& words,
                                 const CalibreCustomColumn& column);

}  // namespace quelp::core
