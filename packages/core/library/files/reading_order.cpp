#include "core/library/files/reading_order.h"

#include <algorithm>
#include <compare>
#include <cstdint>
#include <limits>

#include "core/epub/open_edition.h"
#include "core/epub/text.h"

namespace quelp::core {

namespace {

constexpr std::size_t insertion_limit = 20;

std::size_t spine_place(const PlacedAnnotation &item, const std::vector<SpineItem> &spine) {
  return spine_index_of_href(spine, item.annotation->target.href).value_or(std::numeric_limits<std::size_t>::max());
}

}  // namespace

bool annotation_precedes(const PlacedAnnotation &a, const PlacedAnnotation &b, const std::vector<SpineItem> *spine) {
  if (spine) {
    const std::size_t pa = spine_place(a, *spine);
    const std::size_t pb = spine_place(b, *spine);
    if (pa != pb) return pa < pb;
  }
  const format::Locations &la = a.annotation->target.locations;
  const format::Locations &lb = b.annotation->target.locations;
  if (auto c = std::strong_order(la.total_progression.value_or(0.0), lb.total_progression.value_or(0.0)); c != 0)
    return c < 0;
  if (auto c = std::strong_order(la.progression, lb.progression); c != 0) return c < 0;
  return a.id < b.id;
}

void insert_annotation_by_position(std::vector<PlacedAnnotation> &list, PlacedAnnotation item,
                                   const std::vector<SpineItem> *spine) {
  auto at = std::upper_bound(list.begin(), list.end(), item, [spine](const PlacedAnnotation &x, const PlacedAnnotation &y) {
    return annotation_precedes(x, y, spine);
  });
  list.insert(at, item);
}

void sort_annotations_by_position(std::vector<PlacedAnnotation> &list, const std::vector<SpineItem> *spine) {
  if (list.size() <= insertion_limit) {
    std::vector<PlacedAnnotation> sorted;
    sorted.reserve(list.size());
    for (const PlacedAnnotation &item : list) insert_annotation_by_position(sorted, item, spine);
    list = std::move(sorted);
    return;
  }
  std::stable_sort(list.begin(), list.end(), [spine](const PlacedAnnotation &x, const PlacedAnnotation &y) {
    return annotation_precedes(x, y, spine);
  });
}

}  // namespace quelp::core
