// How books and names sort and match: the sort texts of titles, personal
// names, authors and series places; the folded comparisons used by filters
// and search; and the collated sorting of name lists and book rows in the
// reader's language.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quelp::core {

// ---- Sort texts and folded comparisons ----

// A creator as a book row keeps it: the name and the optional file-as form.
struct ViewCreator {
  std::string name;
  std::optional<std::string> file_as;
  friend bool operator==(const ViewCreator&, const ViewCreator&) = default;
};

// The first series of a book's main edition.
struct MainSeries {
  std::string name;
  std::optional<double> position;
  friend bool operator==(const MainSeries&, const MainSeries&) = default;
};

// The sort text of a title: a non-blank sort form wins (trimmed); otherwise
// a leading article of the language goes to the end ("The Hobbit" gives
// "Hobbit, The"). `language_code` is the two-letter code of the book's
// language as the language table gives it; none (no language, or no code for
// it) means English.
std::string title_sort_key(std::string_view title, std::optional<std::string_view> title_sort_form,
                           std::optional<std::string_view> language_code);

// Surname first: "Ludwig van Beethoven" gives "Beethoven, Ludwig van".
std::string name_sort_key(std::string_view name);

// One of the 19 name particles ("van", "de", "della"…), in any letter case.
bool is_name_particle(std::string_view word);

// The file-as form of the first creator named `name` (trimmed, case-blind)
// when it is not blank, else `name_sort_key(name)`.
std::string author_sort_key(std::span<const ViewCreator> creators, std::string_view name);

// A book's place in a series listing: the lowercased series name and the
// position as "%08.2f" ("dune00002.00"); the bare lowercased name without a
// position; "~" and the lowercased title sort text outside any series.
std::string series_sort_key(const std::optional<MainSeries>& main_series, std::string_view title_sort);

// Trimmed, lowercased, byte-equal. No accent folding.
bool text_eq_folded(std::string_view a, std::string_view b);

// Decomposed, marks dropped, each character lowercased on its own: the form
// in which search texts are compared. Nothing is trimmed.
std::string fold_search_text(std::string_view text);

// The needle, trimmed, occurs in the text when both are folded as search
// texts are; a needle that is blank after trimming is in every text.
bool text_contains_folded(std::string_view text, std::string_view needle);

// The names, in list order, of the creators that have `role`; a creator
// without roles counts as an author ("aut") and as nothing else. Works over
// any creator record with `name` and `roles` members.
template <class Creators>
std::vector<std::string> creator_names_with_role(const Creators& creators, std::string_view role) {
  std::vector<std::string> names;
  for (const auto& creator : creators) {
    bool has = creator.roles.empty() ? role == "aut" : false;
    for (const auto& r : creator.roles)
      if (r == role) has = true;
    if (has) names.push_back(creator.name);
  }
  return names;
}

// ---- Collated sorting ----

// The orders of the book lists, with the option values they have.
enum class BooksSort : std::uint8_t { title = 0, author = 1, read = 2, added = 3, rating = 4 };
// The orders of the name lists.
enum class NamesSort : std::uint8_t { name = 0, books = 1 };

// One entry of a name list.
struct NameCount {
  std::string name;      // the spelling shown, trimmed
  std::string sort_key;  // compared with the collator
  std::uint32_t books = 0;
  friend bool operator==(const NameCount&, const NameCount&) = default;
};

// Sorts a name list in place, stably: with `by_books` the larger count first;
// then by sort key with the locale's collator; then by name byte by byte.
void sort_with_collator(std::vector<NameCount>& names, bool by_books, std::string_view locale);

// Which list of a book row a name list is gathered from.
enum class NameField : std::uint8_t { authors, series, genres, locations, publishers, languages };

// What gathering a name list reads of one book row: the names of the field
// and, for authors, the row's creators.
struct NameRow {
  std::span<const std::string> names;
  std::span<const ViewCreator> creators;
};

// The distinct names over all rows (trimmed; blank names left out; letter
// case ignored, a book counting once per name) with the number of books that
// carry each, sorted by name with the locale's collator. The spelling shown
// and the sort key come from the first row that carries the name.
std::vector<NameCount> collect_name_counts(std::span<const NameRow> rows, NameField field,
                                           std::string_view locale);

// The key a book row sorts by under one order: `rank` first (larger first),
// then `text` with the collator, then `tie_text` byte by byte.
struct RowSortKey {
  std::string text;
  std::string tie_text;
  std::int64_t rank = 0;
  friend bool operator==(const RowSortKey&, const RowSortKey&) = default;
};

// What the book orders read of one book row.
struct RowSortFields {
  std::string_view title_sort;
  std::string_view author_sort;
  const std::optional<MainSeries>* main_series = nullptr;  // none: outside any series
  std::optional<std::int64_t> last_read;
  std::optional<std::int64_t> added;
  std::optional<std::uint32_t> rating;
};

RowSortKey make_row_sort_key(BooksSort sort, const RowSortFields& row);

// The positions of the rows, in the order of their keys; rows with equal keys
// keep their order.
std::vector<std::uint32_t> sort_row_keys(std::span<const RowSortKey> keys, std::string_view locale);

}  // namespace quelp::core
