// The flat summary of one book that every listing, filter, search and sort of
// books works on, made from what the library holds for the book; the book
// orders over a list of such summaries; and the labels and qualifiers that
// name an edition's folder, from its metadata.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/naming.h"
#include "core/query/sorting.h"
#include "format/id.h"
#include "format/values.h"

namespace quelp::format {
struct Metadata;
}

namespace quelp::core {

struct BookViewSource;
struct LibraryModel;

// One book as lists, filters and sorts see it. It owns copies of all its
// texts and holds nothing of the library.
struct BookView {
  std::optional<std::uint64_t> last_read;  // Unix milliseconds of the latest reading activity
  std::optional<std::uint64_t> added;      // Unix milliseconds of the earliest edition added
  std::optional<MainSeries> main_series;   // the first series of the main edition
  std::string id_text;                     // 26 lower-case characters
  std::string title;                       // "Untitled" when the main edition gives none
  std::string title_sort;
  std::optional<std::string> subtitle;
  std::vector<std::string> authors;  // the main edition's authors, else its editors
  std::string author_sort;           // empty without authors
  // Distinct over all editions (letter case and surrounding white space
  // ignored), each as first written.
  std::vector<std::string> narrators;
  std::vector<std::string> series_names;
  std::vector<std::string> genres;
  std::vector<std::string> locations;
  std::vector<std::string> publishers;
  std::vector<std::string> languages;  // two-letter codes where known
  std::vector<std::int32_t> decades;   // first years: 1980 for 1987
  std::vector<format::EditionKind> kinds;
  std::vector<std::string> collections;
  std::vector<ViewCreator> creators;  // every creator of the main edition, in order
  std::optional<format::Rating> rating;
  bool annotated = false;  // has a highlight
  std::optional<format::ReadingStatus> status;
  friend bool operator==(const BookView&, const BookView&) = default;
};

// Derives the summary from what the library gathered for the book. The main
// edition is the primary one when its position is inside the list, else the
// first; the title, sort texts, subtitle, series and creators come from it.
BookView complete_book_view(const BookViewSource& source);

// The summary of a book found by identifier (merges followed); none when the
// library does not hold it.
std::optional<BookView> build_book_view(const LibraryModel& model, format::BookId id);

// The title build_book_view gives the book, made without the rest of its
// view; none when the library does not hold it.
std::optional<std::string> book_view_title(const LibraryModel& model, format::BookId id);

// The book's place in a series listing (see series_sort_key in sorting.h).
std::string series_sort_key(const BookView& view);

// The positions of the rows in one book order; equal rows keep their order.
// The rows themselves are not moved.
std::vector<std::uint32_t> sort_rows(std::span<const BookView> rows, BooksSort sort, std::string_view locale);

}  // namespace quelp::core
