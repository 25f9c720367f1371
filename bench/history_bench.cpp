// Building one book's reading history: a book of 2,000 recorded sessions
// from two other devices, half of them listening sessions that overlap the
// reading sessions beside them (so that reading along folds most of them),
// 6,000 progress updates in runs of a few minutes, 1,000 highlights and
// notes, and a few read-throughs. The book is made before timing; only
// build_reading_history is timed.
#include <benchmark/benchmark.h>

#include <random>

#include "core/history/history.h"

namespace {

using namespace quelp;

format::DeviceId device(std::string_view text) { return format::parse_device_id(text).value(); }

core::Book generated_book() {
  std::mt19937_64 random(11);
  core::Book book = core::empty_book("Author/Title");
  const format::EditionId ebook{format::Id128{1, 1}};
  const format::EditionId audio{format::Id128{1, 2}};
  core::Edition e;
  e.file = "Ebook/Title.epub";
  e.added_by = device("laptop");
  book.editions.emplace(ebook, e);
  core::Edition a;
  a.file = "Audiobook/Title.m4b";
  a.kind = format::EditionKind::Audiobook;
  book.editions.emplace(audio, a);
  const std::uint64_t hour = 3'600'000;
  std::uint64_t t = 1'700'000'000'000;
  for (std::uint64_t i = 0; i < 2'000; ++i) {
    const bool listening = i % 2 == 1;
    const format::DeviceId dev = device(i % 4 < 2 ? "phone" : "tablet");
    const std::uint64_t start = listening ? t - hour / 2 : t;
    format::ProgressPoint from{static_cast<double>(i) / 2'000, std::nullopt};
    format::ProgressPoint to{static_cast<double>(i + 1) / 2'000, std::nullopt};
    book.sessions.emplace(format::SessionId{format::Id128{2, i}},
                          core::SessionRecord{listening ? audio : ebook, from, to, dev, start, start + hour, false});
    if (!listening) t += 3 * hour;
  }
  std::uint64_t p = 1'700'000'000'000 + hour * 2;
  for (std::uint64_t i = 0; i < 6'000; ++i) {
    p += i % 3 == 0 ? hour : 120'000;
    book.progress_points.push_back(core::ProgressPointRecord{
        ebook, format::ProgressPoint{static_cast<double>(random() % 1000) / 1000, std::nullopt},
        device(i % 2 ? "phone" : "laptop"), p});
  }
  for (std::uint64_t i = 0; i < 1'000; ++i) {
    core::Annotation note;
    note.edition = i % 3 ? ebook : audio;
    note.created = 1'700'000'000'000 + random() % (3'000 * hour);
    if (i % 4 == 0) note.note = "a note";
    book.annotations.emplace(format::AnnotationId{format::Id128{3, i}}, note);
  }
  for (std::uint64_t i = 0; i < 5; ++i) {
    core::Readthrough r;
    r.started = 1'700'000'000'000 + i * 500 * hour;
    r.finished = 1'700'000'000'000 + (i * 500 + 400) * hour;
    r.step_devices = {{std::get<std::uint64_t>(r.started), device("laptop")}};
    book.readthroughs.emplace(format::ReadthroughId{format::Id128{4, i}}, r);
  }
  return book;
}

void BM_HistoryOfBook2000Sessions(benchmark::State &state) {
  const core::Book book = generated_book();
  core::OffsetRecord record;
  record.spans[device("laptop")] = {core::OffsetSpan{0, 1'800'000'000'000, 60}};
  record.spans[device("phone")] = {core::OffsetSpan{0, 1'750'000'000'000, 60}, core::OffsetSpan{1'750'000'000'001, 1'800'000'000'000, 120}};
  const core::DeviceOffsets offsets(record);
  const format::DeviceId self = device("laptop");
  std::size_t entries = 0;
  for (auto _ : state) {
    std::vector<core::HistoryEntry> history = core::build_reading_history(book, offsets, self);
    entries = history.size();
    benchmark::DoNotOptimize(history);
  }
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_HistoryOfBook2000Sessions)->Unit(benchmark::kMillisecond);

}  // namespace
