#include "core/library/model/sorted_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelp::core {
namespace {

TEST(SortedMap, KeepsEachKeyOnceInOrderWhateverOrderItComesIn) {
  SortedMap<int, std::string> map;
  map.insert_or_assign(5, "five");
  map.insert_or_assign(1, "one");
  map.insert_or_assign(9, "nine");
  map.insert_or_assign(5, "FIVE");           // replaces
  EXPECT_FALSE(map.emplace(1, "uno"));      // kept as it was
  EXPECT_TRUE(map.emplace(3, "three"));
  std::vector<std::pair<int, std::string>> seen(map.begin(), map.end());
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{1, "one"}, {3, "three"}, {5, "FIVE"}, {9, "nine"}}));
  ASSERT_NE(map.find(3), map.end());
  EXPECT_EQ(map.find(3)->second, "three");
  EXPECT_EQ(map.find(4), map.end());
  EXPECT_EQ(map.find(10), map.end());
  EXPECT_TRUE(map.contains(9));
  EXPECT_EQ(map.size(), 4u);
}

}  // namespace
}  // namespace quelp::core
