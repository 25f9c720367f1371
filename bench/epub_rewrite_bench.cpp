// Rewriting EPUBs in memory: a publisher change on a generated 100 MB book of
// 200 entries (its deflated chapters and stored images are copied as their
// bytes), and the
// epub3 upgrade of a generated EPUB 2 book of 300 chapters with an NCX.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "core/epub/mod.h"
#include "core/epub/transform/epub3.h"
#include "core/test_zip.h"

namespace {

using namespace quelp::core;

std::string container() {
  return "<container><rootfiles><rootfile full-path=\"OEBPS/content.opf\"/></rootfiles></container>";
}

std::string epub2_package(const std::string& manifest, const std::string& spine) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"2.0\" "
         "unique-identifier=\"uid\">\n  <metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
         "xmlns:opf=\"http://www.idpf.org/2007/opf\">\n    <dc:title>Big Book</dc:title>\n"
         "    <dc:creator opf:role=\"aut\" opf:file-as=\"Quill, Ada\">Ada Quill</dc:creator>\n"
         "    <dc:identifier id=\"uid\" opf:scheme=\"uuid\">0f8e</dc:identifier>\n"
         "    <dc:publisher>Old Press</dc:publisher>\n    <dc:language>en</dc:language>\n  </metadata>\n  <manifest>\n" +
         manifest + "    <item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>\n  </manifest>\n"
         "  <spine toc=\"ncx\">\n" + spine + "  </spine>\n</package>\n";
}

// A book of `chapters` deflated chapters of about `chapter_bytes` each and
// `images` stored images of `image_bytes` random bytes.
std::string make_book(int chapters, std::size_t chapter_bytes, int images = 0, std::size_t image_bytes = 0) {
  std::mt19937 random(7);
  std::vector<testing::TestZipEntry> entries;
  entries.emplace_back("mimetype", "application/epub+zip");
  entries.emplace_back("META-INF/container.xml", container());
  std::string manifest, spine, nav_points;
  std::vector<testing::TestZipEntry> parts;
  for (int c = 0; c < chapters; ++c) {
    std::string body = "<?xml version=\"1.0\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>C</title>"
                       "</head><body>\n<p>";
    while (body.size() < chapter_bytes) {
      // Random letters deflate poorly, so the archive stays about as large.
      for (int w = 0; w < 8; ++w) body += static_cast<char>('a' + random() % 26);
      body += random() % 30 == 0 ? "</p>\n<p>" : " ";
    }
    body += "</p></body></html>\n";
    const std::string id = "c" + std::to_string(c);
    manifest += "    <item id=\"" + id + "\" href=\"Text/" + id + ".xhtml\" media-type=\"application/xhtml+xml\"/>\n";
    spine += "    <itemref idref=\"" + id + "\"/>\n";
    nav_points += "<navPoint id=\"n" + id + "\"><navLabel><text>Chapter " + std::to_string(c) +
                  "</text></navLabel><content src=\"Text/" + id + ".xhtml\"/></navPoint>\n";
    parts.emplace_back("OEBPS/Text/" + id + ".xhtml", std::move(body), true);
  }
  for (int i = 0; i < images; ++i) {
    std::string image(image_bytes, '\0');
    for (char& c : image) c = static_cast<char>(random());
    const std::string id = "i" + std::to_string(i);
    manifest += "    <item id=\"" + id + "\" href=\"Images/" + id + ".jpg\" media-type=\"image/jpeg\"/>\n";
    parts.emplace_back("OEBPS/Images/" + id + ".jpg", std::move(image));
  }
  entries.emplace_back("OEBPS/content.opf", epub2_package(manifest, spine), true);
  entries.emplace_back("OEBPS/toc.ncx",
                       "<?xml version=\"1.0\"?>\n<ncx xmlns=\"http://www.daisy.org/z3986/2005/ncx/\" version=\"2005-1\">"
                       "<navMap>\n" + nav_points + "</navMap></ncx>\n",
                       true);
  for (auto& p : parts) entries.push_back(std::move(p));
  return testing::make_test_zip(entries);
}

void BM_PublisherChange100MB(benchmark::State& state) {
  // 100 chapters and 96 images, with mimetype, container, package and NCX
  // 200 entries and 100 MB, most of it in the images, as in real books.
  const std::string book = make_book(100, 20 * 1024, 96, 100 * 1000 * 1000 / 96);
  quelp::format::MetadataChanges changes;
  changes.publisher = "Harbour Press";
  for (auto _ : state) {
    state.PauseTiming();
    std::string bytes = book;
    state.ResumeTiming();
    auto result = rewrite_epub_metadata(std::move(bytes), {}, changes, std::nullopt);
    if (!result || !result->bytes) state.SkipWithError("rewrite failed");
    benchmark::DoNotOptimize(result);
  }
  state.counters["MB"] = static_cast<double>(book.size()) / 1e6;
}
BENCHMARK(BM_PublisherChange100MB)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Epub3Upgrade300Chapters(benchmark::State& state) {
  const std::string book = make_book(300, 6 * 1024);
  const std::vector<EpubTransformRun> runs{{epub3_transform(), 1715000000000}};
  for (auto _ : state) {
    state.PauseTiming();
    std::string bytes = book;
    state.ResumeTiming();
    auto result = rewrite_epub_metadata(std::move(bytes), runs, {}, std::nullopt);
    if (!result || !result->bytes || !result->skipped.empty()) state.SkipWithError("upgrade failed");
    benchmark::DoNotOptimize(result);
  }
  state.counters["MB"] = static_cast<double>(book.size()) / 1e6;
}
BENCHMARK(BM_Epub3Upgrade300Chapters)->Unit(benchmark::kMillisecond);

}  // namespace
