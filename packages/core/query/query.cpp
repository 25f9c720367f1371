#include "core/query/query.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <numeric>

#include "core/platform/workers.h"
#include "core/library/model/model.h"
#include "core/library/model/state.h"
#include "format/unicode.h"

namespace quelp::core {

namespace {

bool any_equal_folded(const std::vector<std::string>& names, std::string_view text) {
  return std::ranges::any_of(names, [&](const std::string& name) { return text_eq_folded(name, text); });
}

// The text equals a place or one of its tails after a ", ".
bool matches_location(std::string_view location, std::string_view text) {
  for (std::size_t start = 0;;) {
    if (text_eq_folded(location.substr(start), text)) return true;
    const std::size_t comma = location.find(", ", start);
    if (comma == std::string_view::npos) return false;
    start = comma + 2;
  }
}

bool matches_stars(StarsFilter stars, const std::optional<format::Rating>& rating) {
  const unsigned r = rating.value_or(0);
  switch (stars) {
    case StarsFilter::five: return r == 5;
    case StarsFilter::four_up: return r >= 4;
    case StarsFilter::three_up: return r >= 3;
    case StarsFilter::two_up: return r >= 2;
    case StarsFilter::one_up: return rating.has_value();
    case StarsFilter::unrated: return !rating.has_value();
  }
  return false;
}

// The search with its text already trimmed and folded.
bool matches_folded_search(const BookView& view, std::string_view needle) {
  if (needle.empty()) return true;
  auto holds = [&](std::string_view text) { return fold_search_text(text).find(needle) != std::string::npos; };
  if (holds(view.title)) return true;
  if (view.subtitle && holds(*view.subtitle)) return true;
  if (view.main_series && holds(view.main_series->name)) return true;
  return std::ranges::any_of(view.authors, holds);
}

const std::vector<std::string>& names_of(const BookView& view, NameField field) {
  switch (field) {
    case NameField::authors: return view.authors;
    case NameField::series: return view.series_names;
    case NameField::genres: return view.genres;
    case NameField::locations: return view.locations;
    case NameField::publishers: return view.publishers;
    case NameField::languages: return view.languages;
  }
  return view.authors;
}

// The row whose id_text is exactly `id_text` (the last of several), if any.
std::optional<std::uint32_t> find_listed_row(const BookCatalog& catalog, std::string_view id_text) {
  const auto text_of = [&](std::uint32_t row) -> std::string_view { return catalog.rows[row].id_text; };
  const auto after = std::ranges::upper_bound(catalog.rows_by_id, id_text, std::less<>{}, text_of);
  if (after == catalog.rows_by_id.begin() || catalog.rows[*std::prev(after)].id_text != id_text) return std::nullopt;
  return *std::prev(after);
}

}  // namespace

BookCatalog build_book_catalog(const LibraryModel& model, std::string_view locale) {
  std::vector<format::BookId> ids;
  ids.reserve(model.books.size());
  for (const auto& [id, book] : model.books) ids.push_back(id);
  // Each view only reads the library, so the views of a large library are
  // made on workers, each over its own run of books.
  std::vector<BookView> rows(ids.size());
  std::vector<char> made(ids.size(), 0);
  const std::size_t workers = std::min(scan_workers(), ids.size() / 256 + 1);
  auto make_views = [&](std::size_t slot) {
    for (std::size_t i = ids.size() * slot / workers; i < ids.size() * (slot + 1) / workers; ++i)
      if (std::optional<BookView> view = build_book_view(model, ids[i])) {
        rows[i] = std::move(*view);
        made[i] = 1;
      }
  };
  if (workers == 1) make_views(0);
  else run_worker_threads(workers, make_views, Descriptors::Own);
  if (std::ranges::find(made, 0) != made.end()) {
    std::size_t kept = 0;
    // A row is moved only onto another: moved onto itself it would be emptied.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (!made[i]) continue;
      if (kept != i) rows[kept] = std::move(rows[i]);
      ++kept;
    }
    rows.resize(kept);
  }
  BookCatalog catalog = make_book_catalog(std::move(rows), locale);
  for (const auto& [merged, into] : model.state.merge_redirects) {
    const std::string into_text = format::display_id(resolve_book_id(model.state, merged));
    if (std::optional<std::uint32_t> row = find_listed_row(catalog, into_text))
      catalog.merged_ids.emplace(format::display_id(merged), *row);
  }
  return catalog;
}

std::vector<format::BookId> books_titled(const LibraryModel& model, std::string_view text) {
  std::vector<format::BookId> ids;
  ids.reserve(model.books.size());
  for (const auto& [id, book] : model.books) ids.push_back(id);
  const std::size_t workers = std::min(scan_workers(), ids.size() / 256 + 1);
  std::vector<std::vector<format::BookId>> found(workers);
  auto look = [&](std::size_t slot) {
    for (std::size_t i = ids.size() * slot / workers; i < ids.size() * (slot + 1) / workers; ++i)
      if (std::optional<std::string> title = book_view_title(model, ids[i]); title && text_eq_folded(*title, text))
        found[slot].push_back(ids[i]);
  };
  if (workers == 1) look(0);
  else run_worker_threads(workers, look, Descriptors::Own);
  std::vector<format::BookId> titled;
  for (const std::vector<format::BookId>& part : found) titled.insert(titled.end(), part.begin(), part.end());
  return titled;
}

BookCatalog make_book_catalog(std::vector<BookView> rows, std::string_view locale) {
  BookCatalog catalog;
  catalog.rows = std::move(rows);
  catalog.rows_by_id.resize(catalog.rows.size());
  std::iota(catalog.rows_by_id.begin(), catalog.rows_by_id.end(), std::uint32_t{0});
  // The rows of a library come in ascending ID order, which is the order of
  // their ID texts: then nothing is sorted.
  const auto by_id_text = [&](std::uint32_t a, std::uint32_t b) {
    return catalog.rows[a].id_text < catalog.rows[b].id_text;
  };
  if (!std::ranges::is_sorted(catalog.rows_by_id, by_id_text)) std::ranges::stable_sort(catalog.rows_by_id, by_id_text);
  catalog.locale = std::string(locale);
  return catalog;
}

std::optional<std::uint32_t> find_row_by_id(const BookCatalog& catalog, std::string_view id_text) {
  if (std::optional<std::uint32_t> row = find_listed_row(catalog, id_text)) return row;
  if (auto found = catalog.merged_ids.find(std::string(id_text)); found != catalog.merged_ids.end())
    return found->second;
  return std::nullopt;
}

std::shared_ptr<const std::vector<std::uint32_t>> sorted_order(const BookCatalog& catalog, BooksSort sort) {
  SortedOrders& cache = *catalog.sorted_orders;
  std::lock_guard guard(cache.lock);
  auto& entry = cache.by_sort.at(static_cast<std::size_t>(sort));
  if (!entry)
    entry = std::make_shared<const std::vector<std::uint32_t>>(sort_rows(catalog.rows, sort, catalog.locale));
  return entry;
}

bool matches_list_filter(const ListFilter& filter, const BookView& view) {
  switch (filter.kind) {
    case ListFilterKind::none: return true;
    case ListFilterKind::author: return any_equal_folded(view.authors, filter.text);
    case ListFilterKind::narrator: return any_equal_folded(view.narrators, filter.text);
    case ListFilterKind::collection: return std::ranges::find(view.collections, filter.text) != view.collections.end();
    case ListFilterKind::genre: return any_equal_folded(view.genres, filter.text);
    case ListFilterKind::series: return any_equal_folded(view.series_names, filter.text);
    case ListFilterKind::location:
      return std::ranges::any_of(view.locations,
                                 [&](const std::string& location) { return matches_location(location, filter.text); });
  }
  return false;
}

bool matches_book_filters(const BookFilters& filters, const BookView& view) {
  if (filters.status && view.status != filters.status) return false;
  if (!filters.genres.empty()) {
    bool any = false;
    for (const std::string& genre : filters.genres) any = any || any_equal_folded(view.genres, genre);
    if (!any) return false;
  }
  if (filters.language && std::ranges::find(view.languages, *filters.language) == view.languages.end()) return false;
  if (filters.stars && !matches_stars(*filters.stars, view.rating)) return false;
  if (filters.publisher && !any_equal_folded(view.publishers, *filters.publisher)) return false;
  if (filters.decade && std::ranges::find(view.decades, *filters.decade) == view.decades.end()) return false;
  if (filters.annotated && !view.annotated) return false;
  if (filters.kind && std::ranges::find(view.kinds, *filters.kind) == view.kinds.end()) return false;
  return true;
}

bool book_matches_search(const BookView& view, std::string_view text) {
  return matches_folded_search(view, fold_search_text(format::trim_white_space(text)));
}

std::vector<std::uint32_t> query_books(const BookCatalog& catalog, const ListFilter& list_filter,
                                       const BookFilters& filters, std::string_view search_text, BooksSort sort) {
  const std::string needle = fold_search_text(format::trim_white_space(search_text));
  auto passes = [&](std::uint32_t row) {
    const BookView& view = catalog.rows[row];
    return matches_list_filter(list_filter, view) && matches_book_filters(filters, view) &&
           matches_folded_search(view, needle);
  };
  std::vector<std::uint32_t> kept;

  if (list_filter.kind == ListFilterKind::series) {
    for (std::uint32_t row = 0; row < catalog.rows.size(); ++row)
      if (passes(row)) kept.push_back(row);
    if (kept.size() < 2) return kept;
    // A series is listed in reading order, whatever the sort asked for.
    std::vector<std::string> keys;
    keys.reserve(kept.size());
    for (std::uint32_t row : kept) keys.push_back(series_sort_key(catalog.rows[row]));
    std::vector<std::uint32_t> order(kept.size());
    std::iota(order.begin(), order.end(), 0u);
    std::ranges::stable_sort(order, [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
    std::vector<std::uint32_t> result;
    result.reserve(kept.size());
    for (std::uint32_t i : order) result.push_back(kept[i]);
    return result;
  }

  std::shared_ptr<const std::vector<std::uint32_t>> order = sorted_order(catalog, sort);
  for (std::uint32_t row : *order)
    if (passes(row)) kept.push_back(row);
  return kept;
}

std::vector<NameCount> collect_name_counts(const BookCatalog& catalog, NameField field) {
  std::vector<NameRow> rows;
  rows.reserve(catalog.rows.size());
  for (const BookView& view : catalog.rows) rows.push_back({names_of(view, field), view.creators});
  return collect_name_counts(std::span<const NameRow>(rows), field, catalog.locale);
}

}  // namespace quelp::core
