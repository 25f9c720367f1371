// Reading the book folders of a generated library of 10,000 books on worker
// threads: every folder listed (its own entries, its `.quelp` folder and its
// edition folder), and every folder's logs read and folded into a book.
// Each book folder holds a Book.md, an Edition.md, an EPUB in Ebook/ and two
// devices' logs of 24 events.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/library/read/folder_walk.h"
#include "format/event_test_support.h"

namespace {

using namespace quelp;
namespace fs = std::filesystem;

constexpr int book_count = 10'000;
constexpr int events_per_book = 24;

constexpr format::EventKind common_kinds[] = {
    format::EventKind::ProgressUpdated,   format::EventKind::ProgressUpdated,   format::EventKind::SessionCreated,
    format::EventKind::AnnotationCreated, format::EventKind::ReadthroughStarted, format::EventKind::StatusUpdated,
    format::EventKind::CollectionAdded,   format::EventKind::RatingUpdated,
};

class GeneratedLibrary {
 public:
  GeneratedLibrary() {
    std::string pattern = (fs::temp_directory_path() / "quelp-walk-bench-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    format::testing::EventGenerator gen(7);
    const char *const devices[] = {"cli-abc", "phone-7"};
    format::TimeMs time = 1765800000000;
    for (int b = 0; b < book_count; ++b) {
      const fs::path folder = root_ / ("Author " + std::to_string(b / 4)) / ("Title " + std::to_string(b));
      fs::create_directories(folder / ".quelp");
      fs::create_directories(folder / "Ebook");
      std::ofstream(folder / "Book.md") << "---\nstatus: reading\n---\n";
      std::ofstream(folder / "Edition.md") << "---\n---\n";
      std::ofstream(folder / "Ebook" / "Title.epub", std::ios::binary) << std::string(2048, 'e');
      std::ofstream logs[2] = {std::ofstream(folder / ".quelp" / "cli-abc.jsonl", std::ios::binary),
                               std::ofstream(folder / ".quelp" / "phone-7.jsonl", std::ios::binary)};
      std::uint64_t sequences[2] = {};
      for (int e = 0; e < events_per_book;) {
        const int d = static_cast<int>(gen.below(2));
        format::EventLine line;
        line.timestamp = time += gen.below(5000);
        line.device = *format::parse_device_id(devices[d]);
        line.sequence = ++sequences[d];
        line.event = gen.event(common_kinds[gen.below(std::size(common_kinds))]);
        auto text = format::write_event_line(line);
        if (!text) continue;
        logs[d] << *text << '\n';
        ++e;
      }
      folders_.push_back(folder.string());
      items_.push_back({folder.string(), folder.filename().string(), std::nullopt});
    }
  }
  ~GeneratedLibrary() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::string root() const { return root_.string(); }
  const std::vector<std::string> &folders() const { return folders_; }
  const std::vector<core::LogWorkItem> &items() const { return items_; }

 private:
  fs::path root_;
  std::vector<std::string> folders_;
  std::vector<core::LogWorkItem> items_;
};

const GeneratedLibrary &library() {
  static const GeneratedLibrary generated;
  return generated;
}

void BM_WalkLibraryFolders(benchmark::State &state) {
  const GeneratedLibrary &lib = library();
  const auto workers = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto walked = core::walk_library_folders_in_threads(lib.folders(), workers);
    benchmark::DoNotOptimize(walked.data());
  }
  state.SetItemsProcessed(state.iterations() * book_count);
}
BENCHMARK(BM_WalkLibraryFolders)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadBookLogs(benchmark::State &state) {
  const GeneratedLibrary &lib = library();
  const auto workers = static_cast<std::size_t>(state.range(0));
  const format::DeviceId device = *format::parse_device_id("cli-abc");
  for (auto _ : state) {
    auto books = core::read_book_logs_in_threads(lib.items(), lib.root(), device, workers);
    benchmark::DoNotOptimize(books.data());
  }
  state.SetItemsProcessed(state.iterations() * book_count);
}
BENCHMARK(BM_ReadBookLogs)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
