// Collated sorting of 20,000 generated book rows in every book order, and of
// the author list gathered from them, as a listing does it: sort texts made,
// one collation key per element, then a sort of positions.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/collation.h"
#include "core/query/sorting.h"
#include "format/unicode.h"

namespace {

using namespace quelp::core;

constexpr std::size_t kBooks = 20'000;

// As the program does at start: only the Unicode data built into it.
[[maybe_unused]] const bool built_in_data = (quelp::format::use_built_in_unicode_data(), true);

// A small deterministic generator, so every run sorts the same rows.
struct Lcg {
  std::uint64_t state = 0x5eed;
  std::uint32_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(state >> 33);
  }
  template <class T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[next() % N];
  }
};

const char* const kSyllables[] = {"ka", "lo", "mi", "\u00E5s", "tr\u00E4", "ber", "\u00F6n", "gu",
                                  "st\u00E9", "ri", "van", "do", "\u00E9l", "sa", "nu", "ch\u00E2"};
const char* const kArticles[] = {"The ", "A ", "An ", "", "", ""};
const char* const kGiven[] = {"Anna", "Bj\u00F6rn", "\u00C9mile", "Jean", "Ludwig", "Maria", "Zo\u00EB", "Ola"};

std::string word(Lcg& rng) {
  std::string w;
  for (std::uint32_t i = 0, n = 2 + rng.next() % 3; i < n; ++i) w += rng.pick(kSyllables);
  if (w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 32);
  return w;
}

struct Book {
  std::string title_sort;
  std::string author;
  std::string author_sort;
  std::optional<MainSeries> series;
  std::optional<std::int64_t> last_read, added;
  std::optional<std::uint32_t> rating;
  std::vector<std::string> authors;
  std::vector<ViewCreator> creators;
};

const std::vector<Book>& books() {
  static const std::vector<Book> all = [] {
    Lcg rng;
    std::vector<std::string> authors;
    for (int i = 0; i < 2'000; ++i) {
      std::string particle = i % 7 == 0 ? " van " : " ";
      authors.push_back(std::string(rng.pick(kGiven)) + particle + word(rng));
    }
    std::vector<Book> out;
    out.reserve(kBooks);
    for (std::size_t i = 0; i < kBooks; ++i) {
      Book b;
      std::string title = std::string(rng.pick(kArticles)) + word(rng) + " " + word(rng);
      if (i % 5 == 0) title += " " + std::to_string(rng.next() % 40);
      b.title_sort = title_sort_key(title, std::nullopt, "en");
      b.author = authors[rng.next() % authors.size()];
      b.authors = {b.author};
      b.creators = {{b.author, std::nullopt}};
      b.author_sort = author_sort_key(b.creators, b.author);
      if (i % 3 == 0) b.series = MainSeries{word(rng), static_cast<double>(rng.next() % 12)};
      if (i % 2 == 0) b.last_read = 1'600'000'000'000 + rng.next();
      b.added = 1'500'000'000'000 + rng.next();
      if (i % 4 != 0) b.rating = 1 + rng.next() % 5;
      out.push_back(std::move(b));
    }
    return out;
  }();
  return all;
}

void BM_SortRows(benchmark::State& state, BooksSort sort, const char* locale) {
  const std::vector<Book>& rows = books();
  collator_for_locale(locale);  // built once per process, outside the timing
  for (auto _ : state) {
    std::vector<RowSortKey> keys;
    keys.reserve(rows.size());
    for (const Book& b : rows)
      keys.push_back(make_row_sort_key(sort, {b.title_sort, b.author_sort, &b.series, b.last_read, b.added, b.rating}));
    std::vector<std::uint32_t> order = sort_row_keys(keys, locale);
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

void BM_CollectAuthors(benchmark::State& state) {
  const std::vector<Book>& rows = books();
  std::vector<NameRow> name_rows;
  for (const Book& b : rows) name_rows.push_back({b.authors, b.creators});
  collator_for_locale("en");
  for (auto _ : state) {
    std::vector<NameCount> names = collect_name_counts(name_rows, NameField::authors, "en");
    benchmark::DoNotOptimize(names.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows.size()));
}
BENCHMARK(BM_CollectAuthors)->Unit(benchmark::kMillisecond);

void BM_FoldSearchText(benchmark::State& state) {
  const std::vector<Book>& rows = books();
  for (auto _ : state) {
    std::size_t found = 0;
    for (const Book& b : rows)
      found += fold_search_text(b.title_sort).find("emile") != std::string::npos;
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows.size()));
}
BENCHMARK(BM_FoldSearchText)->Unit(benchmark::kMillisecond);

}  // namespace
