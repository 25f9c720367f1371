// Reading and ordering a folder of event logs: 100,000 generated lines in the
// logs of four devices and one sync-conflict copy, listed, read, parsed,
// sorted into event order and freed of repeats.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "format/event_log.h"
#include "format/event_test_support.h"

namespace {

using namespace quelp::format;
namespace fs = std::filesystem;

constexpr std::size_t total_lines = 100'000;

// Events of the kinds a reading library is mostly made of.
constexpr EventKind common_kinds[] = {
    EventKind::ProgressUpdated,   EventKind::ProgressUpdated,  EventKind::SessionCreated,
    EventKind::AnnotationCreated, EventKind::ReadthroughStarted, EventKind::StatusUpdated,
    EventKind::MetadataUpdated,   EventKind::FileApplied,      EventKind::CollectionAdded,
    EventKind::RatingUpdated,
};

class GeneratedFolder {
 public:
  GeneratedFolder() {
    std::string pattern = (fs::temp_directory_path() / "quelp-event-log-bench-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    fs::create_directories(root_ / ".quelp");
    testing::EventGenerator gen(42);
    const char* const devices[] = {"cli-abc", "kobo-1", "mac2", "phone-7"};
    std::ofstream logs[4];
    for (int d = 0; d < 4; ++d)
      logs[d].open(root_ / ".quelp" / (std::string(devices[d]) + ".jsonl"), std::ios::binary);
    // The copy repeats every 50th line of the first device's log.
    std::ofstream copy(root_ / ".quelp" / "cli-abc 2.jsonl", std::ios::binary);
    std::uint64_t sequences[4] = {};
    TimeMs time = 1765800000000;
    std::size_t written = 0;
    while (written < total_lines) {
      const int d = static_cast<int>(gen.below(4));
      EventLine line;
      line.timestamp = time += gen.below(5000);
      line.offset = 60;
      line.device = *parse_device_id(devices[d]);
      line.sequence = ++sequences[d];
      line.event = gen.event(common_kinds[gen.below(std::size(common_kinds))]);
      auto text = write_event_line(line);
      if (!text) continue;
      logs[d] << *text << '\n';
      ++written;
      if (d == 0 && sequences[0] % 50 == 0 && written < total_lines) {
        copy << *text << '\n';
        ++written;
      }
    }
  }
  ~GeneratedFolder() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

void BM_ReadAndOrderFolder(benchmark::State& state) {
  GeneratedFolder folder;
  const DeviceId device = *parse_device_id("cli-abc");
  std::size_t events = 0;
  for (auto _ : state) {
    auto read = read_folder_events(folder.root(), device, 0);
    events = read->events.size();
    benchmark::DoNotOptimize(read);
  }
  state.counters["lines"] = static_cast<double>(total_lines);
  state.counters["events_kept"] = static_cast<double>(events);
}
BENCHMARK(BM_ReadAndOrderFolder)->Unit(benchmark::kMillisecond)->Iterations(3);

// The lines of a log already in memory read into records, one log's text
// at a time as the open reads it: the per-line cost without the files.
void read_log_text(benchmark::State& state, const std::shared_ptr<const std::string>& text) {
  std::size_t lines = 0;
  for (char c : *text) lines += c == '\n';
  std::vector<EventLine> events;
  std::vector<LogIssue> issues;
  for (auto _ : state) {
    events.clear();
    issues.clear();
    append_event_log_text(text, events, issues);
    benchmark::DoNotOptimize(events.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text->size()));
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["issues"] = static_cast<double>(issues.size());
}

// Generated lines of the common kinds, their texts often escaped.
void BM_ReadGeneratedLogText(benchmark::State& state) {
  testing::EventGenerator gen(7);
  auto text = std::make_shared<std::string>();
  TimeMs time = 1765800000000;
  for (std::uint64_t sequence = 1; sequence <= 20'000; ++sequence) {
    EventLine line;
    line.timestamp = time += gen.below(5000);
    line.offset = 60;
    line.device = *parse_device_id("phone-7");
    line.sequence = sequence;
    line.event = gen.event(common_kinds[gen.below(std::size(common_kinds))]);
    if (auto written = write_event_line(line)) *text += *written + '\n';
  }
  read_log_text(state, text);
}
BENCHMARK(BM_ReadGeneratedLogText)->Unit(benchmark::kMillisecond);

// The lines of a real library's logs, all in one file named by
// QUELP_BENCH_EVENT_LINES (for instance every .quelp/*.jsonl of a generated
// library put together); skipped without it.
void BM_ReadLibraryLogText(benchmark::State& state) {
  const char* path = std::getenv("QUELP_BENCH_EVENT_LINES");
  if (path == nullptr) {
    state.SkipWithError("QUELP_BENCH_EVENT_LINES names no file of event lines");
    return;
  }
  std::ifstream in(path, std::ios::binary);
  auto text = std::make_shared<std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  read_log_text(state, text);
}
BENCHMARK(BM_ReadLibraryLogText)->Unit(benchmark::kMillisecond);

}  // namespace
