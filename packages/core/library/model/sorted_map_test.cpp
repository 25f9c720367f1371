#include "core/library/model/sorted_map.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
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

// The same steps on a std::map leave the same entries in the same order.
TEST(SortedMap, EndsAsAStdMapDoesAfterTheSameSteps) {
  SortedMap<int, int> map{{7, 70}, {2, 20}, {7, 71}};  // the first of a key given twice kept
  std::map<int, int> expected{{7, 70}, {2, 20}, {7, 71}};
  unsigned seed = 12345;
  for (int step = 0; step < 2000; ++step) {
    seed = seed * 1103515245u + 12345u;
    const int key = static_cast<int>(seed >> 16) % 40;
    const int value = step;
    switch (step % 4) {
      case 0:
        map.insert_or_assign(key, value);
        expected.insert_or_assign(key, value);
        break;
      case 1: {
        auto [at, added] = map.try_emplace(key, value);
        auto [expected_at, expected_added] = expected.try_emplace(key, value);
        EXPECT_EQ(added, expected_added);
        EXPECT_EQ(at->second, expected_at->second);
        break;
      }
      case 2:
        map[key] += 1;
        expected[key] += 1;
        break;
      default:
        EXPECT_EQ(map.contains(key), expected.contains(key));
        if (expected.contains(key)) EXPECT_EQ(map.at(key), expected.at(key));
        else EXPECT_THROW(static_cast<void>(map.at(key)), std::out_of_range);
    }
  }
  using Entries = std::vector<std::pair<int, int>>;
  EXPECT_EQ(Entries(map.begin(), map.end()), Entries(expected.begin(), expected.end()));
}

TEST(SortedSet, KeepsEachValueOnceInOrder) {
  SortedSet<int> set{5, 1, 5};
  EXPECT_TRUE(set.insert(3).second);
  EXPECT_FALSE(set.insert(1).second);
  EXPECT_EQ(*set.insert(9).first, 9);
  EXPECT_EQ(std::vector<int>(set.begin(), set.end()), (std::vector<int>{1, 3, 5, 9}));
  EXPECT_TRUE(set.contains(3));
  EXPECT_FALSE(set.contains(4));
  EXPECT_EQ(set, (SortedSet<int>{9, 3, 5, 1}));
}

}  // namespace
}  // namespace quelp::core
