// Opening a synthetic library (bench/make_library) the way a command does,
// with load_library (the launch cache and settings read, the refresh run
// through the finishing of pending imports), and letting it go with its
// caches written.
//
// BM_WarmOpen opens with the index and the launch cache of the previous
// open in place; BM_ColdOpen removes both first, so every edition file is
// hashed and read for the index. BM_ReadEveryLog reads each log file once:
// the reads a warm open must make anyway when every folder is read again.
//
// The library is made once in $TMPDIR/quelp-bench-{N} by make_library (found
// beside this program); N is QUELP_BENCH_BOOKS, 10000 by default.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/library/index/index_write.h"
#include "core/library/open/load.h"
#include "core/library/open/pending_imports.h"
#include "core/platform/clock.h"
#include "core/platform/file.h"

namespace {

using namespace quelp;
namespace fs = std::filesystem;

long book_count() {
  const char *text = std::getenv("QUELP_BENCH_BOOKS");
  return text != nullptr ? std::strtol(text, nullptr, 10) : 10000;
}

struct BenchLibrary {
  std::string root;
  std::string cache;  // this machine's launch cache of it
};

const BenchLibrary &bench_library() {
  static const BenchLibrary library = [] {
    const fs::path tmp = fs::temp_directory_path();
    BenchLibrary made{(tmp / ("quelp-bench-" + std::to_string(book_count()))).string(),
                      (tmp / ("quelp-bench-" + std::to_string(book_count()) + ".launch.json")).string()};
    ::setenv("XDG_STATE_HOME", (tmp / "quelp-bench-state").c_str(), 1);
    core::pin_local_time_zone();  // as the program does at start
    if (!fs::exists(made.root + "/.quelp/quelp.json")) {
      const std::string program = (fs::read_symlink("/proc/self/exe").parent_path() / "make_library").string();
      const std::string command = "'" + program + "' '" + made.root + "' " + std::to_string(book_count());
      if (std::system(command.c_str()) != 0) std::abort();
    }
    return made;
  }();
  return library;
}

void open_library(const BenchLibrary &where) {
  auto library =
      core::load_library(where.root, core::LibraryOpenOptions{format::parse_device_id("bench-1").value(), where.cache, {}});
  if (!library) std::abort();
  benchmark::DoNotOptimize(library->books.size());
  core::drop_library_saving_caches(std::move(*library));
}

void forget_caches(const BenchLibrary &where) {
  fs::remove(core::index_file_path(where.root));
  fs::remove(where.cache);
}

void BM_WarmOpen(benchmark::State &state) {
  const BenchLibrary &where = bench_library();
  open_library(where);  // leaves the index and the launch cache
  for (auto _ : state) open_library(where);
}
BENCHMARK(BM_WarmOpen)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ColdOpen(benchmark::State &state) {
  const BenchLibrary &where = bench_library();
  for (auto _ : state) {
    state.PauseTiming();
    forget_caches(where);
    state.ResumeTiming();
    open_library(where);
  }
}
BENCHMARK(BM_ColdOpen)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadEveryLog(benchmark::State &state) {
  const BenchLibrary &where = bench_library();
  std::vector<std::string> logs;
  for (const auto &entry : fs::recursive_directory_iterator(where.root))
    if (entry.path().extension() == ".jsonl") logs.push_back(entry.path().string());
  for (auto _ : state)
    for (const std::string &log : logs) benchmark::DoNotOptimize(core::read_regular_file(log, core::large_file_cap));
  state.counters["logs"] = static_cast<double>(logs.size());
}
BENCHMARK(BM_ReadEveryLog)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
