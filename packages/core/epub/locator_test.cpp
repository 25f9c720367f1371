#include "core/epub/locator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/epub/text.h"

namespace quelp::core {
namespace {

using format::Locator;
using format::Text;

std::optional<std::string> text(const char* s) { return s == nullptr ? std::nullopt : std::optional<std::string>(s); }

TEST(FindOccurrences, SameAsTryingEveryStart) {
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    std::u32string hay(random() % 40, U'a');
    std::u32string needle(1 + random() % 5, U'a');
    for (char32_t& c : hay) c = U'a' + random() % 3;
    for (char32_t& c : needle) c = U'a' + random() % 3;
    std::vector<std::size_t> naive;
    for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i)
      if (hay.compare(i, needle.size(), needle) == 0) naive.push_back(i);
    ASSERT_EQ(find_occurrences(hay, needle), naive) << chars_text(hay) << " / " << chars_text(needle);
  }
  EXPECT_EQ(find_occurrences(U"aaa", U"aa"), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(find_occurrences(U"aaaa", U"a", 2), (std::vector<std::size_t>{0, 1}));
  EXPECT_TRUE(find_occurrences(U"abc", U"").empty());
}

TEST(LocatorTextAround, ThirtyTwoCharactersOfContext) {
  struct Case {
    std::size_t start, end;
    const char *before, *highlight, *after;
  };
  const std::vector<Case> cases = {
      {3, 5, "abc", "de", "fghij"},
      {0, 0, nullptr, nullptr, "abcdefghij"},
      {3, 50, "abc", "defghij", nullptr},
      {10, 10, "abcdefghij", nullptr, nullptr},
      {40, 40, "abcdefghij", nullptr, nullptr},
  };
  for (const Case& c : cases)
    EXPECT_EQ(locator_text_around(std::string_view("abcdefghij"), c.start, c.end),
              (Text{text(c.before), text(c.highlight), text(c.after)}))
        << c.start << ".." << c.end;

  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += static_cast<char>('0' + i % 10);
  const Text around = locator_text_around(std::string_view(hundred), 70, 70);
  EXPECT_EQ(around.before, hundred.substr(38, 32));
  EXPECT_EQ(around.after, hundred.substr(70, 30));
  // Characters, not bytes.
  EXPECT_EQ(locator_text_around(std::string_view("\u00E9\u00E8\u00EA"), 1, 2),
            (Text{"\u00E9", "\u00E8", "\u00EA"}));
}

Locator locator(double progression, const char* before, const char* highlight, const char* after) {
  Locator l;
  l.locations.progression = progression;
  l.text = Text{text(before), text(highlight), text(after)};
  return l;
}

TEST(FindLocatorInText, ContextThenProgressionDecides) {
  struct Case {
    const char* chapter;
    Locator locator;
    LocatorMatch match;
  };
  const std::string twice = "one cat here. two cat there.";  // "cat" at 4 and 18
  const std::vector<Case> cases = {
      // The stored context wins over the progression.
      {twice.c_str(), locator(0.0, "two ", "cat", " there"), {{18, 21}, true}},
      {twice.c_str(), locator(1.0, "one ", "cat", " here"), {{4, 7}, true}},
      // The highlight is cleaned before it is looked for.
      {twice.c_str(), locator(1.0, nullptr, "  cat\n", nullptr), {{18, 21}, true}},
      // Same context: the nearer to progression x length (28).
      {"ab ab", locator(0.1, nullptr, "ab", nullptr), {{0, 2}, true}},
      {"ab ab", locator(0.9, nullptr, "ab", nullptr), {{3, 5}, true}},
      // Equal distance from the estimate (1): the later one.
      {"aba", locator(0.34, nullptr, "a", nullptr), {{2, 3}, true}},
      // A highlight not in the chapter gives the estimate, before and after unused.
      {"the end of the chapter", locator(0.5, "the end of ", "missing", "the chapter"), {{11, 11}, false}},
      // Points: the junction of before and after, else after, else before.
      {"the end of the chapter", locator(0.0, "the end of ", nullptr, "the chapter"), {{11, 11}, true}},
      {"the end of a chapter", locator(0.0, "the end of ", nullptr, "the chapter"), {{10, 10}, true}},
      {"see the chapter", locator(0.0, "the end of ", nullptr, " the chapter"), {{4, 4}, true}},
      {"nothing here", locator(0.5, "the end of ", nullptr, "the chapter"), {{6, 6}, false}},
      // Nothing to look for, an empty chapter, clamped progressions.
      {"abcdefghij", locator(0.55, nullptr, "   ", nullptr), {{5, 5}, false}},
      {"", locator(0.5, "a", "b", "c"), {{0, 0}, false}},
      {"abcdefghij", locator(1.7, nullptr, nullptr, nullptr), {{10, 10}, false}},
      {"abcdefghij", locator(-0.2, nullptr, nullptr, nullptr), {{0, 0}, false}},
      {"abcdefghij", locator(std::nan(""), nullptr, nullptr, nullptr), {{0, 0}, false}},
      // Comparison is exact: case counts.
      {"The End", locator(0.0, nullptr, "the end", nullptr), {{0, 0}, false}},
  };
  for (const Case& c : cases) {
    const LocatorMatch found = find_locator_in_text(std::string_view(c.chapter), c.locator);
    EXPECT_EQ(found, c.match) << c.chapter << " / " << c.locator.text.highlight.value_or("-") << " got "
                              << found.range.start << ".." << found.range.end;
  }
}

}  // namespace
}  // namespace quelp::core
