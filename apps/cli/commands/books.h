// The commands that list and look at books: `books`, `show`, `search` and the
// name lists (`authors`, `series`, `genres`, `locations`, `publishers`,
// `languages`, and `collections` without a subcommand). None changes the
// library.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/grammar/cli_error.h"
#include "cli/grammar/commands.h"
#include "cli/output.h"
#include "core/library/model/model.h"
#include "core/query/query.h"

namespace quelp::cli {

// `books`: the books that pass the filters, in the chosen order.
std::expected<int, CliError> run_books_command(const core::LibraryModel& library, const BooksArgs& args,
                                               OutputMode mode);

// The catalog entries at `rows`, in that order, as a table (Title, Authors,
// Series, Status, Rating, ID), plain lines or JSON book rows; with no entries
// the empty message as print_empty_list prints it.
void print_book_list(const core::LibraryModel& library, const core::BookCatalog& catalog,
                     std::span<const std::uint32_t> rows, OutputMode mode, std::string_view empty_message);

// One edition as `show` lists it.
struct EditionLine {
  std::string id;      // the edition's ID text
  std::string folder;  // empty when it can't be named
  std::optional<std::string> file;  // none for a print edition or a missing file
  format::EditionKind kind = format::EditionKind::Print;
};

// The book's editions, sorted by folder name byte by byte (stably, so
// editions in equal folders keep their ID order).
std::vector<EditionLine> edition_lines(const core::LibraryModel& library, format::BookId book);

// The reading progress of the latest progress record (by time, then device,
// then sequence), from 0 to 1; none without one.
std::optional<double> book_progress(const core::Book& book);

// "{percent}%", the progress times 100 rounded half to even.
std::string progress_percent_text(double progress);

// `show BOOK`: the book's details.
std::expected<int, CliError> run_show_command(const core::LibraryModel& library, std::string_view book,
                                              OutputMode mode);

// The names of one kind that contain the text (case and accents ignored), in
// the order of their sort forms.
std::vector<std::string> matching_names(const core::BookCatalog& catalog, core::NameField field,
                                        std::string_view text);

// `search TEXT`: books, authors, series, collections, genres and locations
// that match the text.
int run_search_command(const core::LibraryModel& library, std::string_view text, OutputMode mode);

// Which names a name-list command lists.
enum class NameListKind : std::uint8_t { authors, series, genres, locations, publishers, languages, collections };

// The entries of a name list, sorted as `sort` asks.
std::vector<core::NameCount> name_list(const core::LibraryModel& library, const core::BookCatalog& catalog,
                                       NameListKind kind, NamesSort sort);

// `authors`, `series`, `genres`, `locations`, `publishers`, `languages` and
// `collections`: each name with its number of books.
int run_names_command(const core::LibraryModel& library, NameListKind kind, NamesSort sort, OutputMode mode);

}  // namespace quelp::cli
