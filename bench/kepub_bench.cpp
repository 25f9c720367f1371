// KEPUB conversion: 100 generated novel-sized EPUBs (ten chapters of about
// 100 KB of XHTML each, deflated) converted one after another, with one
// worker thread per conversion and with the default number.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "convert.h"
#include "zip/zip.h"

namespace {

namespace fs = std::filesystem;

constexpr int kBooks = 100;

std::string chapter(std::mt19937& random, int number) {
  static const char* const kWords[] = {"the", "harbour", "lantern", "keeper", "watched", "boats", "come", "home",
                                       "across", "grey", "water", "while", "gulls", "cried", "over", "tide"};
  std::string body;
  while (body.size() < 100 * 1024) {
    body += "<p>";
    const int sentences = 2 + static_cast<int>(random() % 5);
    for (int s = 0; s < sentences; ++s) {
      const int words = 6 + static_cast<int>(random() % 14);
      for (int w = 0; w < words; ++w) {
        std::string word = kWords[random() % std::size(kWords)];
        if (w == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
        body += word;
        if (w == words / 2 && random() % 3 == 0) body += " <em>quietly</em>";
        body += w + 1 < words ? " " : ". ";
      }
    }
    body += "</p>\n";
  }
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>"
         "Chapter " + std::to_string(number) + "</title></head><body><h1>Chapter " + std::to_string(number) +
         "</h1>\n" + body + "</body></html>\n";
}

std::string book(int seed) {
  std::mt19937 random(static_cast<unsigned>(seed));
  std::string manifest, spine;
  quelp::zip::ZipWriter writer;
  writer.add_stored("mimetype", "application/epub+zip");
  writer.add_deflated("META-INF/container.xml",
                      "<container xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\" version=\"1.0\">"
                      "<rootfiles><rootfile full-path=\"OEBPS/content.opf\"/></rootfiles></container>");
  for (int c = 1; c <= 10; ++c) {
    manifest += "<item id=\"c" + std::to_string(c) + "\" href=\"c" + std::to_string(c) +
                ".xhtml\" media-type=\"application/xhtml+xml\"/>";
    spine += "<itemref idref=\"c" + std::to_string(c) + "\"/>";
  }
  writer.add_deflated("OEBPS/content.opf",
                      "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\"><metadata "
                      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:language>en</dc:language></metadata>"
                      "<manifest>" + manifest + "</manifest><spine>" + spine + "</spine></package>");
  for (int c = 1; c <= 10; ++c) writer.add_deflated("OEBPS/c" + std::to_string(c) + ".xhtml", chapter(random, c));
  return writer.finish().value();
}

struct Books {
  fs::path dir;
  std::vector<std::string> inputs;
  Books() {
    char name[] = "/tmp/kepub-bench-XXXXXX";
    dir = ::mkdtemp(name);
    for (int i = 0; i < kBooks; ++i) {
      inputs.push_back((dir / ("book" + std::to_string(i) + ".epub")).string());
      std::ofstream(inputs.back(), std::ios::binary) << book(i);
    }
  }
  ~Books() { fs::remove_all(dir); }
};

void convert_all(benchmark::State& state, unsigned workers) {
  static Books books;
  for (auto _ : state) {
    for (int i = 0; i < kBooks; ++i) {
      const std::string out = (books.dir / "out.kepub.epub").string();  // each replaces the last
      auto converted = tresslin::convert_epub(books.inputs[i].c_str(), out.c_str(), workers);
      if (!converted) state.SkipWithError(converted.error().c_str());
    }
  }
  state.counters["kepubs_per_s"] = benchmark::Counter(kBooks, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_KepubOneWorker(benchmark::State& state) { convert_all(state, 1); }
void BM_KepubDefaultWorkers(benchmark::State& state) { convert_all(state, tresslin::default_workers()); }

BENCHMARK(BM_KepubOneWorker)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_KepubDefaultWorkers)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
