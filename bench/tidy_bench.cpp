// The tidy run over 10,000 generated books of three editions each (an ebook,
// an audiobook and a print edition, their metadata from recorded changes):
// the books gathered, the spellings counted, every rule asked and the
// proposals made suggestions. About one book in four has something to fix:
// a name written last name first, a title with underscores or in capitals,
// genres joined by commas, a publisher spelled another way, a language by
// its name, a bad ISBN.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "core/library/model/model.h"
#include "core/tidy/suggestions.h"
#include "format/id.h"
#include "format/unicode.h"

namespace {

using namespace quelp::core;
using quelp::format::MetadataChanges;

constexpr std::size_t kBooks = 10'000;

[[maybe_unused]] const bool built_in_data = (quelp::format::use_built_in_unicode_data(), true);

template <class T, std::size_t N>
const T &pick(std::mt19937 &rng, const T (&items)[N]) {
  return items[rng() % N];
}

const char *const kParts[] = {"sol", "ber", "\u00E4ng", "ka", "\u00E9t", "mo", "ri", "\u00F6s",
                              "van", "du", "lin", "\u00E5r", "t\u00E9", "no", "gra", "ch\u00E2"};
const char *const kGiven[] = {"\u00C9mile", "Astrid", "Jan", "Marie", "Ludwig", "Selma", "Zo\u00EB", "Per"};
const char *const kGenres[] = {"Fantasy", "Mystery", "History", "Poetry", "Science Fiction", "Romance"};
const char *const kPublishers[] = {"Northwind", "Harbor House", "\u00C9ditions Lune", "Stone & Salt"};

std::string word(std::mt19937 &rng) {
  std::string w;
  for (unsigned i = 0, n = 2 + rng() % 3; i < n; ++i) w += pick(rng, kParts);
  w[0] = static_cast<char>(w[0] >= 'a' && w[0] <= 'z' ? w[0] - 32 : w[0]);
  return w;
}

Edition edition_of(EditionKind kind, MetadataChanges changes, DeviceId device, TimeMs at) {
  Edition edition;
  edition.kind = kind;
  edition.added_by = device;
  edition.added_at = at;
  edition.metadata_edits.push_back(MetadataEdit{EventStamp{device, at, 1}, std::move(changes)});
  return edition;
}

LibraryModel generated_library() {
  std::mt19937 rng(10'000);
  const DeviceId device = quelp::format::parse_device_id("bench-a").value();
  LibraryModel library = empty_library_model("/nonexistent", device);
  std::vector<std::string> authors;
  for (int i = 0; i < 2'500; ++i) authors.push_back(std::string(pick(rng, kGiven)) + " " + word(rng));
  for (std::size_t i = 0; i < kBooks; ++i) {
    const TimeMs at = 1'700'000'000'000 + static_cast<TimeMs>(i) * 1000;
    const BookId book_id{quelp::format::make_id128(static_cast<std::uint64_t>(at), 0, i)};
    Book book = empty_book("Books/" + std::to_string(i));
    MetadataChanges c;
    c.title = word(rng) + " " + word(rng);
    const std::string &author = authors[rng() % authors.size()];
    c.creators = std::vector<quelp::format::Creator>{{author, {"aut"}, std::nullopt}};
    if (i % 3 == 0) c.series = std::vector<quelp::format::Series>{{word(rng), static_cast<double>(1 + rng() % 9)}};
    c.genres = std::vector<std::string>{pick(rng, kGenres), pick(rng, kGenres)};
    c.publisher = pick(rng, kPublishers);
    c.language = "en";
    c.published = std::to_string(1900 + rng() % 125);
    c.identifiers = quelp::format::TextMap{{"isbn", "9780306406157"}};
    c.description = "<p>" + word(rng) + " " + word(rng) + "</p>";
    switch (i % 16) {
      case 1: c.creators->front().name = author.substr(author.find(' ') + 1) + ", " + author.substr(0, author.find(' ')); break;
      case 3: std::replace(c.title->begin(), c.title->end(), ' ', '_'); break;
      case 5: *c.title = quelp::format::to_uppercase(*c.title); break;
      case 7: c.genres = std::vector<std::string>{"Fantasy, Horror"}; break;
      case 9: c.publisher = "northwind"; break;
      case 11: c.language = "English"; break;
      case 13: c.identifiers = quelp::format::TextMap{{"isbn", "9780306406158"}}; break;
      default: break;
    }
    for (int e = 0; e < 3; ++e) {
      const EditionId edition_id{quelp::format::make_id128(static_cast<std::uint64_t>(at), 1, i * 3 + e)};
      const EditionKind kind = e == 0 ? EditionKind::Ebook : e == 1 ? EditionKind::Audiobook : EditionKind::Print;
      book.editions.emplace(edition_id, edition_of(kind, c, device, at + e));
    }
    library.books.emplace(book_id, std::move(book));
  }
  return library;
}

void BM_RunTidyChecks(benchmark::State &state) {
  static const LibraryModel library = generated_library();
  std::size_t found = 0;
  for (auto _ : state) {
    std::vector<TidySuggestion> suggestions = run_tidy_checks(library);
    found = suggestions.size();
    benchmark::DoNotOptimize(suggestions);
  }
  state.counters["suggestions"] = static_cast<double>(found);
}
BENCHMARK(BM_RunTidyChecks)->Unit(benchmark::kMillisecond);

}  // namespace
