#include "format/identifier_scheme.h"

#include <gtest/gtest.h>

namespace quelp::format {
namespace {

TEST(IdentifierScheme, StoredSpellings) {
  std::pair<std::string, std::string> cases[] = {
      {"ISBN", "isbn"},         {"Amazon", "asin"},        {"AMAZON_DE", "asin"},
      {"amazon_uk", "asin"},    {"amazon_", "asin"},       {"amazonia", "amazonia"},
      {"amazon-de", "amazon-de"}, {"Mobi-ASIN", "asin"},   {"mobi_asin", "mobi_asin"},
      {"asin", "asin"},         {" amazon", " amazon"},    {"\u00C9DITEUR", "\u00E9diteur"},
  };
  for (const auto& [scheme, expected] : cases) EXPECT_EQ(normalize_identifier_scheme(scheme), expected) << scheme;
}

}  // namespace
}  // namespace quelp::format
