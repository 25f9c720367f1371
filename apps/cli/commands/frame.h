// What the library and reading commands share: finding the book and the
// edition a command names, the book's title for messages, reading a text
// argument from a file or standard input, the printing of an empty list, and
// joining names into an English list.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "cli/grammar/cli_error.h"
#include "cli/output.h"
#include "core/library/model/model.h"
#include "core/query/query.h"

namespace quelp::cli {

// The catalog of the library's books, sorting for this process's collation
// locale.
core::BookCatalog build_command_catalog(const core::LibraryModel& library);

// For a command that ends the process: the catalog's memory goes with the
// process instead of being handed back row by row.
void keep_until_exit(core::BookCatalog&& catalog);

// Keeps the catalog until the process ends when the holder goes, on every
// way out of the command.
struct KeepCatalogAtEnd {
  core::BookCatalog& catalog;
  ~KeepCatalogAtEnd() { keep_until_exit(std::move(catalog)); }
};

// The catalog entry that a book argument names: a whole book ID in any letter
// case; else the books whose title equals the text, trimmed and lower-cased;
// else the books the text finds whose title contains it (case and accents
// ignored). No book, or several, is an error that says so; several are
// listed, ten at most.
std::expected<std::uint32_t, CliError> find_book_by_title_or_id(const core::BookCatalog& catalog,
                                                                std::string_view text);

// The view of the book that a whole book ID (in any letter case) names when
// the library holds that book, made for it alone: the catalog's row for the
// text, without a catalog of every book. None for any other text, which only
// a catalog finds (a title, a merged-away book's ID).
std::optional<core::BookView> book_view_by_whole_id(const core::LibraryModel& library, std::string_view text);

// The book that a text names by its whole title, found as
// find_book_by_title_or_id finds it in a catalog but from the books' titles
// alone: the view of the one book whose title equals the text (trimmed and
// lower-cased), or the error that lists several. None where only a catalog
// can tell: a text as long as an ID (a merged-away book's ID finds the book
// it went into) and a text no title equals (the books whose title contains
// it, in title order).
std::optional<std::expected<core::BookView, CliError>> book_view_by_whole_title(const core::LibraryModel& library,
                                                                                std::string_view text);

// Finds the books that a command's arguments name as find_book_by_title_or_id
// does: a whole ID of a book the library holds by book_view_by_whole_id, a
// whole title by book_view_by_whole_title until a catalog is made, any other
// text in a catalog of the library, made for the first such text.
class BookFinder {
 public:
  explicit BookFinder(const core::LibraryModel& library) : library_(library) {}
  // A catalog made is kept until the process ends (keep_until_exit).
  ~BookFinder();
  BookFinder(const BookFinder&) = delete;
  BookFinder& operator=(const BookFinder&) = delete;
  // The catalog row of the book the text names, or the error that says why none.
  std::expected<core::BookView, CliError> find(std::string_view text);

 private:
  const core::LibraryModel& library_;
  std::optional<core::BookCatalog> catalog_;
};

// The book an argument names, looked for in a catalog of the library.
std::expected<format::BookId, CliError> resolve_book_argument(const core::LibraryModel& library,
                                                              std::string_view text);

struct ResolvedBook {
  format::BookId id;
  std::string title;  // the catalog entry's title
};
std::expected<ResolvedBook, CliError> resolve_book_with_title(const core::LibraryModel& library,
                                                              std::string_view text);

// The title of the book's primary edition, for messages; empty when the book
// or the edition's metadata can't be found.
std::string book_title(const core::LibraryModel& library, format::BookId book);

// The folder names of a book's editions in identifier order, each in
// typographic quotes (“Ebook”); editions that can't be named are skipped.
// Each call gives the next one, then none.
class QuotedEditionFolders {
 public:
  QuotedEditionFolders(const core::LibraryModel& library, format::BookId book);
  std::optional<std::string> next();

 private:
  std::map<format::EditionId, std::string> names_;
  std::map<format::EditionId, std::string>::const_iterator at_;
};

// The edition of the book whose folder name equals the text (in any Unicode
// normal form) or whose whole ID equals it ignoring letter case.
std::expected<format::EditionId, CliError> find_edition_of_book(const core::LibraryModel& library,
                                                                format::BookId book, std::string_view text);

// With a text, the edition it names; without one, the book's primary edition.
std::expected<format::EditionId, CliError> resolve_edition_argument(const core::LibraryModel& library,
                                                                    format::BookId book,
                                                                    const std::optional<std::string>& text);

// Writes the book's files after a command recorded its change to the
// edition, no other book's: the editions' pending metadata and transforms
// (a command cut short may have left some), the renames, Book.md and
// Edition.md. Never fails: what can't be written yet stays in the library
// and is a warning line. True when pending work was written into the named
// edition's file.
bool write_pending_changes(core::LibraryModel& library, format::BookId book, format::EditionId edition);

// Rewrites the book's Book.md after a change to what it shows was recorded;
// what could not be written yet is a warning line, and is written with the
// book's next change.
void rewrite_book_file(core::LibraryModel& library, const core::BookId& id);

// For a change asked again that finds itself recorded already: a command cut
// short may have recorded it without writing the book's Book.md, which is
// written now when the book has one.
void finish_book_file(core::LibraryModel& library, const core::BookId& id);

// The bytes of the file a text argument names, or of standard input for "-".
std::expected<std::string, CliError> read_file_argument(std::string_view argument);

// A list with nothing in it: the message on standard error in table mode,
// nothing in plain mode, and [] in JSON mode.
void print_empty_list(OutputMode mode, std::string_view message);

// The text between typographic quotes: “text”.
std::string in_typographic_quotes(std::string_view text);

// The texts with the separator between each two.
std::string join_texts(std::span<const std::string> texts, std::string_view separator);

// "a", "a and b", "a, b, and c".
std::string join_with_and(std::span<const std::string> names);

// The series as lists show it: the name, or "{name} #{position}" with the
// position as its shortest decimal (2, 2.5).
std::string series_display_text(const std::optional<core::MainSeries>& series);

}  // namespace quelp::cli
