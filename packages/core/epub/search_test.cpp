#include "core/epub/search.h"

#include <gtest/gtest.h>

#include <random>

#include "core/epub/test_epub.h"
#include "core/epub/text.h"

namespace quelp::core {
namespace {

using testing::open_test_epub;
using testing::TempDir;
using testing::test_chapter;

const std::string kGarden = std::string(QUELP_FIXTURES) + "/positions/garden.epub";

std::optional<QuoteMiss> miss(const std::expected<format::Locator, QuoteMiss>& result) {
  if (result) return std::nullopt;
  return result.error();
}

TEST(FoldQuotePunctuation, TypographicFormsAndTheirSources) {
  const FoldedText folded = fold_quote_punctuation(U"\u2018a\u2019\u201Cb\u201D\u2013\u2212\u2026x\u2032\u2033");
  EXPECT_EQ(chars_text(folded.chars), "'a'\"b\"--...x'\"");
  EXPECT_EQ(folded.source, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 8, 8, 9, 10, 11}));
  EXPECT_EQ(chars_text(fold_quote_punctuation(U"\u00E9\uFB01A").chars), "\u00E9\uFB01A");
}

TEST(FindQuoteInText, OccurrencesAndHints) {
  struct Case {
    std::string chapter, quote;
    std::optional<std::size_t> hint;
    QuoteSearch result;
  };
  const std::vector<Case> cases = {
      {"He said \u201CIt\u2019s over \u2013 isn\u2019t it\u2026\u201D twice", "It's over - isn't it...", {},
       CharRange{9, 30}},
      {"a long\nline", " long   line ", {}, std::unexpected(QuoteMiss::NotFound)},  // chapter texts are cleaned
      {"a long line", " long \n  line ", {}, CharRange{2, 11}},
      {"The End", "the end", {}, std::unexpected(QuoteMiss::NotFound)},
      {"aaa", "aa", {}, std::unexpected(QuoteMiss::MoreThanOnce)},
      {"aaa", "aa", 1, CharRange{1, 3}},
      {"aXa", "a", 1, CharRange{0, 1}},  // equal distance: the earlier
      {"ab ab ab", "ab", 5, CharRange{6, 8}},
      {"abc", " \n ", {}, std::unexpected(QuoteMiss::NotFound)},
      {"", "x", 0, std::unexpected(QuoteMiss::NotFound)},
  };
  for (const Case& c : cases) EXPECT_EQ(find_quote_in_text(c.chapter, c.quote, c.hint), c.result) << c.quote;
}

TEST(FindQuoteInText, FastSearchFindsWhatEveryStartFinds) {
  // Without a hint the search runs over UTF-8 bytes; it must agree with the
  // character occurrences, multi-byte and folded characters included.
  const std::u32string alphabet = U"ab\u00e9\u2019'\u2026.\U0001F600";
  std::mt19937 random(11);
  for (int round = 0; round < 3000; ++round) {
    std::u32string text(random() % 30, U'a'), quote(1 + random() % 4, U'a');
    for (char32_t& c : text) c = alphabet[random() % alphabet.size()];
    for (char32_t& c : quote) c = alphabet[random() % alphabet.size()];
    const SearchableChapter chapter = searchable_chapter(chars_text(text));
    const FoldedText needle = fold_quote_punctuation(quote);
    const std::vector<std::size_t> all = find_occurrences(chapter.folded.chars, needle.chars);
    QuoteSearch expected = std::unexpected(all.empty() ? QuoteMiss::NotFound : QuoteMiss::MoreThanOnce);
    if (all.size() == 1)
      expected = CharRange{chapter.folded.source[all[0]], chapter.folded.source[all[0] + needle.chars.size() - 1] + 1};
    ASSERT_EQ(find_quote_in_text(chapter, chars_text(quote), std::nullopt), expected)
        << chars_text(text) << " / " << chars_text(quote);
  }
}

class GardenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_epub_for_reading(kGarden);
    ASSERT_TRUE(opened);
    epub_.emplace(std::move(*opened));
    texts_ = read_edition_texts(*epub_);
  }
  std::expected<format::Locator, QuoteMiss> find(std::string_view quote,
                                                 const std::optional<format::Locator>& hint = {},
                                                 bool point = false) {
    return find_quote_in_edition(texts_, quote, hint, point);
  }
  std::optional<OpenedEpub> epub_;
  EditionTexts texts_;
};

TEST_F(GardenTest, QuotesAsPeopleTypeThem) {
  auto found = find("It's over - isn't it...\" and smiled");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->href, "OEBPS/Text/chapter-1.xhtml");
  EXPECT_EQ(found->type, "application/xhtml+xml");
  EXPECT_EQ(found->text.highlight, "It\u2019s over \u2013 isn\u2019t it\u2026\u201D and smiled");
  EXPECT_EQ(found->text.before, "re the garden began. She said, \u201C");
  EXPECT_EQ(found->locations.position, 1u);
  EXPECT_EQ(found->locations.total_progression, 0.0);
  EXPECT_EQ(found, find_quote_in_edition(*epub_, "It's over - isn't it...\" and smiled", {}, false));

  // Doubled spaces and line breaks count as one space, on both sides.
  EXPECT_TRUE(find("\u00C9lodie walked  to the\ncaf\u00E9"));
  EXPECT_TRUE(find("and smiled at"));
  // Accents, letter case and ligatures must be as the book has them.
  EXPECT_EQ(miss(find("Elodie walked")), QuoteMiss::NotFound);
  EXPECT_EQ(miss(find("the lantern burned")), QuoteMiss::NotFound);
  EXPECT_EQ(miss(find("first frost")), QuoteMiss::NotFound);

  auto ligature = find("\uFB01rst frost");
  ASSERT_TRUE(ligature);
  EXPECT_EQ(ligature->href, "OEBPS/Text/Ch%202.xhtml");
  EXPECT_EQ(ligature->locations.position, 3u);
  EXPECT_DOUBLE_EQ(*ligature->locations.total_progression, 2.0 / 3);
  EXPECT_DOUBLE_EQ(ligature->locations.progression, 8.0 / 158);
  EXPECT_EQ(ligature->text.before, "Two The ");
}

TEST_F(GardenTest, QuotesFoundMoreThanOnceOrNotAtAll) {
  // In two chapters; twice in one chapter; only in a picture page's text.
  EXPECT_EQ(miss(find("The lantern burned low")), QuoteMiss::MoreThanOnce);
  EXPECT_EQ(miss(find("lantern")), QuoteMiss::MoreThanOnce);
  EXPECT_EQ(miss(find("the garden")), QuoteMiss::MoreThanOnce);
  EXPECT_EQ(miss(find("map of paths")), QuoteMiss::NotFound);
  EXPECT_EQ(miss(find("  \n ")), QuoteMiss::NotFound);
}

TEST_F(GardenTest, HintsSettleBetweenOccurrences) {
  format::Locator hint;
  hint.href = "/OEBPS/Text/Ch%202.xhtml#p2";
  hint.locations.progression = 0.9;
  auto near_end = find("lantern", hint);
  ASSERT_TRUE(near_end);
  EXPECT_EQ(near_end->href, "OEBPS/Text/Ch%202.xhtml");
  EXPECT_EQ(near_end->text.after, "\u2019s glass was cold. Her notes ran");
  hint.text.highlight = "The lantern burned low";
  auto by_text = find("The lantern burned low", hint);
  ASSERT_TRUE(by_text);
  EXPECT_EQ(by_text->href, "OEBPS/Text/Ch%202.xhtml");

  // A hint whose chapter lacks the quote, or that names no spine item, or an
  // item without text: the whole book is searched.
  EXPECT_EQ(find("smiled at the river", hint)->href, "OEBPS/Text/chapter-1.xhtml");
  hint.href = "OEBPS/Images/map.svg";
  EXPECT_EQ(miss(find("lantern", hint)), QuoteMiss::MoreThanOnce);
  hint.href = "nowhere.xhtml";
  EXPECT_TRUE(find("smiled at the river", hint));
}

TEST_F(GardenTest, PointsMarkTheStartOfThePassage) {
  auto point = find("smiled at the river", {}, true);
  ASSERT_TRUE(point);
  EXPECT_FALSE(point->text.highlight);
  EXPECT_EQ(point->text.after, "smiled at the river. The lantern");
  EXPECT_EQ(point->text.before, "id, \u201CIt\u2019s over \u2013 isn\u2019t it\u2026\u201D and ");
}

TEST(FindQuoteInEdition, PositionIsTheChaptersLastAtOrBeforeThePlace) {
  TempDir dir;
  // About 3 KiB stored: three positions, at progressions 0, 1/3 and 2/3.
  std::string body;
  for (int i = 0; i < 300; ++i) body += "<p>w" + std::to_string(i) + "</p>\n";
  OpenedEpub epub = open_test_epub(dir / "book.epub", {{"a.xhtml", test_chapter(body), "application/xhtml+xml", false}});
  const EditionTexts texts = read_edition_texts(epub);
  ASSERT_GE(texts.positions.size(), 3u);
  for (const std::string quote : {"w0 ", "w150", "w299"}) {
    auto found = find_quote_in_edition(texts, quote, {}, false);
    ASSERT_TRUE(found) << quote;
    const std::size_t n = texts.positions.size();
    const std::size_t expected = static_cast<std::size_t>(found->locations.progression * static_cast<double>(n)) + 1;
    EXPECT_EQ(found->locations.position, std::min(expected, n)) << quote;
  }
}

}  // namespace
}  // namespace quelp::core
