#include "format/metadata.h"

#include <gtest/gtest.h>

namespace quelp::format {
namespace {

TEST(MakeLocation, TrimsNamesAndKeepsOnlyItemIdentifiers) {
  EXPECT_FALSE(make_location(" \u00A0 ", "Q90"));
  auto paris = make_location("  Paris\n", " Q90 ");
  ASSERT_TRUE(paris);
  EXPECT_EQ(paris->name, "Paris");
  EXPECT_EQ(paris->wikidata, "Q90");
  for (const char* bad : {"Q", "q90", "Q9a", "wikidata:Q90", "P31"})
    EXPECT_FALSE(make_location("Paris", bad)->wikidata) << bad;
  EXPECT_FALSE(make_location("Paris", std::nullopt)->wikidata);
}

}  // namespace
}  // namespace quelp::format
