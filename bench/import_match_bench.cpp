// The matching an import does for each file, over a 10,000-book library
// held in memory as its index holds it: the hash test over every edition,
// then the match of the file's title, author and ISBN against every indexed
// edition, with the editions' keys worked out once per import. One
// iteration imports the matching of 200 files, none of which is in the
// library; a third of them look like a book there.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/library/changes/book_matching.h"
#include "core/library/changes/import.h"
#include "indexed_library.h"

namespace {

using namespace quelp;

format::Metadata metadata(std::uint64_t n) {
  format::Metadata m;
  m.title = "The Quiet Harbour of Book " + std::to_string(n) + ": A Novel";
  m.creators.push_back(format::Creator{"Author " + std::to_string(n % 2'000) + ", Ann", {"aut"}, std::nullopt});
  m.identifiers["isbn"] = "978" + std::to_string(1'000'000'000 + n);
  return m;
}

void BM_MatchingOf200FilesIn10000Books(benchmark::State &state) {
  const core::LibraryModel library = bench::indexed_library(10'000, metadata);
  std::vector<format::Metadata> files;
  for (std::uint64_t i = 0; i < 200; ++i) {
    format::Metadata m = metadata(i % 3 == 0 ? i * 37 : 50'000 + i);
    if (i % 3 == 0) m.title = "THE QUIET HARBOUR OF BOOK " + std::to_string(i * 37);
    files.push_back(std::move(m));
  }
  std::size_t matched = 0;
  for (auto _ : state) {
    core::MatchKeyCache cache;
    matched = 0;
    for (const format::Metadata &file : files) {
      benchmark::DoNotOptimize(core::find_edition_by_hash(library, std::string(64, 'f')));
      matched += core::find_matching_book(library, file, &cache).size();
    }
  }
  state.counters["matched"] = static_cast<double>(matched);
  state.counters["per_file"] = benchmark::Counter(200, benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
}
BENCHMARK(BM_MatchingOf200FilesIn10000Books)->Unit(benchmark::kMillisecond);

}  // namespace
