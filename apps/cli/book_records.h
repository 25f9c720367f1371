// The JSON records about books that commands print: the book row of `books`
// and `search`, the details of `show`, the short reference of `delete` and
// `remove`, the records of `add`, and the generic JSON values of creators,
// series, places, genres and identifiers that the metadata object and the
// change reports are built from.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/grammar/cli_error.h"
#include "format/json.h"
#include "format/json_repeats.h"
#include "format/records.h"
#include "format/values.h"

namespace quelp::core {
struct BookView;
struct LibraryModel;
}  // namespace quelp::core

namespace quelp::cli {

class RecordWriter;

// One book as `books` and `search` list it.
struct BookRow {
  std::string id;
  std::string title;
  std::optional<std::string> subtitle;
  std::vector<std::string> authors;
  std::optional<format::Series> series;  // the main series, its position when it has one
  std::optional<format::ReadingStatus> status;
  std::optional<format::Rating> rating;  // whole stars
  std::vector<std::string> genres;
  std::vector<std::string> locations;
  std::vector<std::string> languages;
  std::vector<std::string> collections;
  std::optional<std::string> added;      // UTC calendar day, "1970-01-01"
  std::optional<std::string> last_read;  // the same
  std::string path;  // the book's folder in the library; empty when the book is gone
  friend bool operator==(const BookRow&, const BookRow&) = default;
};

// The row of a book's summary. The folder is the library's record of the
// book with the view's identifier, merges followed; a book that is no longer
// there gives the empty text. Collections are shown by the names the
// library shows them under (`collection_names`: key to name, as
// collections_with_books gives them; the overload without it works them out).
BookRow make_book_row(const core::LibraryModel& library, const core::BookView& view);
BookRow make_book_row(const core::LibraryModel& library, const core::BookView& view,
                      const std::map<std::string, std::string>& collection_names);

// One row as an object, keys in declared order: absent subtitle, series,
// status, rating and dates left out; a series without a position has only
// its name.
void write_book_row(RecordWriter& writer, const BookRow& row);
// `books --json`: an array of rows in the order given, [] for none.
std::string book_rows_json(const std::vector<BookRow>& rows);

// A short reference to a book.
struct BookRef {
  std::string id;
  std::string title;
  std::string path;  // as in BookRow
  friend bool operator==(const BookRef&, const BookRef&) = default;
};

void write_book_ref(RecordWriter& writer, const BookRef& ref);

// One edition in the details of a book.
struct EditionEntry {
  std::string id;
  std::string folder;
  format::EditionKind kind = format::EditionKind::Ebook;
  std::optional<std::string> file;  // none for print
  friend bool operator==(const EditionEntry&, const EditionEntry&) = default;
};

// `show --json`: the row's keys, then the reading progress (left out when
// none), the number of highlights, the publishers and the editions.
struct BookDetails {
  BookRow row;
  std::optional<double> progress;
  std::uint64_t highlights = 0;
  std::vector<std::string> publishers;
  std::vector<EditionEntry> editions;
  friend bool operator==(const BookDetails&, const BookDetails&) = default;
};

// Fails, printing nothing, when an edition is of the kind Other.
std::expected<std::string, CliError> book_details_json(const BookDetails& details);

// `search --json`: the matching books and the matching names of each list.
struct SearchResults {
  std::vector<BookRow> books;
  std::vector<std::string> authors;
  std::vector<std::string> series;
  std::vector<std::string> collections;
  std::vector<std::string> genres;
  std::vector<std::string> locations;
};

std::string search_results_json(const SearchResults& results);

// `delete --json`: the books deleted or, on a dry run, to be deleted.
struct DeletedBooks {
  std::vector<BookRef> books;
  bool dry_run = false;
  bool permanently = false;
};

std::string deleted_books_json(const DeletedBooks& deleted);

// `add --json` when no edition was made: the title and kind asked for, and
// the new book's identifier (null when no book was made).
struct AddPlan {
  std::string title;
  format::EditionKind kind = format::EditionKind::Ebook;
  std::optional<std::string> book;
  bool dry_run = false;
};

// `add --json` for an edition made: where it went.
struct AddedEdition {
  std::string book;
  std::string edition;
  std::string title;
  format::EditionKind kind = format::EditionKind::Ebook;
  std::string folder;
  std::string path;
};

// Both fail, printing nothing, for the kind Other.
std::expected<std::string, CliError> add_plan_json(const AddPlan& plan);
std::expected<std::string, CliError> added_edition_json(const AddedEdition& added);

// ---------------------------------------------------------------- generic values
// Built key by key, so their objects print their keys in byte order.

// [{fileAs, name, roles}]: fileAs left out when none, roles when empty.
format::JsonValue creators_json_value(const std::vector<format::Creator>& creators);
// [{name, position}]: position left out when none, null when not finite.
format::JsonValue series_json_value(const std::vector<format::Series>& series);
// [{name, wikidata}]: wikidata left out when none.
format::JsonValue locations_json_value(const std::vector<format::Location>& locations);
format::JsonValue texts_json_value(const std::vector<std::string>& texts);
// {scheme: value}, schemes in byte order.
format::JsonValue identifiers_json_value(const format::TextMap& identifiers);

// ---------------------------------------------------------------- reading them back
// Creators, series and places are read by format/records.h, a Locator's
// `locations` and `text` objects by format/locator.h. A key given twice in
// one of these objects is refused ("duplicate field `name`"); the parsed
// value keeps one member per key, so that is found in the text.

// The records of a Locator given as JSON, for json_repeated_record_key:
// href, type, title, locations and text, and the keys of the last two.
extern const format::JsonShape locator_input_shape;

// Puts one key into a generic object; the optional ones put null for none.
void put_text(format::JsonObject& object, std::string key, std::string_view text);
void put_optional_text(format::JsonObject& object, std::string key, const std::optional<std::string>& text);
void put_optional_fraction(format::JsonObject& object, std::string key, std::optional<double> value);
void put_texts(format::JsonObject& object, std::string key, const std::vector<std::string>& texts);
void put_identifiers(format::JsonObject& object, std::string key, const format::TextMap& identifiers);
void put_creators(format::JsonObject& object, std::string key, const std::vector<format::Creator>& creators);
void put_series(format::JsonObject& object, std::string key, const std::vector<format::Series>& series);
void put_locations(format::JsonObject& object, std::string key, const std::vector<format::Location>& locations);

}  // namespace quelp::cli
