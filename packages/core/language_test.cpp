#include "core/language.h"

#include <gtest/gtest.h>

namespace quelp::core {
namespace {

TEST(Iso6391Code, Table) {
  struct Case {
    std::string_view text;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"fre", "fr"}, {"fra", "fr"}, {"FRA", "fr"}, {" fre\u00A0", "fr"}, {"ger", "de"}, {"deu", "de"},
      {"alb", "sq"}, {"zho", "zh"},  // the first and last rows of the table
      {"en", "en"}, {"EN-us", "en"}, {"en_GB", "en"}, {"pt_BR", "pt"}, {"eng-US", "en"},
      {"wel", "wel"}, {"cym", "cy"}, {"english", "english"}, {"xyz", "xyz"}, {"\u00C9N", "\u00E9n"},
      {"", std::nullopt}, {"   ", std::nullopt}, {"-en", std::nullopt}, {"_", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(iso639_1_code(c.text), c.code) << c.text;
}

}  // namespace
}  // namespace quelp::core
