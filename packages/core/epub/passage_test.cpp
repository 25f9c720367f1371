#include "core/epub/passage.h"

#include <gtest/gtest.h>

#include "core/epub/test_epub.h"
#include "core/epub/text.h"
#include "core/platform/test_support.h"

namespace quelp::core {
namespace {

using testing::test_chapter;
using testing::TestSpineItem;

TEST(PassageSearch, SearchFormFoldsCaseAccentsAndSpaces) {
  struct Case {
    std::u32string text;
    std::u32string form;
    std::vector<std::uint32_t> source;
  };
  const Case cases[] = {
      {U"A  b", U"a b", {0, 1, 3}},
      {U"\t\nX", U" x", {0, 2}},                      // white space at the start is one space
      {U"R\u00e9sum\u00c9", U"resume", {0, 1, 2, 3, 4, 5}},
      {U"e\u0301!", U"e!", {0, 2}},                    // a mark of the text itself is dropped
      {U"\ufb01", U"\ufb01", {0}},                     // a ligature stays itself
      {U"\u0130x", U"ix", {0, 1}},                     // İ: i and a dot above, which goes
      {U"\u03a3\u03a3", U"\u03c3\u03c3", {0, 1}},      // capital sigma, without context
      {U"\u00dfa\u00a0\u2003b", U"\u00dfa b", {0, 1, 2, 4}},  // ß lower-cases to itself
      {U"\uac00", U"\u1100\u1161", {0, 0}},            // a Hangul syllable decomposes
  };
  for (const Case& c : cases) {
    const SearchForm form = normalize_for_search(c.text);
    EXPECT_EQ(form.chars, c.form) << chars_text(c.text);
    EXPECT_EQ(form.source, c.source) << chars_text(c.text);
  }
}

class PassageBook : public ::testing::Test {
 protected:
  core::testing::TempDir dir;
  std::optional<OpenedEpub> book;
  std::vector<format::Locator> positions;

  void open(const std::vector<TestSpineItem>& items) {
    book.emplace(testing::open_test_epub(dir / "book.epub", items));
    positions = edition_positions(*book);
  }
  std::vector<format::Locator> find(std::string_view passage) { return find_passage_places(*book, positions, passage); }
};

TEST_F(PassageBook, FindsPlacesCaseAccentsAndSpacingAside) {
  open({{"Text/Ch 1.xhtml", test_chapter("<p>The Caf\u00e9  at\n   dawn, a r\u00e9sum\u00e9.</p><p>aaaa \ufb01ne</p>")},
        {"pic.svg", "<svg/>", "image/svg+xml"},
        {"Text/\u00c9t\u00e9.xhtml", test_chapter("<p>CAFE at dawn</p>")}});
  // "The Café  at\n   dawn, a résumé.aaaa ﬁne": the raw text, not cleaned.
  auto places = find("  cafe AT   dawn ");
  ASSERT_EQ(places.size(), 2u);
  EXPECT_EQ(places[0].href, "Text/Ch%201.xhtml");
  EXPECT_EQ(places[0].type, "application/xhtml+xml");
  EXPECT_EQ(places[0].text.before, "The ");
  EXPECT_EQ(places[0].text.highlight, "Caf\u00e9  at\n   dawn");
  EXPECT_EQ(places[0].text.after, ", a r\u00e9sum\u00e9.aaaa \ufb01ne");
  EXPECT_DOUBLE_EQ(places[0].locations.progression, 4.0 / 39);
  EXPECT_EQ(places[0].locations.position, 1u);
  // The second chapter's href is in locator form, so it has its positions.
  EXPECT_EQ(places[1].href, "Text/%C3%89t%C3%A9.xhtml");
  EXPECT_FALSE(places[1].text.before);  // at the start of its chapter
  EXPECT_FALSE(places[1].text.after);
  EXPECT_EQ(places[1].locations.progression, 0.0);
  EXPECT_EQ(places[1].locations.position, 3u);
  EXPECT_DOUBLE_EQ(*places[1].locations.total_progression, 2.0 / 3);

  EXPECT_EQ(find("resume").size(), 1u);
  EXPECT_EQ(find("fine").size(), 0u);  // no ligature folding
  EXPECT_EQ(find("\ufb01ne").size(), 1u);
  // Matches never overlap: "aaaa" holds "aa" twice, at 0 and 2.
  auto pairs = find("aa");
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].text.before, "The Caf\u00e9  at\n   dawn, a r\u00e9sum\u00e9.");
  EXPECT_EQ(pairs[1].text.before, "he Caf\u00e9  at\n   dawn, a r\u00e9sum\u00e9.aa");
  EXPECT_TRUE(find("   ").empty());
  EXPECT_TRUE(find("").empty());
  EXPECT_TRUE(find("dusk").empty());
}

TEST_F(PassageBook, ChaptersWithoutPositionsSpanTheWholeBook) {
  open({{"a.xhtml", test_chapter("<p>one two</p>")}});
  positions.clear();
  auto places = find("two");
  ASSERT_EQ(places.size(), 1u);
  EXPECT_DOUBLE_EQ(places[0].locations.progression, 4.0 / 7);
  EXPECT_DOUBLE_EQ(*places[0].locations.total_progression, 4.0 / 7);
  EXPECT_FALSE(places[0].locations.position);
}

TEST_F(PassageBook, PositionAndTotalProgressionComeFromTheChaptersSpan) {
  // Stored entries: the first chapter takes 3 positions, the second 1.
  std::string long_text;
  for (int i = 0; i < 450; ++i) long_text += "word ";
  open({{"a.xhtml", test_chapter("<p>" + long_text + "end</p>"), "application/xhtml+xml", false},
        {"b.xhtml", test_chapter("<p>x</p>"), "application/xhtml+xml", false}});
  ASSERT_EQ(positions.size(), 4u);
  auto places = find("end");
  ASSERT_EQ(places.size(), 1u);
  const double f = 2250.0 / 2253;
  EXPECT_DOUBLE_EQ(places[0].locations.progression, f);
  EXPECT_DOUBLE_EQ(*places[0].locations.total_progression, 0.75 * f);
  EXPECT_EQ(places[0].locations.position, 3u);
}

TEST_F(PassageBook, KeepsAtMost500Places) {
  std::string many;
  for (int i = 0; i < 300; ++i) many += "word ";
  open({{"a.xhtml", test_chapter("<p>" + many + "</p>")},
        {"b.xhtml", test_chapter("<p>" + many + "</p>")},
        {"c.xhtml", test_chapter("<p>word</p>")}});
  auto places = find("WORD");
  ASSERT_EQ(places.size(), 500u);
  EXPECT_EQ(places.front().href, "a.xhtml");
  EXPECT_EQ(places.back().href, "b.xhtml");
}

}  // namespace
}  // namespace quelp::core
