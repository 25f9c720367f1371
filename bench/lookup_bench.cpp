// The metadata look-up's local work: reading the ISBNs printed in a
// generated EPUB of 200 documents, and a whole look-up of one edition with
// the Open Library provider answered from a warm answer cache (no request).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/fetch/online.h"
#include "core/fetch/openlibrary.h"
#include "core/test_zip.h"

namespace {

using namespace quelp::core;

std::string temp_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quelp-lookup-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// 200 documents of about 6 KB; the ISBN sentence in document `isbn_at`.
std::string make_book(int documents, int isbn_at) {
  std::vector<testing::TestZipEntry> entries;
  entries.emplace_back("mimetype", "application/epub+zip");
  entries.emplace_back("META-INF/container.xml",
                       "<container><rootfiles><rootfile full-path=\"OEBPS/content.opf\"/></rootfiles></container>");
  std::string manifest, spine;
  std::vector<testing::TestZipEntry> docs;
  for (int d = 0; d < documents; ++d) {
    std::string body = "<?xml version=\"1.0\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>C</title>"
                       "</head><body>\n";
    while (body.size() < 6000) body += "<p>The lantern was lit at dusk, as it had been every night for a hundred years.</p>\n";
    if (d == isbn_at) body += "<p>ISBN 978-0-306-40615-7 (ebook)</p><p>ISBN 978-0-441-01359-3 (paperback)</p>\n";
    body += "</body></html>\n";
    const std::string id = "d" + std::to_string(d);
    manifest += "<item id=\"" + id + "\" href=\"" + id + ".xhtml\" media-type=\"application/xhtml+xml\"/>\n";
    spine += "<itemref idref=\"" + id + "\"/>\n";
    docs.emplace_back("OEBPS/" + id + ".xhtml", std::move(body), true);
  }
  entries.emplace_back("OEBPS/content.opf",
                       "<?xml version=\"1.0\"?>\n<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\">"
                       "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>Big</dc:title></metadata>"
                       "<manifest>" + manifest + "</manifest><spine>" + spine + "</spine></package>\n",
                       true);
  for (auto& d : docs) entries.push_back(std::move(d));
  return testing::make_test_zip(entries);
}

void isbns_bench(benchmark::State& state, int isbn_at) {
  const std::string folder = temp_folder();
  const std::string path = folder + "/book.epub";
  std::ofstream(path, std::ios::binary) << make_book(200, isbn_at);
  for (auto _ : state) {
    auto found = isbns_in_edition_file(path);
    if (!found || found->size() != 2) state.SkipWithError("ISBNs not found");
    benchmark::DoNotOptimize(found);
  }
  std::filesystem::remove_all(folder);
}
// On the last page, where imprints usually are: read after the first ten.
void BM_IsbnsOnTheLastOf200(benchmark::State& state) { isbns_bench(state, 199); }
// In the middle: every document is read.
void BM_IsbnsInTheMiddleOf200(benchmark::State& state) { isbns_bench(state, 100); }
BENCHMARK(BM_IsbnsOnTheLastOf200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IsbnsInTheMiddleOf200)->Unit(benchmark::kMillisecond);

// Open Library's answers for one edition, by URL; counts what is asked.
class Answers final : public FetchTransport {
 public:
  std::map<std::string, std::string> bodies;
  std::atomic<int> asked{0};
  std::expected<HttpResponse, std::string> get(const std::string& url) override {
    ++asked;
    auto found = bodies.find(url);
    if (found == bodies.end()) return HttpResponse{.status = 404, .body = ""};
    return HttpResponse{.status = 200, .body = found->second};
  }
};

void BM_WarmCacheLookup(benchmark::State& state) {
  const std::string folder = temp_folder();
  Answers transport;
  const std::string api = "https://openlibrary.org";
  transport.bodies[api + "/isbn/9780306406157.json"] =
      R"j({"key": "/books/OL7353617M", "title": "The Lantern Keeper (Deluxe)", "subtitle": "A Novel",
      "publishers": ["Quill Press"], "publish_date": "2020", "isbn_13": ["9780306406157"],
      "physical_format": "ebook", "languages": [{"key": "/languages/eng"}], "works": [{"key": "/works/OL45804W"}],
      "authors": [{"key": "/authors/OL23919A"}], "covers": [8739161]})j";
  transport.bodies[api + "/works/OL45804W.json"] =
      R"({"title": "The Lantern Keeper", "description": "A keeper and her lantern.", "subjects": ["Lighthouses"]})";
  transport.bodies[api + "/authors/OL23919A.json"] = R"({"name": "Ada Quill"})";
  const OpenLibraryProvider provider;
  const Provider* providers[] = {&provider};
  LookupSubject subject;
  subject.metadata.title = "The Lantern Keeper";
  subject.metadata.creators = {creator_with_role("Ada Quill", "aut")};
  subject.metadata.language = "en";
  subject.file_isbns = {{"9780306406157", FormatClass::digital}};
  subject.genre_limit = 5;
  subject.kind = quelp::format::EditionKind::Ebook;
  {
    FetchClient warm(transport, folder, {std::chrono::seconds(2), std::chrono::seconds(4)});
    find_edition_online(warm, providers, subject);  // fills the cache
  }
  const int before = transport.asked;
  for (auto _ : state) {
    FetchClient client(transport, folder, {std::chrono::seconds(2), std::chrono::seconds(4)});
    LookupOutcome outcome = find_edition_online(client, providers, subject);
    if (!outcome.sure) state.SkipWithError("not found surely");
    benchmark::DoNotOptimize(outcome);
  }
  state.counters["requests"] = transport.asked - before;
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_WarmCacheLookup)->Unit(benchmark::kMicrosecond);

}  // namespace
