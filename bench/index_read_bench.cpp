// Reading the library index: the direct reading of a written index and what
// the records it gives hold on the heap. QUELP_INDEX_FILE names an index
// file to read (a large library's .quelp/cache/library.json); without it a
// synthetic index of 10,000 books is built and written first.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/library/read/folder_walk.h"
#include "core/library/disk/index_file.h"
#include "core/platform/file.h"

namespace {

using namespace quelp;
using namespace quelp::core;

format::Id128 id_at(std::uint64_t n, std::uint64_t salt) { return format::make_id128(1700000000000 + n, 7, n * 2654435761u + salt); }

std::string synthetic_index_text() {
  Index index;
  index.version = 1;
  for (std::uint64_t n = 0; n < 10000; ++n) {
    IndexedBook book;
    book.path = "Some Author " + std::to_string(n % 700) + "/A Title of a Book " + std::to_string(n);
    IndexedEdition e;
    e.file = "A Title of a Book " + std::to_string(n) + ".epub";
    e.hash = std::string(64, 'a');
    e.metadata.title = "A Title of a Book " + std::to_string(n);
    e.metadata.creators.push_back({"Some Author " + std::to_string(n % 700), {"aut"}, "Author, Some"});
    e.metadata.identifiers["uuid"] = "urn:uuid:00000000-0000-0000-0000-" + std::to_string(100000000000 + n);
    e.metadata.language = "en";
    e.metadata.publisher = "A Publisher";
    e.metadata.published = "2001-01-01";
    e.metadata.description = std::string(600, 'd');
    e.metadata.genres = {"Fiction", "Adventure"};
    e.epub = "3.0";
    book.editions.emplace(format::EditionId{id_at(n, 2)}, std::move(e));
    index.books.emplace(format::BookId{id_at(n, 1)}, std::move(book));
  }
  return index_file_text(index);
}

const std::string &index_text() {
  static const std::string text = [] {
    if (const char *path = std::getenv("QUELP_INDEX_FILE")) {
      auto bytes = read_regular_file(path, large_file_cap);
      if (!bytes) {
        std::fprintf(stderr, "cannot read %s\n", path);
        std::exit(1);
      }
      return std::string(bytes->begin(), bytes->end());
    }
    return synthetic_index_text();
  }();
  return text;
}

void BM_ParseIndexLayout(benchmark::State &state) {
  const std::string &text = index_text();
  std::size_t books = 0;
  for (auto _ : state) {
    auto index = parse_index_layout(text);
    if (!index) state.SkipWithError("the direct reading refused the index");
    books = index ? index->books.size() : 0;
    benchmark::DoNotOptimize(index);
  }
  state.counters["books"] = static_cast<double>(books);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseIndexLayout)->Unit(benchmark::kMillisecond);

// The same on one worker: the text read in one go.
void BM_ParseIndexLayoutOneWorker(benchmark::State &state) {
  set_scan_workers(1);
  BM_ParseIndexLayout(state);
  set_scan_workers(0);
}
BENCHMARK(BM_ParseIndexLayoutOneWorker)->Unit(benchmark::kMillisecond);

void BM_IndexFileText(benchmark::State &state) {
  auto index = parse_index_layout(index_text());
  for (auto _ : state) benchmark::DoNotOptimize(index_file_text(*index));
}
BENCHMARK(BM_IndexFileText)->Unit(benchmark::kMillisecond);

void BM_IndexFileTextOneWorker(benchmark::State &state) {
  set_scan_workers(1);
  BM_IndexFileText(state);
  set_scan_workers(0);
}
BENCHMARK(BM_IndexFileTextOneWorker)->Unit(benchmark::kMillisecond);

// What the records hold on the heap once read: bytes in use, counted once.
void BM_IndexHeap(benchmark::State &state) {
  const std::string &text = index_text();
  for (auto _ : state) {
    malloc_trim(0);
    const std::size_t before = mallinfo2().uordblks;
    auto index = parse_index_layout(text);
    const std::size_t after = mallinfo2().uordblks;
    state.counters["heap_MB"] = static_cast<double>(after - before) / 1e6;
    state.counters["file_MB"] = static_cast<double>(text.size()) / 1e6;
    benchmark::DoNotOptimize(index);
  }
  state.counters["sizeof_edition"] = sizeof(IndexedEdition);
  state.counters["sizeof_book"] = sizeof(IndexedBook);
}
BENCHMARK(BM_IndexHeap)->Iterations(1);

}  // namespace
