#include "core/library/model/sparse.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace quelp::core {
namespace {

using Names = Sparse<std::map<int, std::string>>;

TEST(Sparse, BehavesAsItsContainerEmptyOrNot) {
  Names map;
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.size(), 0u);
  EXPECT_FALSE(map.contains(1));
  EXPECT_EQ(map.find(1), map.end());
  EXPECT_EQ(map.begin(), map.end());
  EXPECT_EQ(map.erase(1), 0u);
  EXPECT_EQ(map, Names());

  map[2] = "two";
  map.insert_or_assign(1, "one");
  map.emplace(3, "three");
  EXPECT_EQ(map.get(), (std::map<int, std::string>{{1, "one"}, {2, "two"}, {3, "three"}}));
  auto found = map.find(2);
  ASSERT_NE(found, map.end());
  map.erase(found);
  EXPECT_EQ(map.at(3), "three");

  // Copies are deep, and an emptied one equals a fresh one.
  Names copy = map;
  copy[1] = "uno";
  EXPECT_EQ(map.at(1), "one");
  EXPECT_EQ(copy.at(1), "uno");
  copy.erase(1);
  copy.erase(3);
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(copy, Names());
  Names moved = std::move(map);
  EXPECT_EQ(moved.size(), 2u);
  moved.clear();
  EXPECT_TRUE(moved.empty());

  Sparse<std::set<std::string>> set;
  EXPECT_TRUE(set.insert("a").second);
  EXPECT_FALSE(set.insert("a").second);
  EXPECT_TRUE(set.contains("a"));
  EXPECT_EQ(set, (std::set<std::string>{"a"}));
}

TEST(SparseValue, BehavesAsAnOptional) {
  SparseValue<std::string> none;
  EXPECT_FALSE(none.has_value());
  EXPECT_FALSE(none);
  SparseValue<std::string> some = std::string("text");
  ASSERT_TRUE(some);
  EXPECT_EQ(*some, "text");
  EXPECT_EQ(some->size(), 4u);
  EXPECT_NE(some, none);

  // Copies are deep; equal values compare equal wherever they are kept.
  SparseValue<std::string> copy = some;
  *copy += "s";
  EXPECT_EQ(*some, "text");
  EXPECT_NE(copy, some);
  copy = some;
  EXPECT_EQ(copy, some);
  copy.reset();
  EXPECT_EQ(copy, none);
  none = std::string("late");
  EXPECT_EQ(*none, "late");
}

}  // namespace
}  // namespace quelp::core
