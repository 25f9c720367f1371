#include "format/unicode.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quelp::format {
namespace {

// The tests run as the program does: only the data built into it.
class BuiltInUnicodeData : public ::testing::Environment {
 public:
  void SetUp() override { use_built_in_unicode_data(); }
};
[[maybe_unused]] ::testing::Environment* const built_in_data =
    ::testing::AddGlobalTestEnvironment(new BuiltInUnicodeData);

TEST(UnicodeNormalisation, ComposesAndDecomposes) {
  const std::string composed = "Caf\u00E9";
  const std::string decomposed = "Cafe\u0301";
  EXPECT_EQ(to_nfc(decomposed), composed);
  EXPECT_EQ(to_nfd(composed), decomposed);
  EXPECT_TRUE(is_nfc(composed));
  EXPECT_FALSE(is_nfc(decomposed));
  EXPECT_TRUE(nfc_equal(composed, decomposed));
  EXPECT_FALSE(nfc_equal("Cafe", composed));
  // Hangul syllables decompose into jamo and back.
  EXPECT_EQ(to_nfc(to_nfd("\uD55C")), "\uD55C");
}

TEST(UnicodeCase, FullMappingsOfWholeTexts) {
  struct Case {
    std::string in, lower, upper, folded;
  } cases[] = {
      {"DUNE", "dune", "DUNE", "dune"},
      // A capital sigma at the end of a word becomes a final sigma.
      {"\u039F\u0394\u039F\u03A3 \u03A3\u039F", "\u03BF\u03B4\u03BF\u03C2 \u03C3\u03BF",
       "\u039F\u0394\u039F\u03A3 \u03A3\u039F", "\u03BF\u03B4\u03BF\u03C3 \u03C3\u03BF"},
      // Full mappings change the length; the root locale has no Turkish rules.
      {"Stra\u00DFe", "stra\u00DFe", "STRASSE", "strasse"},
      {"\u0130stanbul", "i\u0307stanbul", "\u0130STANBUL", "i\u0307stanbul"},
      {"Ir", "ir", "IR", "ir"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_lowercase(c.in), c.lower) << c.in;
    EXPECT_EQ(to_uppercase(c.in), c.upper) << c.in;
    EXPECT_EQ(case_fold(c.in), c.folded) << c.in;
  }
}

TEST(UnicodeCase, SingleCharacters) {
  std::string out;
  append_lowercase_char(out, U'\u03A3');  // no context: always σ
  append_lowercase_char(out, U'\u0130');  // İ becomes two characters
  append_lowercase_char(out, U'A');
  append_lowercase_char(out, U'\u00DF');
  EXPECT_EQ(out, "\u03C3i\u0307a\u00DF");
  EXPECT_EQ(simple_lowercase(U'\u00C9'), U'\u00E9');
  EXPECT_EQ(simple_uppercase(U'\u00DF'), U'\u00DF');  // no one-character capital
  EXPECT_EQ(simple_case_fold(U'\u03C2'), U'\u03C3');
}

TEST(UnicodeProperties, Table) {
  struct Case {
    char32_t c;
    bool white, alpha, letter, numeric, lower, upper, mark;
  } cases[] = {
      {U' ', true, false, false, false, false, false, false},
      {U'\u00A0', true, false, false, false, false, false, false},
      {U'\u3000', true, false, false, false, false, false, false},
      {U'\u0085', true, false, false, false, false, false, false},
      {U'\u200B', false, false, false, false, false, false, false},  // zero width space is not white
      {U'a', false, true, true, false, true, false, false},
      {U'\u00C9', false, true, true, false, false, true, false},
      {U'\u00AA', false, true, true, false, true, false, false},  // ª is Lowercase, category Lo
      {U'\u2160', false, true, false, true, false, true, false},  // Ⅰ: alphabetic, numeric, not a letter
      {U'\u00BD', false, false, false, true, false, false, false},
      {U'7', false, false, false, true, false, false, false},
      {U'\u0301', false, false, false, false, false, false, true},
      {U'\u0903', false, true, false, false, false, false, true},  // a spacing mark
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.c));
    EXPECT_EQ(is_white_space(c.c), c.white);
    EXPECT_EQ(is_alphabetic(c.c), c.alpha);
    EXPECT_EQ(is_letter(c.c), c.letter);
    EXPECT_EQ(is_numeric(c.c), c.numeric);
    EXPECT_EQ(is_lowercase(c.c), c.lower);
    EXPECT_EQ(is_uppercase(c.c), c.upper);
    EXPECT_EQ(is_mark(c.c), c.mark);
  }
}

TEST(UnicodeWhiteSpace, TrimsAndSplitsByWhiteSpaceProperty) {
  EXPECT_EQ(trim_white_space("\u00A0\t Dune \u3000\u2029"), "Dune");
  EXPECT_EQ(trim_white_space("\u200BDune\u200B"), "\u200BDune\u200B");
  EXPECT_EQ(trim_start_white_space("  a b  "), "a b  ");
  EXPECT_EQ(trim_end_white_space("  a b  "), "  a b");
  EXPECT_EQ(trim_white_space(" \u2003 "), "");
  std::vector<std::string_view> words = split_white_space(" Jean\u00A0de  La\u202FFontaine ");
  EXPECT_EQ(words, (std::vector<std::string_view>{"Jean", "de", "La", "Fontaine"}));
  EXPECT_TRUE(split_white_space(" \n ").empty());
}

TEST(UnicodeBoundaries, CutsNeverFallInsideACharacter) {
  const std::string text = "a\u00E9\u65E5";
  EXPECT_EQ(char_boundary_at_most(text, 0), 0u);
  EXPECT_EQ(char_boundary_at_most(text, 2), 1u);  // inside é
  EXPECT_EQ(char_boundary_at_most(text, 3), 3u);
  EXPECT_EQ(char_boundary_at_most(text, 5), 3u);  // inside 日
  EXPECT_EQ(char_boundary_at_most(text, 99), text.size());
}

TEST(UnicodeSegmentation, GraphemeClustersAndDisplayWidth) {
  struct Case {
    std::string text;
    std::size_t clusters;
    std::size_t width;
  } cases[] = {
      {"abc", 3, 3},
      {"e\u0301te\u0301", 3, 3},               // combining accents take no column
      {"\u65E5\u672C\u8A9E", 3, 6},            // wide ideographs
      {"\uFF21", 1, 2},                         // fullwidth A
      {"\u1112\u1161\u11AB", 1, 2},             // a Hangul syllable from jamo
      {"\U0001F1F8\U0001F1EA", 1, 2},           // a flag is one cluster
      {"a\u200Bb", 3, 2},                       // zero width space
      {"\r\n", 1, 0},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> clusters = grapheme_clusters(c.text);
    EXPECT_EQ(clusters.size(), c.clusters) << c.text;
    std::string joined;
    for (std::string_view piece : clusters) joined += piece;
    EXPECT_EQ(joined, c.text);
    EXPECT_EQ(display_width(c.text), c.width) << c.text;
  }
}

TEST(UnicodeCollation, LocaleTailoringsAndNumericOrder) {
  auto sorted = [](std::string_view locale, std::vector<std::string> words) {
    auto collator = make_collator(locale);
    std::ranges::sort(words, [&](const std::string& a, const std::string& b) {
      return collation_key(*collator, a) < collation_key(*collator, b);
    });
    return words;
  };
  const std::vector<std::string> names = {"\u00D6st", "Zorn", "Olsson"};
  EXPECT_EQ(sorted("sv", names), (std::vector<std::string>{"Olsson", "Zorn", "\u00D6st"}));
  EXPECT_EQ(sorted("de", names), (std::vector<std::string>{"Olsson", "\u00D6st", "Zorn"}));
  // Digits compare by value, also for a text that is no locale at all.
  for (std::string_view locale : {"en", "sv_SE", "!!not a locale!!", ""})
    EXPECT_EQ(sorted(locale, {"Part 10", "Part 2"}), (std::vector<std::string>{"Part 2", "Part 10"}))
        << locale;
  // Case is ignored, accents are not.
  auto en = make_collator("en");
  EXPECT_EQ(collate(*en, "dune", "DUNE"), 0);
  EXPECT_EQ(collation_key(*en, "dune"), collation_key(*en, "DUNE"));
  EXPECT_LT(collate(*en, "cote", "cot\u00E9"), 0);
  EXPECT_EQ(collate(*en, "Cafe\u0301", "Caf\u00E9"), 0);
  // A collation type from the locale's extension keys is honoured.
  EXPECT_EQ(sorted("de-u-co-phonebk", {"M\u00FCller", "Muffler"}),
            (std::vector<std::string>{"M\u00FCller", "Muffler"}));
  EXPECT_EQ(sorted("de", {"M\u00FCller", "Muffler"}), (std::vector<std::string>{"Muffler", "M\u00FCller"}));
}

}  // namespace
}  // namespace quelp::format
