// The Open Library provider over answers shaped as Open Library's public API
// documents them (/books/{key}.json, /isbn/{isbn}.json, /works/{key}.json,
// /works/{key}/editions.json, /authors/{key}.json, /search.json), served by
// a scripted transport: which requests each road makes and what it reads.
#include "core/fetch/openlibrary.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/fetch/fetch_test_support.h"
#include "core/platform/test_support.h"

namespace quelp::core {
namespace {

using namespace std::chrono_literals;
using testing::ok;
using testing::status;

const std::string kApi = "https://openlibrary.org";

TEST(OpenLibraryRecords, ReadsDatesFormatsAndPlaces) {
  const std::pair<const char*, std::optional<std::string>> dates[] = {
      {"1987", "1987"},           {"1987-05", "1987-05"},       {"May 1987", "1987-05"},
      {"5 March 1987", "1987-03-05"}, {"March 5, 1987", "1987-03-05"}, {"Sept. 1999", "1999-09"},
      {"c1987", std::nullopt},    {"1987-1988", std::nullopt},  {"1987?", "1987"},
      {"February 30, 2001", "2001"}, {"Spring 1994", "1994"},   {"March 12 15, 1987", "1987"},
      {"Ma 1987", "1987"},        {"dec 2001", "2001-12"},
  };
  for (const auto& [text, date] : dates) EXPECT_EQ(openlibrary_publish_date(text), date) << text;

  const std::pair<const char*, std::optional<format::EditionKind>> formats[] = {
      {"Audio CD", format::EditionKind::Audiobook}, {"Mass Market Paperback", format::EditionKind::Print},
      {"Kindle Edition", format::EditionKind::Ebook}, {"Unknown Binding", std::nullopt}, {"Microform", std::nullopt},
  };
  for (const auto& [text, kind] : formats) EXPECT_EQ(edition_kind_from_format(text), kind) << text;

  const std::pair<const char*, const char*> places[] = {
      {"Boston (Mass.)", "Boston, Massachusetts, United States"},
      {"New York (N.Y.)", "New York, United States"},
      {"Cardiff (Wales)", "Cardiff, Wales, United Kingdom"},
      {"Paris (France)", "Paris, France"},
      {"Springfield (Ill., United States)", "Springfield, Illinois, United States"},
      {"Texas", "Texas"},
      {"Austin (Texas)", "Austin, Texas"},
  };
  for (const auto& [text, name] : places) EXPECT_EQ(place_location_name(text), name) << text;
}

TEST(OpenLibraryRecords, ReadsAnEditionAndAWork) {
  auto edition = format::parse_json(R"j({
    "key": "/books/OL7353617M", "title": "Fantastic Mr. Fox",
    "isbn_13": ["9780140328721", "not an isbn"], "isbn_10": ["0140328726"],
    "publishers": [7, "Puffin"], "publish_date": "October 1, 1988",
    "languages": [{"key": "/languages/fre"}], "physical_format": "Mass Market Paperback",
    "covers": [-1, 0, 8739161, 2.5], "identifiers": {"goodreads": ["1507552"]}})j");
  ASSERT_TRUE(edition);
  CandidateEdition read = parse_openlibrary_edition(*edition, true, "https://covers.openlibrary.org");
  EXPECT_EQ(read.isbns, std::vector<std::string>{"9780140328721"});
  EXPECT_EQ(read.identifiers, (format::TextMap{{"goodreads", "1507552"}, {"openlibrary", "OL7353617M"}}));
  EXPECT_EQ(read.publisher, std::nullopt);
  EXPECT_EQ(read.published, "1988-10-01");
  EXPECT_EQ(read.language, "fr");
  EXPECT_EQ(read.kind, format::EditionKind::Print);
  ASSERT_EQ(read.covers.size(), 1u);
  EXPECT_EQ(read.covers[0].url, "https://covers.openlibrary.org/b/id/8739161-L.jpg");
  EXPECT_TRUE(read.looked_up);

  auto two_languages = format::parse_json(R"j({"languages": [{"key": "/languages/eng"}, {"key": "/languages/fre"}]})j");
  EXPECT_EQ(parse_openlibrary_edition(*two_languages, false, "").language, std::nullopt);

  auto work = format::parse_json(R"j({
    "title": " Fantastic Mr Fox ", "subjects": ["Foxes", "Fiction, general", "nyt:bestseller", "Foxes"],
    "subject_places": ["Boston (Mass.)", "Boston, Massachusetts, United States"],
    "description": {"type": "/type/text", "value": "A *fox*."},
    "authors": [{"author": {"key": "/authors/OL34184A"}, "type": {"key": "/type/author_role"}}]})j");
  OpenLibraryWork w = read_openlibrary_work(*work);
  EXPECT_EQ(w.title, "Fantastic Mr Fox");
  EXPECT_EQ(w.genres, (std::vector<std::string>{"Foxes", "Fiction, general"}));
  ASSERT_EQ(w.locations.size(), 1u);
  EXPECT_EQ(w.description, "<p>A <em>fox</em>.</p>");
  EXPECT_EQ(work_author_keys(*work), std::vector<std::string>{"OL34184A"});
  EXPECT_EQ(openlibrary_author_creator(format::parse_json(R"j({"name": "  "})j").value()), std::nullopt);
}

struct OpenLibraryRoads : ::testing::Test {
  core::testing::TempDir dir;
  testing::FakeClock clock;
  testing::ScriptedTransport transport{clock};
  FetchClient client{transport, std::nullopt, {2s, 4s}, clock};
  OpenLibraryProvider provider;

  void answer(const std::string& path, std::string body) { transport.script(kApi + path, {ok(std::move(body))}); }
};

TEST_F(OpenLibraryRoads, AnEditionKeyThatIsNotFoundFallsToTheIsbns) {
  answer("/isbn/9780140328721.json", R"j({"key": "/books/OL7353617M", "title": "Fantastic Mr. Fox",
      "works": [{"key": "/works/OL45804W"}], "authors": [{"key": "/authors/OL34184A"}, {"key": "/authors/OL9A"},
      {"key": "/authors/../../admin"}], "isbn_13": ["9780140328721"]})j");
  answer("/works/OL45804W.json", R"j({"title": "Fantastic Mr Fox", "subtitle": "A story",
      "authors": [{"author": {"key": "/authors/OL1A"}}]})j");
  answer("/works/OL45804W/editions.json?limit=100", R"j({"entries": [
      {"key": "/books/OL1M", "isbn_13": ["9780306406157"]},
      {"key": "/books/OL7353617M", "isbn_13": ["9780140328721"]}]})j");
  answer("/authors/OL34184A.json", R"j({"name": "Roald Dahl"})j");
  LookupQuery query{.isbns = {"9780000000002", "9780140328721"},
                    .title = "Fox",
                    .identifiers = {{"openlibrary", " OL99M "}}};
  auto found = provider.lookup(client, query);
  ASSERT_TRUE(found) << format::display_format_error(found.error());
  ASSERT_EQ(found->size(), 1u);
  const Candidate& c = (*found)[0];
  EXPECT_FALSE(c.from_search);
  EXPECT_EQ(c.metadata.title, "Fantastic Mr. Fox");
  EXPECT_EQ(c.metadata.subtitle, std::nullopt);  // the edition's title, without a subtitle
  ASSERT_EQ(c.metadata.creators.size(), 1u);      // OL9A isn't there
  EXPECT_EQ(c.metadata.creators[0], creator_with_role("Roald Dahl", "aut"));
  ASSERT_EQ(c.editions.size(), 2u);  // the looked-up record took its own entry's place
  EXPECT_TRUE(c.editions[1].looked_up);
  EXPECT_FALSE(c.editions[0].looked_up);
  std::vector<std::string> urls = transport.urls();
  std::sort(urls.begin() + 3, urls.end());  // the work, its editions and the authors overlap
  EXPECT_EQ(urls, (std::vector<std::string>{
                      kApi + "/books/OL99M.json", kApi + "/isbn/9780000000002.json", kApi + "/isbn/9780140328721.json",
                      kApi + "/authors/OL34184A.json", kApi + "/authors/OL9A.json", kApi + "/works/OL45804W.json",
                      kApi + "/works/OL45804W/editions.json?limit=100"}));
}

TEST_F(OpenLibraryRoads, TheOwnIsbnSkipsTheWorksEditions) {
  answer("/isbn/9780140328721.json", R"j({"key": "/books/OL7353617M", "works": [{"key": "/works/OL45804W"}]})j");
  answer("/works/OL45804W.json", R"j({"title": "Fantastic Mr Fox", "authors": [{"author": {"key": "/authors/OL1A"}}]})j");
  LookupQuery query{.isbns = {"9780140328721"}, .title = "Fox", .isbn = "9780140328721"};
  auto found = provider.lookup(client, query);
  ASSERT_TRUE(found);
  EXPECT_TRUE((*found)[0].metadata.creators.empty());  // no "authors": none, whatever the work says
  EXPECT_EQ(transport.urls(),
            (std::vector<std::string>{kApi + "/isbn/9780140328721.json", kApi + "/works/OL45804W.json"}));
}

TEST_F(OpenLibraryRoads, SearchesByTitleAndFirstAuthor) {
  const std::string search = "/search.json?title=The+Lantern+Keeper&limit=3&fields=key,title,subtitle,author_name";
  answer(search, R"j({"numFound": 4, "docs": [
      {"key": "/works/OL1W", "title": "Another Book"},
      {"key": "/works/OL2W", "title": "THE LANTERN KEEPER: a novel", "author_name": [" Ada Quill ", ""]},
      {"key": "/works/OL3W", "title": "The Lantern Keeper"},
      {"key": "/works/OL4W", "title": "The Lantern Keeper"}]})j");
  answer("/works/OL2W.json", R"j({"title": "The Lantern Keeper"})j");
  answer("/works/OL3W.json", R"j({"title": "The Lantern Keeper", "authors": [{"author": {"key": "/authors/OL7A"}}]})j");
  answer("/authors/OL7A.json", R"j({"name": "B. Writer"})j");
  LookupQuery query{.title = " The Lantern Keeper ", .authors = {"  "}};
  auto found = provider.lookup(client, query);
  ASSERT_TRUE(found) << format::display_format_error(found.error());
  ASSERT_EQ(found->size(), 2u);
  EXPECT_TRUE((*found)[0].from_search);
  EXPECT_EQ((*found)[0].metadata.creators, std::vector<format::Creator>{creator_with_role("Ada Quill", "aut")});
  EXPECT_EQ((*found)[1].metadata.creators, std::vector<format::Creator>{creator_with_role("B. Writer", "aut")});
  for (const std::string& url : transport.urls()) EXPECT_EQ(url.find("OL4W"), std::string::npos) << url;
  EXPECT_EQ(transport.urls()[0], kApi + search);
}

TEST_F(OpenLibraryRoads, AFailedAuthorRequestFailsTheLookup) {
  answer("/search.json?title=Dune&author=Frank+Herbert&limit=3&fields=key,title,subtitle,author_name",
         R"j({"docs": [{"key": "/works/OL5W", "title": "Dune"}]})j");
  answer("/works/OL5W.json", R"j({"title": "Dune", "authors": [{"author": {"key": "/authors/OL8A"}}]})j");
  transport.script(kApi + "/authors/OL8A.json", {status(500)});
  auto found = provider.lookup(client, LookupQuery{.title = "Dune", .authors = {"Frank Herbert"}});
  ASSERT_FALSE(found);
  EXPECT_EQ(format::display_format_error(found.error()),
            "invalid answer: openlibrary: HTTP 500 (" + kApi + "/authors/OL8A.json)");
}

// Answers every author after a pause, counting how many are asked at once.
class SlowAuthors final : public FetchTransport {
 public:
  std::atomic<int> in_flight{0}, most{0}, asked{0};
  std::expected<HttpResponse, std::string> get(const std::string& url) override {
    if (url.find("/authors/") == std::string::npos)
      return HttpResponse{.status = 200, .body = R"j({"title": "Dune", "authors": [)j" + author_list() + "]}"};
    ++asked;
    const int now = ++in_flight;
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    --in_flight;
    const std::string key = url.substr(url.rfind('/') + 1, url.size() - url.rfind('/') - 6);
    return HttpResponse{.status = 200, .body = R"j({"name": "Author )j" + key + "\"}"};
  }
  static std::string author_list() {
    std::string out;
    for (int i = 1; i <= 7; ++i)
      out += std::string(i > 1 ? ", " : "") + R"j({"author": {"key": "/authors/OL)j" + std::to_string(i) + "A\"}}";
    return out;
  }
};

TEST(OpenLibraryAuthors, AtMostFourAtOnceInTheirOrder) {
  testing::FakeClock clock;
  SlowAuthors transport;
  FetchClient client{transport, std::nullopt, {2s, 4s}, clock};
  const OpenLibraryProvider provider;
  LookupQuery query;
  query.identifiers = {{"openlibrary", "OL5W"}};
  auto found = provider.lookup(client, query);
  ASSERT_TRUE(found) << format::display_format_error(found.error());
  ASSERT_EQ(found->size(), 1u);
  std::vector<std::string> names;
  for (const format::Creator& c : (*found)[0].metadata.creators) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Author OL1A", "Author OL2A", "Author OL3A", "Author OL4A", "Author OL5A",
                                             "Author OL6A", "Author OL7A"}));
  EXPECT_EQ(transport.asked, 7);
  EXPECT_LE(transport.most, 4);
  EXPECT_GE(transport.most, 2);
}

}  // namespace
}  // namespace quelp::core
