// The Inventaire provider over answers shaped as Inventaire's public API
// documents them (/api/search, /api/entities/by-uris with its "entities" and
// "redirects", /api/entities/reverse-claims with its "uris"), served by a
// scripted transport: which requests each road makes and what it reads.
#include "core/fetch/inventaire.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/fetch/fetch_test_support.h"

namespace quelp::core {
namespace {

using namespace std::chrono_literals;
using testing::ok;

const std::string kBase = "https://inventaire.io";
const std::string kAttributes = "&attributes=info%7Clabels%7Cclaims%7Cimage";
const std::string kEdition1 = "inv:0123456789abcdef0123456789abcdef";
const std::string kEdition2 = "inv:00000000000000000000000000000002";
const std::string kEdition3 = "inv:00000000000000000000000000000003";

std::string entities_url(const std::string& joined) { return kBase + "/api/entities/by-uris?uris=" + joined + kAttributes; }
std::string reverse_url(const std::string& work) {
  return kBase + "/api/entities/reverse-claims?property=wdt:P629&value=" + work;
}

class InventaireRoads : public ::testing::Test {
 protected:
  std::vector<Candidate> lookup(const LookupQuery& query) {
    auto found = provider.lookup(client, query);
    EXPECT_TRUE(found.has_value()) << (found ? std::string() : format::display_format_error(found.error()));
    return found ? std::move(*found) : std::vector<Candidate>{};
  }
  testing::FakeClock clock;
  testing::ScriptedTransport transport{clock};
  FetchClient client{transport, std::nullopt, {2s, 4s}, clock};
  InventaireProvider provider;
  InventaireContext context{client, kBase, std::nullopt};
};

TEST(InventaireUris, OnlyTheThreeSafeFormsMayBeAsked) {
  for (const char* uri : {"wd:Q1", "wd:Q42", "inv:0123456789abcdef0123456789abcdef", "isbn:9780306406157"})
    EXPECT_TRUE(is_inventaire_uri(uri)) << uri;
  for (const char* uri : {"wd:Q", "wd:Q0", "wd:Q01", "wd:q1", "wd:Q1 ", "inv:x&uris=y", "inv:0123456789ABCDEF0123456789abcdef",
                          "inv:0123", "isbn:0306406152", "isbn:9770306406157", "isbn:978030640615X", "wd:Q1%7Cwd:Q2", ""})
    EXPECT_FALSE(is_inventaire_uri(uri)) << uri;
}

TEST_F(InventaireRoads, FetchesEntitiesFiftyAtATimeInByteOrderAndFollowsRedirects) {
  std::vector<std::string> uris;
  for (int i = 120; i >= 1; --i) uris.push_back("wd:Q" + std::to_string(i));
  uris.push_back("wd:Q7");            // a repeat
  uris.push_back("inv:x&uris=y");     // never put into a request
  std::vector<std::string> sorted(uris.begin(), uris.begin() + 120);
  std::sort(sorted.begin(), sorted.end());
  auto joined = [&](std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) out += (i > from ? "%7C" : "") + sorted[i];
    return out;
  };
  transport.script(entities_url(joined(0, 50)),
                   {ok(R"({"entities": {"wd:Q1": {"type": "work", "uri": "wd:Q1"}, "inv:00000000000000000000000000000009": {"type": "edition"}},
                           "redirects": {"wd:Q10": "wd:Q1", "wd:Q100": "wd:Q999", "isbn:9780306406157": "inv:00000000000000000000000000000009"}})")});
  auto map = fetch_inventaire_entities(context, uris);
  ASSERT_TRUE(map.has_value());
  const auto sent = transport.urls();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], entities_url(joined(0, 50)));
  EXPECT_EQ(sent[1], entities_url(joined(50, 100)));
  EXPECT_EQ(sent[2], entities_url(joined(100, 120)));
  for (const std::string& url : sent) EXPECT_EQ(url.find("inv:x"), std::string::npos);
  EXPECT_EQ(map->size(), 4u);
  EXPECT_EQ(map->at("wd:Q10"), map->at("wd:Q1"));
  EXPECT_TRUE(map->contains("isbn:9780306406157"));
  EXPECT_FALSE(map->contains("wd:Q100"));

  transport.sent.clear();
  auto none = fetch_inventaire_entities(context, {"inv:x&uris=y"});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(transport.sent.empty());
}

TEST_F(InventaireRoads, InventairesOwnIdentifierWinsAndGivesOneWorkWithItsEditions) {
  const std::string work = "inv:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  transport.script(reverse_url(work), {ok(R"({"uris": [")" + kEdition1 + R"(", ")" + kEdition2 + R"(", "inv:x&uris=y", ")" +
                                          kEdition3 + R"("]})")});
  transport.script(entities_url(kEdition2 + "%7C" + kEdition3 + "%7C" + kEdition1 + "%7C" + work),
                   {ok(R"({"entities": {
      ")" + work + R"(": {"type": "work", "uri": ")" + work + R"(", "originalLang": "fr",
          "labels": {"fr": "L'Étranger", "en": "The Stranger"}, "claims": {"wdt:P1680": ["Roman"]}},
      ")" + kEdition1 + R"(": {"type": "edition", "claims": {"wdt:P577": ["1942-05"]}},
      ")" + kEdition2 + R"(": {"type": "edition", "claims": {"wdt:P577": ["1946"]}},
      ")" + kEdition3 + R"(": {"type": "edition", "claims": {"wdt:P577": ["1988"]}}}})")});
  LookupQuery query;
  query.identifiers = {{"inventaire", " " + work + " "}, {"wikidata", "Q42"}};
  query.language = "eng";
  query.title = "The Stranger";
  auto found = lookup(query);
  ASSERT_EQ(found.size(), 1u);
  for (const std::string& url : transport.urls()) EXPECT_EQ(url.find("Q42"), std::string::npos) << url;
  EXPECT_EQ(transport.urls().size(), 2u);  // the reverse claims, the works and editions; nothing related
  const Candidate& c = found[0];
  // English preferred: the English label, and the French work's subtitle dropped.
  EXPECT_EQ(c.metadata.title, "The Stranger");
  EXPECT_EQ(c.metadata.subtitle, std::nullopt);
  EXPECT_EQ(c.title_language, "en");
  EXPECT_EQ(c.metadata.identifiers, (format::TextMap{{"inventaire", work}}));
  ASSERT_EQ(c.editions.size(), 3u);
  EXPECT_EQ(c.editions[0].published, "1942-05");
  EXPECT_EQ(c.editions[2].published, "1988");
  EXPECT_FALSE(c.from_search);
  EXPECT_EQ(c.source, "inventaire");
}

TEST_F(InventaireRoads, IdentifiersThatAreNotUrisFallToTheIsbnRoad) {
  const std::string isbn_uri = "isbn:9780441478125";
  transport.script(entities_url(isbn_uri), {ok(R"({"entities": {")" + kEdition1 + R"(": {"type": "edition", "uri": ")" + kEdition1 + R"(",
      "image": {"url": "/img/entities/12ab"},
      "claims": {"wdt:P629": ["wd:Q1"], "wdt:P212": ["978-0-441-47812-5"], "wdt:P1476": [" The Left Hand of Darkness "],
                 "wdt:P1680": ["  "]}}},
      "redirects": {")" + isbn_uri + R"(": ")" + kEdition1 + R"("}})")});
  transport.script(reverse_url("wd:Q1"), {ok(R"({"uris": [")" + kEdition2 + R"(", ")" + kEdition1 + R"("]})")});
  transport.script(entities_url(kEdition2 + "%7C" + kEdition1 + "%7Cwd:Q1"), {ok(R"({"entities": {
      "wd:Q1": {"type": "work", "uri": "wd:Q1", "labels": {"en": "Left Hand"}, "claims": {"wdt:P1680": ["A Novel"]}},
      ")" + kEdition1 + R"(": {"type": "edition", "claims": {"wdt:P212": ["9780441478125"], "wdt:P123": ["wd:Q50"]}},
      ")" + kEdition2 + R"(": {"type": "edition", "claims": {"wdt:P212": ["9780306406157"]}}}})")});
  transport.script(entities_url("wd:Q50"), {ok(R"({"entities": {"wd:Q50": {"labels": {"en": "Ace Books"}}}})")});

  LookupQuery query;
  query.identifiers = {{"inventaire", "inv"}, {"wikidata", "42"}};
  query.isbns = {"9780306406157", "9780441478125"};  // the first finds nothing
  auto found = lookup(query);
  ASSERT_EQ(found.size(), 1u);
  const Candidate& c = found[0];
  EXPECT_EQ(c.metadata.title, "The Left Hand of Darkness");
  EXPECT_EQ(c.metadata.subtitle, std::nullopt);
  ASSERT_EQ(c.editions.size(), 2u);
  EXPECT_TRUE(c.editions[0].looked_up);
  EXPECT_EQ(c.editions[0].isbns, std::vector<std::string>{"9780441478125"});
  EXPECT_EQ(c.editions[0].publisher, "Ace Books");  // the work's own reading of it
  ASSERT_EQ(c.editions[0].covers.size(), 1u);
  EXPECT_EQ(c.editions[0].covers[0].url, kBase + "/img/entities/12ab");
  EXPECT_FALSE(c.editions[1].looked_up);
  EXPECT_EQ(c.editions[1].isbns, std::vector<std::string>{"9780306406157"});
  EXPECT_EQ(transport.count(entities_url("isbn:9780306406157")), 1u);
}

TEST_F(InventaireRoads, SearchReadsWorksSeriesPlacesLanguagesAndEditions) {
  transport.script(kBase + "/api/search?types=works&search=The+Left+Hand+of+Darkness+Ursula+K.+Le+Guin&limit=3",
                   {ok(R"({"results": [
      {"uri": "wd:Q1", "label": "the left hand of darkness: a novel"},
      {"uri": "wd:Q2", "label": "The Lathe of Heaven"},
      {"uri": "inv:x&uris=y", "label": "The Left Hand of Darkness"},
      {"label": "The Left Hand of Darkness"},
      {"uri": "wd:Q3", "label": "The Left Hand of Darkness"}]})")});
  transport.script(reverse_url("wd:Q1"), {ok(R"({"uris": [")" + kEdition1 + R"(", ")" + kEdition2 + R"("]})")});
  transport.script(entities_url(kEdition2 + "%7C" + kEdition1 + "%7Cwd:Q1%7Cwd:Q3"), {ok(R"({"entities": {
      "wd:Q1": {"type": "work", "uri": "wd:Q1", "originalLang": "en",
        "labels": {"en": "The Left Hand of Darkness", "fr": "La Main gauche de la nuit"},
        "claims": {"wdt:P50": ["wd:Q10"], "wdt:P179": ["wd:Q20", "wd:Q21"], "wdt:P1545": ["4"], "wdt:P136": ["wd:Q30"],
                   "wdt:P840": ["wd:Q40", "wd:Q41", "wd:Q42", "wd:Q43"], "wdt:P1680": [" A Novel "]}},
      "wd:Q3": {"type": "work", "uri": "wd:Q3", "labels": {"fromclaims": "Darkness"},
        "claims": {"wdt:P179": ["wd:Q20"], "wdt:P1545": ["2.5"], "wdt:P1680": ["Sub"]}},
      ")" + kEdition1 + R"(": {"type": "edition", "claims": {"wdt:P212": ["978-0-441-47812-5"], "wdt:P957": ["0-441-47812-3"],
        "wdt:P648": ["OL123W"], "wdt:P2969": ["12345"], "wdt:P407": ["wd:Q1860"], "wdt:P123": ["wd:Q50"],
        "wdt:P577": ["1969"], "wdt:P437": ["wd:Q128093"]}},
      ")" + kEdition2 + R"(": {"type": "edition", "claims": {"wdt:P407": ["wd:Q1860", "wd:Q150"], "wdt:P577": ["spring"],
        "wdt:P437": ["wd:Q193934"], "wdt:P648": ["OL9M"], "wdt:P2969": ["1", "2"]}}}})")});
  transport.script(entities_url("wd:Q10%7Cwd:Q150%7Cwd:Q1860%7Cwd:Q20%7Cwd:Q21%7Cwd:Q30%7Cwd:Q40%7Cwd:Q41%7Cwd:Q42%7Cwd:Q43%7Cwd:Q50"),
                   {ok(R"({"entities": {
      "wd:Q10": {"labels": {"en": "Ursula K. Le Guin"}},
      "wd:Q20": {"labels": {"de": "Hainish-Zyklus", "en": "Hainish Cycle"}},
      "wd:Q21": {"labels": {"en": "Ekumen"}},
      "wd:Q30": {"labels": {"en": "science fiction"}},
      "wd:Q40": {"labels": {"en": "Karhide"}, "claims": {"wdt:P17": ["wd:Q60"]}},
      "wd:Q41": {"labels": {"en": "Orgoreyn"}, "claims": {"wdt:P17": ["wd:Q41"]}},
      "wd:Q42": {"labels": {"de": "Gethen"}, "claims": {"wdt:P17": ["wd:Q61"]}},
      "wd:Q43": {"labels": {}},
      "wd:Q1860": {"claims": {"wdt:P218": ["en"]}},
      "wd:Q50": {"labels": {"en": "Ace Books"}}}})")});
  transport.script(entities_url("wd:Q60%7Cwd:Q61"), {ok(R"({"entities": {
      "wd:Q60": {"labels": {"en": "Winter"}}, "wd:Q61": {"labels": {"en": "Gethen"}}}})")});

  LookupQuery query;
  query.title = "The Left Hand of Darkness";
  query.authors = {" Ursula K. Le Guin ", "  "};
  auto found = lookup(query);
  EXPECT_EQ(transport.urls().size(), 6u);  // search, two reverse claims, three entity passes
  ASSERT_EQ(found.size(), 2u);

  const Candidate& a = found[0];
  EXPECT_TRUE(a.from_search);
  EXPECT_EQ(a.metadata.title, "The Left Hand of Darkness");
  EXPECT_EQ(a.metadata.subtitle, "A Novel");
  EXPECT_EQ(a.title_language, "en");
  EXPECT_EQ(a.metadata.creators, std::vector<format::Creator>{creator_with_role("Ursula K. Le Guin", "aut")});
  EXPECT_EQ(a.metadata.series, (std::vector<format::Series>{{"Hainish Cycle", std::nullopt}, {"Ekumen", std::nullopt}}));
  EXPECT_EQ(a.metadata.genres, std::vector<std::string>{"science fiction"});
  EXPECT_EQ(a.metadata.locations, (std::vector<format::Location>{
                                      {"Karhide, Winter", "Q40"}, {"Orgoreyn", "Q41"}, {"Gethen", "Q42"}}));
  EXPECT_EQ(a.metadata.identifiers, (format::TextMap{{"inventaire", "wd:Q1"}}));
  ASSERT_EQ(a.editions.size(), 2u);
  const CandidateEdition& e1 = a.editions[0];
  EXPECT_EQ(e1.isbns, std::vector<std::string>{"9780441478125"});
  EXPECT_EQ(e1.identifiers, (format::TextMap{{"goodreads", "12345"}}));
  EXPECT_EQ(e1.language, "en");
  EXPECT_EQ(e1.publisher, "Ace Books");
  EXPECT_EQ(e1.published, "1969");
  EXPECT_EQ(e1.kind, format::EditionKind::Ebook);
  EXPECT_FALSE(e1.looked_up);
  const CandidateEdition& e2 = a.editions[1];
  EXPECT_EQ(e2.language, std::nullopt);
  EXPECT_EQ(e2.published, std::nullopt);
  EXPECT_EQ(e2.kind, format::EditionKind::Print);
  EXPECT_EQ(e2.identifiers, (format::TextMap{{"openlibrary", "OL9M"}}));

  const Candidate& b = found[1];
  EXPECT_EQ(b.metadata.title, "Darkness");
  EXPECT_EQ(b.title_language, std::nullopt);
  EXPECT_EQ(b.metadata.subtitle, std::nullopt);
  EXPECT_EQ(b.metadata.series, (std::vector<format::Series>{{"Hainish Cycle", 2.5}}));
  EXPECT_TRUE(b.editions.empty());
}

TEST_F(InventaireRoads, NoTitleMeansNoSearch) {
  LookupQuery query;
  query.title = "  ";
  query.authors = {"Someone"};
  EXPECT_TRUE(lookup(query).empty());
  EXPECT_TRUE(transport.sent.empty());
}

TEST(InventaireLabels, ChoosesByLanguageThenKeyOrder) {
  auto entity = [](const char* text) { return *format::parse_json(text); };
  const format::JsonValue mixed = entity(R"({"originalLang": "fr", "labels": {"de": "C", "en": "B", "fr": "A"}})");
  EXPECT_EQ(choose_label(mixed, "de"), (std::pair<std::string, std::string>{"C", "de"}));
  EXPECT_EQ(choose_label(mixed, "it"), (std::pair<std::string, std::string>{"B", "en"}));
  const format::JsonValue original = entity(R"({"originalLang": "fre", "labels": {"de": "C", "fr": " A ", "en": " "}})");
  EXPECT_EQ(choose_label(original, std::nullopt), (std::pair<std::string, std::string>{"A", "fr"}));
  const format::JsonValue any = entity(R"({"labels": {"zz": "Z", "aa": " ", "bb": "B"}})");
  EXPECT_EQ(choose_label(any, std::nullopt), (std::pair<std::string, std::string>{"B", "bb"}));
  EXPECT_EQ(label_language(entity(R"({"labels": {"fromclaims": "X"}})"), std::nullopt), std::nullopt);
  EXPECT_EQ(choose_label(entity(R"({"labels": []})"), std::nullopt), std::nullopt);
  EXPECT_EQ(place_name(entity(R"({"labels": {"de": "Wien", "en": "Vienna"}})"), "de"), "Vienna");
}

}  // namespace
}  // namespace quelp::core
