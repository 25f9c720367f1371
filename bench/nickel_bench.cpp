// Writing a Kobo's reader database.
//
// BM_Place200Highlights places 200 highlights in one 500 KB KEPUB chapter,
// walking the chapter once per highlight as the sync does (nothing is kept
// between annotations).
//
// BM_NoChangePass runs the database writer over a Kobo whose 1,000 book rows
// all belong to library editions and are in line with them already: the
// lock, the pending copy, the checks, every row's book folded and looked at,
// the bookmarks and shelves read, nothing committed. The library and the
// drive are made once in $TMPDIR (the drive's database by
// tests/fixtures/kobo/make-fixtures, which needs python3).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/kobo/kobo_placing.h"
#include "core/kobo/library_index.h"
#include "core/kobo/nickel_writer.h"
#include "core/platform/file.h"
#include "core/platform/path.h"
#include "core/sqlite.h"
#include "format/event.h"
#include "format/event_line.h"
#include "format/id.h"

namespace {

using namespace quelp;
namespace fs = std::filesystem;

std::string chapter_of(std::size_t bytes, std::vector<std::string> &sentences) {
  static const char *const kWords[] = {"the", "harbour", "lantern", "keeper", "watched", "boats", "come", "home",
                                       "across", "grey", "water", "while", "gulls", "cried", "over", "tide"};
  std::mt19937 random(7);
  std::string body;
  int paragraph = 0;
  while (body.size() < bytes) {
    ++paragraph;
    body += "<p>";
    for (int s = 1; s <= 4; ++s) {
      std::string sentence;
      const int words = 6 + static_cast<int>(random() % 10);
      for (int w = 0; w < words; ++w) sentence += std::string(w ? " " : "") + kWords[random() % std::size(kWords)];
      sentence += " " + std::to_string(paragraph) + "." + std::to_string(s) + ".";
      sentences.push_back(sentence);
      body += "<span class=\"koboSpan\" id=\"kobo." + std::to_string(paragraph) + "." + std::to_string(s) + "\">" +
              sentence + "</span> ";
    }
    body += "</p>\n";
  }
  return "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>c</title></head><body>" +
         body + "</body></html>";
}

void BM_Place200Highlights(benchmark::State &state) {
  std::vector<std::string> sentences;
  const std::string xhtml = chapter_of(500 * 1024, sentences);
  std::vector<format::Locator> locators;
  for (int i = 0; i < 200; ++i) {
    format::Locator locator;
    locator.href = "OEBPS/Text/ch1.xhtml";
    locator.text.highlight = sentences[(sentences.size() - 1) * static_cast<std::size_t>(i) / 199];
    locators.push_back(std::move(locator));
  }
  std::size_t placed = 0;
  for (auto _ : state) {
    for (const format::Locator &locator : locators)
      if (core::place_locator_in_chapter("quelp/A/B.kepub.epub", "OEBPS", locator, core::kobo_chapter_text(xhtml)))
        ++placed;
  }
  benchmark::DoNotOptimize(placed);
  state.counters["highlights"] = 200;
}
BENCHMARK(BM_Place200Highlights)->Unit(benchmark::kMillisecond);

void put(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

struct BenchKobo {
  std::string library;
  std::string drive;
  std::string backups;
};

std::string line(const format::Event &event, std::uint64_t sequence) {
  format::EventLine line{1'700'000'000'000 + sequence, 0, format::parse_device_id("mac-1").value(), sequence, event,
                         nullptr};
  return format::write_event_line(line).value() + "\n";
}

const BenchKobo &bench_kobo() {
  static const BenchKobo kobo = [] {
    constexpr int kRows = 1000;
    const std::string base = (fs::temp_directory_path() / "quelp-bench-nickel").string();
    BenchKobo made{base + "/lib", base + "/drive", base + "/backups"};
    if (fs::exists(base + "/ready")) return made;
    fs::remove_all(base);
    fs::create_directories(made.library + "/.quelp");
    put(made.library + "/.quelp/quelp.json", "{\"version\": 1}\n");
    std::string command = "python3 '" + std::string(QUELP_SOURCE_DIR) + "/tests/fixtures/kobo/make-fixtures' '" +
                          made.drive + "'";
    if (std::system(command.c_str()) != 0) std::abort();
    fs::create_directories(made.drive + "/.adds/quelp");
    put(made.drive + "/.adds/quelp/settings.json", "{\"deviceId\": \"kobo-1\"}\n");
    auto db = core::SqliteDb::open(made.drive + "/.kobo/KoboReader.sqlite", {.read_write = true});
    if (!db || !db->execute("BEGIN")) std::abort();
    for (int i = 0; i < kRows; ++i) {
      const std::string n = std::to_string(i);
      const std::string folder = made.library + "/Author " + n + "/Book " + n;
      char book_text[27] = {};
      char edition_text[27] = {};
      std::snprintf(book_text, sizeof book_text, "01j00000000000000000%06db", i);
      std::snprintf(edition_text, sizeof edition_text, "01j00000000000000000%06de", i);
      const format::BookId book = format::parse_id<format::BookId>(book_text).value();
      format::EditionAdded added;
      added.id = format::parse_id<format::EditionId>(edition_text).value();
      added.file = "Ebook/Book " + n + ".epub";
      added.hash = std::string(64, 'a');
      fs::create_directories(folder + "/.quelp");
      put(
          folder + "/.quelp/mac-1.jsonl",
          line(format::make_event<format::EventKind::LogStarted>({book}), 1) +
              line(format::make_event<format::EventKind::BookImported>({book}), 2) +
              line(format::make_event<format::EventKind::EditionAdded>(std::move(added)), 3));
      auto insert = db->prepare(
          "INSERT INTO content (ContentID, ContentType, MimeType, ___UserID, ReadStatus) VALUES (?1, '6', "
          "'application/x-kobo-epub+zip', '', 0)");
      if (!insert || !insert->bind_text(1, "file:///mnt/onboard/books/Book " + n + ".kepub.epub") || !insert->run())
        std::abort();
    }
    if (!db->execute("COMMIT")) std::abort();
    put(base + "/ready", "");
    return made;
  }();
  return kobo;
}

void BM_NoChangePass(benchmark::State &state) {
  const BenchKobo &kobo = bench_kobo();
  const format::DeviceId device = format::parse_device_id("kobo-1").value();
  const core::KoboLibraryIndex index = core::build_kobo_library_index(kobo.library, device);
  std::size_t kept = 0;
  for (auto _ : state) {
    auto result = core::write_nickel_database(kobo.library, index, kobo.drive, kobo.backups, {});
    if (!result || core::nickel_pass_changed(*result)) {
      state.SkipWithError("the pass failed or changed the database");
      break;
    }
    kept = result->positions_kept.size();
  }
  state.counters["rows"] = static_cast<double>(kept);
}
BENCHMARK(BM_NoChangePass)->Unit(benchmark::kMillisecond);

}  // namespace
