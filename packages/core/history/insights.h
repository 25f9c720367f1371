// Two small operations behind the yearly figures: cutting overlapping time
// spans into the elementary spans between their boundaries, and the order
// of a counted list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "format/event.h"

namespace quelp::core {

// An iterator over the elementary spans of a set of items: `boundaries`
// ascending without repeats, `next` the position of the next pair of
// neighbouring boundaries, `items` each a start and an end time.
struct OverlapSpans {
  std::vector<format::TimeMs> boundaries;
  std::size_t next = 0;
  std::vector<std::pair<format::TimeMs, format::TimeMs>> items;
};

// One elementary span and the items covering it (start at or before `from`,
// end at or after `to`), by their place in the list.
struct OverlapSpan {
  format::TimeMs from = 0;
  format::TimeMs to = 0;
  std::vector<std::size_t> covering;
  friend bool operator==(const OverlapSpan &, const OverlapSpan &) = default;
};

// The next pair of neighbouring boundaries that some item covers, passing
// over pairs that none covers; none when no pair is left.
std::optional<OverlapSpan> next_overlap_span(OverlapSpans &spans);

// Higher counts first, equal counts by name byte by byte (a prefix first);
// stable.
void sort_counts_desc_then_name(std::vector<std::pair<std::string, std::uint64_t>> &counts);

}  // namespace quelp::core
