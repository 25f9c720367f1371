// The UTC offsets of the library's devices, indexed once so that the offset
// of a device at a moment is found in logarithmic time: a library of many
// books holds a span per book and device, and a history of every book asks
// for an offset per entry. Gives the same answers as device_offset_at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "core/library/files/book_file.h"

namespace quelp::core {

class DeviceOffsets {
 public:
  explicit DeviceOffsets(const OffsetRecord &record);

  // The offset (minutes) the device used at the moment, or none.
  std::optional<std::int16_t> offset_at(const DeviceId &device, TimeMs moment) const;

 private:
  // Spans in the order the chosen one is looked for: by first time, ties in
  // the order given.
  struct SpanIndex {
    std::vector<OffsetSpan> spans;
    std::vector<TimeMs> tree;          // maximum last time over each node's spans
    std::size_t leaves = 0;            // a power of two, at least spans.size()
    std::vector<std::size_t> longest;  // per prefix: the last span reaching furthest
  };
  static SpanIndex index_of(std::vector<OffsetSpan> spans);
  // The span chosen among those that start at or before the moment: the
  // latest end (an end after the moment counts as the moment), then the
  // latest start, then the one met later.
  static const OffsetSpan *span_at(const SpanIndex &index, TimeMs moment);

  std::map<DeviceId, SpanIndex> own_;
  std::map<DeviceId, std::int16_t> first_offsets_;  // of each device's first span
  SpanIndex ios_;                                  // every iOS device's spans together
  std::set<DeviceId> readers_;
};

}  // namespace quelp::core
