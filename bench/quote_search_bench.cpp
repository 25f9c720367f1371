// Finding typed quotes in a book: a generated EPUB of 20 chapters and about
// 2 MB of text, and 200 passages of it typed the way people type them
// (straight quotes and hyphens, single spaces), as the new highlights of one
// Edition.md would be. Each stands exactly once in the book, so every search
// reads the whole text.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/epub/open_edition.h"
#include "core/epub/passage.h"
#include "core/epub/search.h"
#include "core/epub/text.h"
#include "core/test_zip.h"

namespace {

using namespace quelp::core;

constexpr int kChapters = 20;
constexpr std::size_t kChapterBytes = 110 * 1024;
constexpr int kQuotes = 200;

std::string make_book_file() {
  std::mt19937 random(42);
  const std::vector<std::string> words = {
      "the",    "garden", "night",  "lantern", "river",   "caf\u00e9", "\u00e9lodie", "frost",
      "stone",  "quiet",  "window", "it\u2019s", "isn\u2019t", "\u2013", "\u201cnever\u201d", "walked",
      "under",  "silver", "moss",   "bridge",  "and",     "of",        "a",           "in",
      "slowly", "morning", "bells", "harbour", "salt",    "wind",      "\u2026",      "field"};
  std::vector<testing::TestZipEntry> entries;
  entries.emplace_back("mimetype", "application/epub+zip");
  entries.emplace_back("META-INF/container.xml",
                       "<container><rootfiles><rootfile full-path=\"content.opf\"/></rootfiles></container>");
  std::string manifest, spine;
  std::vector<testing::TestZipEntry> chapters;
  for (int c = 0; c < kChapters; ++c) {
    std::string body = "<html><head><title>C</title></head><body>\n<p>";
    while (body.size() < kChapterBytes) {
      body += words[random() % words.size()];
      const unsigned r = random() % 40;
      body += r == 0 ? "</p>\n<p>" : r == 1 ? "\n    " : " ";
    }
    body += "</p></body></html>\n";
    const std::string name = "c" + std::to_string(c) + ".xhtml";
    manifest += "<item id=\"c" + std::to_string(c) + "\" href=\"" + name + "\" media-type=\"application/xhtml+xml\"/>";
    spine += "<itemref idref=\"c" + std::to_string(c) + "\"/>";
    chapters.emplace_back(name, body, true);
  }
  entries.emplace_back("content.opf",
                       "<package version=\"3.0\"><metadata><dc:title xmlns:dc=\"x\">B</dc:title></metadata><manifest>" +
                           manifest + "</manifest><spine>" + spine + "</spine></package>");
  for (auto& chapter : chapters) entries.push_back(std::move(chapter));
  char path[] = "/tmp/quelp-quote-bench-XXXXXX.epub";
  const int fd = mkstemps(path, 5);
  close(fd);
  std::ofstream(path, std::ios::binary) << testing::make_test_zip(entries);
  return path;
}

// A passage as typed: the book's curly quotes, dashes and ellipses straight.
std::string typed(std::u32string_view passage) {
  std::u32string out;
  for (char32_t c : passage) {
    if (c == U'\u2019') out += U'\'';
    else if (c == U'\u201c' || c == U'\u201d') out += U'"';
    else if (c == U'\u2013') out += U'-';
    else if (c == U'\u2026') out += U"...";
    else out += c;
  }
  return chars_text(out);
}

struct Fixture {
  OpenedEpub epub;
  std::vector<std::string> quotes;
};

Fixture& fixture() {
  static Fixture f = [] {
    const std::string path = make_book_file();
    OpenedEpub epub = *open_epub_for_reading(path);
    unlink(path.c_str());  // the archive keeps its file open
    const EditionTexts texts = read_edition_texts(epub);
    std::mt19937 random(7);
    std::vector<std::string> quotes;
    while (quotes.size() < kQuotes) {
      const auto& chapter = texts.chapters[random() % texts.chapters.size()];
      const std::u32string& text = chapter->text;
      const std::size_t start = random() % (text.size() - 200);
      const std::string quote = typed(std::u32string_view(text).substr(start, 60 + random() % 40));
      if (find_quote_in_edition(texts, quote, std::nullopt, false)) quotes.push_back(quote);
    }
    return Fixture{std::move(epub), std::move(quotes)};
  }();
  return f;
}

// One Edition.md with 200 new highlights: the chapter texts made once, then
// every quote found.
void BM_Resolve200Highlights(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    const EditionTexts texts = read_edition_texts(f.epub);
    for (const std::string& quote : f.quotes) benchmark::DoNotOptimize(find_quote_in_edition(texts, quote, {}, false));
  }
}
BENCHMARK(BM_Resolve200Highlights)->Unit(benchmark::kMillisecond);

// Making the chapter texts alone: reading, inflating, cleaning and folding.
void BM_ReadEditionTexts(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t chars = 0;
  for (auto _ : state) {
    const EditionTexts texts = read_edition_texts(f.epub);
    chars = 0;
    for (const auto& chapter : texts.chapters) chars += chapter->text.size();
    benchmark::DoNotOptimize(chars);
  }
  state.counters["chars"] = static_cast<double>(chars);
}
BENCHMARK(BM_ReadEditionTexts)->Unit(benchmark::kMillisecond);

// The passage search of `annotations add --text`: every chapter read,
// inflated, turned into text and into its search form, then scanned. A
// passage that isn't in the book is the slowest case: nothing stops the scan.
void BM_FindPassageNotInTheBook(benchmark::State& state) {
  Fixture& f = fixture();
  const std::vector<quelp::format::Locator> positions = edition_positions(f.epub);
  for (auto _ : state) benchmark::DoNotOptimize(find_passage_places(f.epub, positions, "the quiet zebra"));
}
BENCHMARK(BM_FindPassageNotInTheBook)->Unit(benchmark::kMillisecond);

// A phrase found a few hundred times, each place made into a locator with
// its context.
void BM_FindPassageManyTimes(benchmark::State& state) {
  Fixture& f = fixture();
  const std::vector<quelp::format::Locator> positions = edition_positions(f.epub);
  std::size_t found = 0;
  for (auto _ : state) {
    found = find_passage_places(f.epub, positions, "THE  Garden").size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["places"] = static_cast<double>(found);
}
BENCHMARK(BM_FindPassageManyTimes)->Unit(benchmark::kMillisecond);

}  // namespace
