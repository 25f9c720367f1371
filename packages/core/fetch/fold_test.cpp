#include "core/fetch/fold.h"

#include <gtest/gtest.h>

#include <vector>

namespace quelp::core {
namespace {

TEST(Fold, MakesAccentsCaseAndPunctuationAlike) {
  const std::pair<const char*, const char*> cases[] = {
      {"Élan—Vital!", "elan vital"},
      {"  The   Lantern  Keeper ", "the lantern keeper"},
      {"?!…", ""},
      {"Vol. 2", "vol 2"},
      {"\uFB01ne", "\uFB01ne"},  // a ligature stays one letter
      {"Straße", "straße"},
      {"Ǆemal", "ǆemal"},
      {"e\u0301cole", "ecole"},
      {"ΟΔΥΣΣΕΙΑ", "οδυσσεια"},  // no final-sigma context in the fold
      {"İstanbul", "istanbul"},
      {"Science-Fiction", "science fiction"},
      {"北京 三体", "北京 三体"},
      {"Ⅻ", "ⅻ"},
  };
  for (const auto& [text, folded] : cases) EXPECT_EQ(fold(text), folded) << text;
  EXPECT_NE(fold("\uFB01ne"), fold("fine"));
}

TEST(Fold, ComparesMainTitlesAndFindsTheListedSpelling) {
  EXPECT_TRUE(same_main_title("Dune: Part One", "DUNE — the novel"));
  EXPECT_TRUE(same_main_title("Dune", "dune!"));
  EXPECT_FALSE(same_main_title("Dune Messiah", "Dune"));
  EXPECT_FALSE(same_main_title("", ""));
  EXPECT_FALSE(same_main_title("?: a", "!: a"));
  const std::vector<std::string> listed = {"Space Opera", "Science Fiction!", "science fiction"};
  EXPECT_EQ(find_equal_folded_text(listed, "science fiction"), "Science Fiction!");
  EXPECT_EQ(find_equal_folded_text(listed, "Fantasy"), std::nullopt);
}

}  // namespace
}  // namespace quelp::core
