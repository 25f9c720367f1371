#include "core/library/files/reading_order.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>

#include "core/epub/open_edition.h"
#include "core/library/model/model_test_support.h"

namespace quelp::core {
namespace {

using namespace testing;

struct Item {
  std::string href;
  std::optional<double> total;
  double progression = 0;
};

// Annotation n gets the n-th identifier (item 1 the oldest); gives the
// items' numbers in the order sorted.
std::vector<int> sorted_numbers(const std::vector<Item> &items, const std::vector<SpineItem> *spine) {
  std::vector<Annotation> annotations(items.size());
  std::vector<PlacedAnnotation> list;
  for (std::size_t i = 0; i < items.size(); ++i) {
    annotations[i].target = locator(items[i].href, items[i].progression);
    annotations[i].target.locations.total_progression = items[i].total;
    list.push_back(
        PlacedAnnotation{id<AnnotationId>(fmt::format("01j00000000000000000000a{:02d}", i + 1)), &annotations[i]});
  }
  sort_annotations_by_position(list, spine);
  std::vector<int> numbers;
  for (const PlacedAnnotation &item : list) numbers.push_back(static_cast<int>(item.annotation - annotations.data()) + 1);
  return numbers;
}

const std::vector<SpineItem> spine{{"OEBPS/one.xhtml", "application/xhtml+xml", {}},
                                   {"OEBPS/Chapter two.xhtml", "application/xhtml+xml", {}}};

TEST(ReadingOrder, ChapterThenTotalProgressionThenProgressionThenAge) {
  const std::vector<Item> items{
      {"/OEBPS/Chapter%20two.xhtml#p3", 0.1, 0.5},  // chapter two, whatever its progressions
      {"OEBPS/one.xhtml", 0.42, 0.3},
      {"OEBPS/one.xhtml", std::nullopt, 0.9},  // no total: counts as 0
      {"OEBPS/missing.xhtml", 0.0, 0.0},      // not in the spine: last
      {"OEBPS/one.xhtml", 0.42, 0.1},
      {"OEBPS/one.xhtml", 0.42, 0.1},  // equal place: the older first
  };
  EXPECT_EQ(sorted_numbers(items, &spine), (std::vector<int>{3, 5, 6, 2, 1, 4}));
  // Without an EPUB, the chapter is not asked.
  EXPECT_EQ(sorted_numbers(items, nullptr), (std::vector<int>{4, 3, 1, 5, 6, 2}));
}

TEST(ReadingOrder, ProgressionsCompareInTheTotalOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Item> items{{"a", 0.0, nan}, {"a", 0.0, 0.5}, {"a", 0.0, -0.0}, {"a", 0.0, -inf},
                                {"a", 0.0, 0.0}, {"a", 0.0, inf}, {"a", -0.0, 1.0}, {"a", 0.0, -nan}};
  EXPECT_EQ(sorted_numbers(items, nullptr), (std::vector<int>{7, 8, 4, 3, 5, 2, 6, 1}));
}

TEST(ReadingOrder, LongListsSortAlike) {
  // 25 items, more than straight insertion takes: sorted by the merge sort,
  // with the same order.
  std::vector<Item> items;
  for (int i = 0; i < 25; ++i) items.push_back({"OEBPS/one.xhtml", (i * 7 % 25) / 25.0, 0.5});
  std::vector<int> expected;
  for (int k = 0; k < 25; ++k)
    for (int i = 0; i < 25; ++i)
      if (i * 7 % 25 == k) expected.push_back(i + 1);
  EXPECT_EQ(sorted_numbers(items, &spine), expected);
}

}  // namespace
}  // namespace quelp::core
