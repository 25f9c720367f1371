#include "core/history/insights.h"

#include <algorithm>

namespace quelp::core {

std::optional<OverlapSpan> next_overlap_span(OverlapSpans &spans) {
  if (spans.items.empty()) {
    spans.next = spans.boundaries.size();
    return std::nullopt;
  }
  while (spans.next + 1 < spans.boundaries.size()) {
    OverlapSpan span{spans.boundaries[spans.next], spans.boundaries[spans.next + 1], {}};
    ++spans.next;
    for (std::size_t i = 0; i < spans.items.size(); ++i)
      if (spans.items[i].first <= span.from && spans.items[i].second >= span.to) span.covering.push_back(i);
    if (!span.covering.empty()) return span;
  }
  return std::nullopt;
}

void sort_counts_desc_then_name(std::vector<std::pair<std::string, std::uint64_t>> &counts) {
  std::stable_sort(counts.begin(), counts.end(), [](const auto &a, const auto &b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
}

}  // namespace quelp::core
