// The book catalog over 20,000 generated books: their views made from the
// editions' metadata, the rows sorted in every book order, and a query that
// filters and searches over an order already kept by the catalog.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/query/book_view.h"
#include "core/collation.h"
#include "core/library/model/lookup.h"
#include "core/query/query.h"
#include "format/metadata.h"
#include "format/unicode.h"

namespace {

using namespace quelp::core;
using quelp::format::Metadata;

constexpr std::size_t kBooks = 20'000;

// As the program does at start: only the Unicode data built into it.
[[maybe_unused]] const bool built_in_data = (quelp::format::use_built_in_unicode_data(), true);

template <class T, std::size_t N>
const T& pick(std::mt19937& rng, const T (&items)[N]) {
  return items[rng() % N];
}

const char* const kParts[] = {"sol", "ber", "\u00E4ng", "ka", "\u00E9t", "mo", "ri", "\u00F6s",
                              "van", "du", "lin", "\u00E5r", "t\u00E9", "no", "gra", "ch\u00E2"};
const char* const kLeads[] = {"The ", "A ", "An ", "Le ", "", "", "", ""};
const char* const kGiven[] = {"\u00C9mile", "Astrid", "Jan", "Marie", "Ludwig", "Selma", "Zo\u00EB", "Per"};
const char* const kLanguages[] = {"en", "eng", "sv", "fr", "de-DE", "nl"};
const char* const kGenres[] = {"Fantasy", "Mystery", "History", "Poetry", "Science Fiction", "Romance"};

std::string word(std::mt19937& rng) {
  std::string w;
  for (unsigned i = 0, n = 2 + rng() % 3; i < n; ++i) w += pick(rng, kParts);
  w[0] = static_cast<char>(w[0] >= 'a' && w[0] <= 'z' ? w[0] - 32 : w[0]);
  return w;
}

// What the library would gather for each book: one or two editions.
std::vector<BookViewSource> sources() {
  std::mt19937 rng(20'000);
  std::vector<std::string> authors;
  for (int i = 0; i < 2'500; ++i) authors.push_back(std::string(pick(rng, kGiven)) + (i % 9 ? " " : " de ") + word(rng));
  std::vector<BookViewSource> out(kBooks);
  for (std::size_t i = 0; i < kBooks; ++i) {
    BookViewSource& source = out[i];
    Metadata metadata;
    metadata.title = std::string(pick(rng, kLeads)) + word(rng) + " " + word(rng);
    if (i % 6 == 0) metadata.title += " " + std::to_string(rng() % 30);
    metadata.creators = {{authors[rng() % authors.size()], {"aut"}, std::nullopt}};
    if (i % 3 == 0) metadata.series = {{word(rng), static_cast<double>(1 + rng() % 15)}};
    metadata.language = pick(rng, kLanguages);
    metadata.genres = {pick(rng, kGenres)};
    metadata.published = std::to_string(1900 + rng() % 125);
    source.editions.push_back(metadata);
    source.kinds.push_back(quelp::format::EditionKind::Ebook);
    if (i % 4 == 0) {
      metadata.creators.push_back({authors[rng() % authors.size()], {"nrt"}, std::nullopt});
      source.editions.push_back(std::move(metadata));
      source.kinds.push_back(quelp::format::EditionKind::Audiobook);
    }
    source.id_text = std::to_string(1'000'000 + i);
    source.added = 1'500'000'000'000 + rng();
    if (i % 2 == 0) source.last_read = 1'600'000'000'000 + rng();
    if (i % 4 != 0) source.rating = static_cast<quelp::format::Rating>(1 + rng() % 5);
  }
  return out;
}

const std::vector<BookView>& views() {
  static const std::vector<BookView> all = [] {
    std::vector<BookView> out;
    for (const BookViewSource& source : sources()) out.push_back(complete_book_view(source));
    return out;
  }();
  return all;
}

void BM_CompleteBookViews(benchmark::State& state) {
  const std::vector<BookViewSource> all = sources();
  for (auto _ : state) {
    std::vector<BookView> made;
    made.reserve(all.size());
    for (const BookViewSource& source : all) made.push_back(complete_book_view(source));
    benchmark::DoNotOptimize(made.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}
BENCHMARK(BM_CompleteBookViews)->Unit(benchmark::kMillisecond);

void BM_SortRows(benchmark::State& state, BooksSort sort, const char* locale) {
  const std::vector<BookView>& rows = views();
  collator_for_locale(locale);  // built once per process, outside the timing
  for (auto _ : state) {
    std::vector<std::uint32_t> order = sort_rows(rows, sort, locale);
    benchmark::DoNotOptimize(order.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows.size()));
}
BENCHMARK_CAPTURE(BM_SortRows, title_en, BooksSort::title, "en")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SortRows, author_en, BooksSort::author, "en")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SortRows, read_en, BooksSort::read, "en")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SortRows, added_en, BooksSort::added, "en")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SortRows, rating_en, BooksSort::rating, "en")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SortRows, title_sv, BooksSort::title, "sv_SE")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SortRows, author_fr, BooksSort::author, "fr")->Unit(benchmark::kMillisecond);

// A filtered search over the kept title order: the order is computed before
// the timing, so only the filters and the search are measured.
void BM_QueryFilteredSearch(benchmark::State& state) {
  BookCatalog catalog = make_book_catalog(views(), "en");
  sorted_order(catalog, BooksSort::title);
  BookFilters filters;
  filters.genres = {"fantasy", "poetry"};
  for (auto _ : state) {
    std::vector<std::uint32_t> found = query_books(catalog, {}, filters, " emile ", BooksSort::title);
    benchmark::DoNotOptimize(found.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * catalog.rows.size()));
}
BENCHMARK(BM_QueryFilteredSearch)->Unit(benchmark::kMillisecond);

}  // namespace
