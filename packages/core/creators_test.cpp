#include "core/creators.h"

#include <gtest/gtest.h>

#include "core/query/sorting.h"

namespace quelp::core {
namespace {

using format::Creator;

TEST(Creators, NameListsBecomeCreatorsOfOneRoleAndBack) {
  const std::vector<std::string> narrators{"Ann Reader", "Bob Voice"};
  const std::vector<Creator> made = creators_from_name_list(narrators, "nrt");
  EXPECT_EQ(made, (std::vector<Creator>{{"Ann Reader", {"nrt"}, std::nullopt}, {"Bob Voice", {"nrt"}, std::nullopt}}));
  EXPECT_EQ(creators_from_name_list(narrators, "")[0].roles, std::vector<std::string>{""});
  EXPECT_EQ(creator_names_with_role(made, "nrt"), narrators);

  // Creators without roles count as authors and as nothing else.
  const std::vector<Creator> bare{{"A", {}, std::nullopt}, {"B", {}, std::nullopt}};
  EXPECT_EQ(creator_names_with_role(bare, "aut"), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(creator_names_with_role(bare, "nrt").empty());
}

TEST(Creators, FirstAuthorCreatorWalksPastOthers) {
  const std::vector<Creator> creators{{"Narrator", {"nrt"}, std::nullopt},
                                      {"Both", {"aut", "trl"}, std::nullopt},
                                      {"Author", {"aut"}, "Author, The"},
                                      {"Bare", {}, std::nullopt},
                                      {"Editor", {"edt"}, std::nullopt}};
  std::size_t at = 0;
  auto first = first_author_creator(creators, at);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, creators[2]);  // a full copy, its file-as too
  EXPECT_EQ(at, 3u);
  auto second = first_author_creator(creators, at);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name, "Bare");
  EXPECT_FALSE(first_author_creator(creators, at));
  EXPECT_EQ(at, creators.size());
}

}  // namespace
}  // namespace quelp::core
