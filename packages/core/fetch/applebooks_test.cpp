// The Apple Books provider over answers shaped as the public book search
// service documents them (/search and /lookup, each a "results" array of
// objects with kind, trackName, collectionName, artistName, copyright,
// releaseDate and artworkUrl100), served by a scripted transport.
#include "core/fetch/applebooks.h"

#include <gtest/gtest.h>

#include "core/fetch/fetch_test_support.h"

namespace quelp::core {
namespace {

using namespace std::chrono_literals;
using testing::ok;

const std::string kBase = "https://itunes.apple.com";
const std::string kArt = "https://is1-ssl.mzstatic.com/image/thumb/Publication/v4/aa/";

std::string search_url(const std::string& term) {
  return kBase + "/search?term=" + term + "&media=audiobook&entity=audiobook&limit=25";
}

std::string result(const std::string& name, const std::string& artist, const std::string& extra = "",
                   const std::string& art = "A") {
  return R"({"kind": "audiobook", "collectionName": ")" + name + R"(", "artistName": ")" + artist +
         R"(", "artworkUrl100": ")" + kArt + art + R"(/source/100x100bb.jpg")" + extra + "}";
}

class AppleBooksRoads : public ::testing::Test {
 protected:
  std::vector<Candidate> lookup(const LookupQuery& query) {
    auto found = provider.lookup(client, query);
    EXPECT_TRUE(found.has_value()) << (found ? std::string() : format::display_format_error(found.error()));
    return found ? std::move(*found) : std::vector<Candidate>{};
  }
  LookupQuery audiobook(std::vector<std::string> authors = {"Ann Leckie"}) {
    LookupQuery query;
    query.kind = format::EditionKind::Audiobook;
    query.title = "Ancillary Justice";
    query.authors = std::move(authors);
    return query;
  }
  testing::FakeClock clock;
  testing::ScriptedTransport transport{clock};
  FetchClient client{transport, std::nullopt, {2s, 4s}, clock};
  AppleBooksProvider provider;
};

TEST(AppleBooksResults, MatchTheTitleWithoutItsAbridgedQualifierAndAnyArtist) {
  LookupQuery query;
  query.title = "Ancillary Justice";
  query.authors = {"Adjoa Andoh", "Ann Leckie"};
  const std::pair<const char*, bool> cases[] = {
      {R"j({"collectionName": "Ancillary Justice (Unabridged)", "artistName": "Ann Leckie"})j", true},
      {R"j({"collectionName": " ANCILLARY JUSTICE (Abridged Edition) ", "artistName": "Ann Leckie"})j", true},
      {R"j({"collectionName": "Ancillary Justice (Dramatized)", "artistName": "Ann Leckie"})j", false},
      {R"j({"collectionName": "Ancillary Justice", "artistName": "Someone & Ann Leckie"})j", true},
      {R"j({"collectionName": "Ancillary Justice", "artistName": "Someone, Adjoa Andoh"})j", true},
      {R"j({"collectionName": "Ancillary Justice", "artistName": "Someone Else"})j", false},
      {R"j({"collectionName": "Ancillary Justice", "artistName": " "})j", false},
      {R"j({"collectionName": " ", "artistName": "Ann Leckie"})j", false},
      {R"j({"collectionName": "Ancillary Sword", "artistName": "Ann Leckie"})j", false},
      {R"j(["Ancillary Justice"])j", false},
  };
  for (const auto& [text, matches] : cases) EXPECT_EQ(applebooks_result_matches(query, *format::parse_json(text)), matches) << text;
}

TEST_F(AppleBooksRoads, WithoutWhatARoadNeedsNothingIsAsked) {
  EXPECT_TRUE(lookup(audiobook({})).empty());
  LookupQuery blank = audiobook();
  blank.title = "  ";
  EXPECT_TRUE(lookup(blank).empty());
  LookupQuery print;
  print.kind = format::EditionKind::Print;
  print.title = "Ancillary Justice";
  print.authors = {"Ann Leckie"};
  print.isbns = {"9780316246620"};  // another edition's: not this one's own
  EXPECT_TRUE(lookup(print).empty());
  EXPECT_TRUE(transport.sent.empty());
}

TEST_F(AppleBooksRoads, AnAudiobookIsSearchedAndTiesBrokenByPublisherThenYear) {
  const std::string term = "Ancillary+Justice+Ann+Leckie";
  transport.script(search_url(term),
                   {ok(R"({"results": [)" + result("Ancillary Justice (Unabridged)", "Ann Leckie") + "," +
                       result("Ancillary Justice (Dramatized)", "Ann Leckie") + "]}")});
  auto one = lookup(audiobook());
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].metadata.title, "Ancillary Justice");
  EXPECT_EQ(one[0].metadata.creators, std::vector<format::Creator>{creator_with_role("Ann Leckie", "aut")});
  EXPECT_TRUE(one[0].from_search);
  EXPECT_EQ(one[0].source, "applebooks");
  ASSERT_EQ(one[0].editions.size(), 1u);
  EXPECT_EQ(one[0].editions[0].kind, format::EditionKind::Audiobook);
  EXPECT_FALSE(one[0].editions[0].looked_up);
  EXPECT_TRUE(one[0].editions[0].isbns.empty());
  ASSERT_EQ(one[0].editions[0].covers.size(), 1u);
  EXPECT_EQ(one[0].editions[0].covers[0], (CoverLink{kArt + "A/source/10000x10000bb.jpg", 0, 0}));

  // Two matches: the publisher in one copyright decides, whatever the years;
  // else the year; else nothing.
  struct Tie {
    std::string first, second;
    std::optional<std::string> publisher, published;
    std::optional<std::size_t> chosen;  // 0 or 1
  };
  const std::string recorded_a = R"(, "copyright": "℗ 2014 Recorded Books", "releaseDate": "2014-01-07T08:00:00Z")";
  const std::string audible_b = R"(, "copyright": "© 2013 Hachette Audio", "releaseDate": "2013-10-01T07:00:00Z")";
  const std::string audible_c = R"(, "copyright": "© 2014 Hachette Audio", "releaseDate": "2014-10-01T07:00:00Z")";
  const Tie ties[] = {
      {recorded_a, audible_b, "recorded books", "2013", 0},
      {recorded_a, audible_b, "Hachette", "2014-05", 1},
      {audible_b, audible_c, "Hachette Audio", "2014", 1},
      {audible_b, audible_c, "Orbit", "2013", 0},
      {audible_b, audible_c, std::nullopt, "201", std::nullopt},
      {recorded_a, audible_c, "Orbit", "2014", std::nullopt},
      {recorded_a, audible_b, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Tie& tie : ties) {
    transport.script(search_url(term), {ok(R"({"results": [)" + result("Ancillary Justice", "Ann Leckie", tie.first, "0") + "," +
                                           result("Justice", "Ann Leckie") + "," +
                                           result("Ancillary Justice (Unabridged)", "Ann Leckie", tie.second, "1") +
                                           "]}")});
    LookupQuery query = audiobook();
    query.publisher = tie.publisher;
    query.published = tie.published;
    auto found = lookup(query);
    SCOPED_TRACE(tie.publisher.value_or("-") + " " + tie.published.value_or("-"));
    if (!tie.chosen) {
      EXPECT_TRUE(found.empty());
      continue;
    }
    ASSERT_EQ(found.size(), 1u);
    ASSERT_EQ(found[0].editions[0].covers.size(), 1u);
    EXPECT_EQ(found[0].editions[0].covers[0].url, kArt + std::to_string(*tie.chosen) + "/source/10000x10000bb.jpg");
  }
}

TEST_F(AppleBooksRoads, AnyOtherEditionIsLookedUpByItsOwnIsbn) {
  const std::string isbn = "9780316246620";
  transport.script(kBase + "/lookup?isbn=" + isbn, {ok(R"({"resultCount": 4, "results": [
      {"kind": "audiobook", "trackName": "Wrong", "artworkUrl100": ")" + kArt + isbn + R"(/100x100bb.jpg"},
      {"kind": "ebook", "trackName": "Twelve", "artworkUrl100": ")" + kArt + R"(978031624662/100x100bb.jpg"},
      {"kind": "ebook", "trackName": "Wrong prefix", "artworkUrl100": ")" + kArt + R"(9770316246620/100x100bb.jpg"},
      {"kind": "ebook", "trackName": " Ancillary Justice ", "artistName": " Ann Leckie ",
       "artworkUrl100": ")" + kArt + isbn + R"(.rgb.jpg/100x100bb.jpg"}]})")});
  LookupQuery query;
  query.kind = format::EditionKind::Ebook;
  query.title = "Something else";
  query.isbn = isbn;
  auto found = lookup(query);
  ASSERT_EQ(found.size(), 1u);
  const Candidate& c = found[0];
  EXPECT_EQ(c.metadata.title, "Ancillary Justice");
  EXPECT_EQ(c.metadata.creators, std::vector<format::Creator>{creator_with_role("Ann Leckie", "aut")});
  EXPECT_FALSE(c.from_search);
  ASSERT_EQ(c.editions.size(), 1u);
  EXPECT_TRUE(c.editions[0].looked_up);
  EXPECT_EQ(c.editions[0].kind, format::EditionKind::Ebook);
  EXPECT_EQ(c.editions[0].isbns, std::vector<std::string>{isbn});
  ASSERT_EQ(c.editions[0].covers.size(), 1u);
  EXPECT_EQ(c.editions[0].covers[0].url, kArt + isbn + ".rgb.jpg/10000x10000bb.jpg");
  EXPECT_EQ(transport.urls(), std::vector<std::string>{kBase + "/lookup?isbn=" + isbn});
}

TEST_F(AppleBooksRoads, ArtworkThatIsNotHttpsGivesNoCover) {
  const std::string isbn = "9780316246620";
  transport.script(kBase + "/lookup?isbn=" + isbn, {ok(R"({"results": [
      {"kind": "ebook", "trackName": "Ancillary Justice",
       "artworkUrl100": "http://is1.mzstatic.com/image/)" + isbn + R"(/100x100bb.jpg"}]})")});
  LookupQuery query;
  query.isbn = isbn;
  auto found = lookup(query);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0].editions[0].covers.empty());

  const AppleBooksProvider local("http://127.0.0.1:9/applebooks", "http://127.0.0.1:9");
  EXPECT_TRUE(local.artwork_cover(*format::parse_json(R"({"artworkUrl100": "http://127.0.0.1:9/art/1/100x100bb.jpg"})")));
  EXPECT_FALSE(local.artwork_cover(*format::parse_json(R"({"artworkUrl100": "http://127.0.0.1:99/art/100x100bb.jpg"})")));
  EXPECT_FALSE(local.artwork_cover(*format::parse_json(R"({"artworkUrl100": "no-slash"})")));
}

}  // namespace
}  // namespace quelp::core
