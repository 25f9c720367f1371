// The book catalog: a snapshot of one book view per book, which the commands
// ask for the books that pass a name filter, further filters and a search
// text, in one of the book orders. Each order is computed once per catalog.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/query/book_view.h"
#include "core/query/sorting.h"

namespace quelp::core {

struct LibraryModel;

// The book orders computed so far for one catalog, shared read-only once
// stored.
struct SortedOrders {
  std::mutex lock;
  std::array<std::shared_ptr<const std::vector<std::uint32_t>>, 5> by_sort;  // indexed by BooksSort
};

struct BookCatalog {
  std::vector<BookView> rows;  // one per book, in ascending BookId order
  // The positions in `rows` in the order of their id_text, for finding a row
  // by its ID text; rows with one ID text stay in their order.
  std::vector<std::uint32_t> rows_by_id;
  // The ID text of each merged-away book to the row of the book its merges
  // lead to, when the catalog lists that book.
  std::unordered_map<std::string, std::uint32_t> merged_ids;
  std::string locale;  // the collation locale the catalog sorts with
  std::unique_ptr<SortedOrders> sorted_orders = std::make_unique<SortedOrders>();
};

// A catalog of the views of all the library's books (a book without a view
// is left out), sorting with the collation of `locale`; a merged-away book's
// ID finds the book it was merged into.
BookCatalog build_book_catalog(const LibraryModel& model, std::string_view locale);
// The same over views already made, kept in the order given.
BookCatalog make_book_catalog(std::vector<BookView> rows, std::string_view locale);

// The books whose view's title (book_view_title) equals the text, trimmed
// and lower-cased (text_eq_folded), in ascending identifier order: the
// catalog's rows of that title, found without a catalog. The titles are
// looked at on workers, each over its own run of books.
std::vector<format::BookId> books_titled(const LibraryModel& model, std::string_view text);

// The row whose id_text is exactly `id_text`, else the row that a
// merged-away book of that ID text leads to (callers lowercase a typed ID).
std::optional<std::uint32_t> find_row_by_id(const BookCatalog& catalog, std::string_view id_text);

// The positions of all rows in one book order, computed on the first request
// for that order and kept with the catalog. Safe to call from several
// threads.
std::shared_ptr<const std::vector<std::uint32_t>> sorted_order(const BookCatalog& catalog, BooksSort sort);

// One name that narrows a list of books.
enum class ListFilterKind : std::uint8_t { none, author, narrator, collection, genre, series, location };
struct ListFilter {
  ListFilterKind kind = ListFilterKind::none;
  std::string text;  // unused for none
  friend bool operator==(const ListFilter&, const ListFilter&) = default;
};

// The books' star ratings a list may be narrowed to: exactly 5, at least 4,
// 3, 2 or 1 stars, or no rating. The values and their order are those of the
// command line's rating option.
enum class StarsFilter : std::uint8_t { five, four_up, three_up, two_up, one_up, unrated };

// Further filters, all of which a book must pass; a filter that is off (empty
// or absent or false) lets every book pass.
struct BookFilters {
  std::vector<std::string> genres;  // any one of them
  std::optional<std::string> language;
  std::optional<std::string> publisher;
  std::optional<std::int32_t> decade;  // the decade's first year: 1890
  bool annotated = false;
  std::optional<format::EditionKind> kind;
  std::optional<format::ReadingStatus> status;
  std::optional<StarsFilter> stars;
  friend bool operator==(const BookFilters&, const BookFilters&) = default;
};

// author, narrator, genre, series: one of the view's names of that kind
// equals the text, trimmed and lowercased; collection: one of its collections
// equals the text byte for byte; location: the text equals, trimmed and
// lowercased, one of its places or a tail of one after a ", " ("United
// Kingdom" finds "London, England, United Kingdom"; "England" does not).
bool matches_list_filter(const ListFilter& filter, const BookView& view);
bool matches_book_filters(const BookFilters& filters, const BookView& view);

// The text, trimmed and folded (accents and letter case ignored), occurs as
// one piece in the folded title, subtitle, main series name or one of the
// authors. A blank text matches every book.
bool book_matches_search(const BookView& view, std::string_view text);

// The positions of the rows that pass the filters and the search, in the
// order asked for; with a series filter, in the series' reading order instead
// (series_sort_key byte by byte, equal keys in catalog order).
std::vector<std::uint32_t> query_books(const BookCatalog& catalog, const ListFilter& list_filter,
                                       const BookFilters& filters, std::string_view search_text, BooksSort sort);

// The distinct names of one field over all rows with their book counts,
// sorted by name with the catalog's collation.
std::vector<NameCount> collect_name_counts(const BookCatalog& catalog, NameField field);

// ---- From the books command's arguments ----
// These read any record with the books command's fields (author, series,
// collection, location, genre, status, rating, language, publisher, decade,
// annotated, kind, search, sort), whose enumerations have the same values in
// the same order as StarsFilter and BooksSort.

// The name filter the arguments give (at most one of author, series,
// collection, location is set). A collection is passed as typed: callers
// put in the library's own spelling of it.
template <class Args>
ListFilter list_filter_from_args(const Args& args) {
  if (args.author) return {ListFilterKind::author, *args.author};
  if (args.series) return {ListFilterKind::series, *args.series};
  if (args.collection) return {ListFilterKind::collection, *args.collection};
  if (args.location) return {ListFilterKind::location, *args.location};
  return {};
}

template <class Args>
BookFilters book_filters_from_args(const Args& args) {
  BookFilters filters;
  filters.genres = args.genre;
  filters.language = args.language;
  filters.publisher = args.publisher;
  filters.decade = args.decade;
  filters.annotated = args.annotated;
  filters.kind = args.kind;
  filters.status = args.status;
  if (args.rating) filters.stars = static_cast<StarsFilter>(static_cast<std::uint8_t>(*args.rating));
  return filters;
}

template <class Args>
BooksSort books_sort_from_args(const Args& args) {
  return static_cast<BooksSort>(static_cast<std::uint8_t>(args.sort));
}

}  // namespace quelp::core
