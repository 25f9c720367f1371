#include "core/history/device_offsets.h"

#include <algorithm>

namespace quelp::core {

DeviceOffsets::SpanIndex DeviceOffsets::index_of(std::vector<OffsetSpan> spans) {
  SpanIndex index;
  std::stable_sort(spans.begin(), spans.end(), [](const OffsetSpan &a, const OffsetSpan &b) { return a.first < b.first; });
  index.spans = std::move(spans);
  const std::size_t n = index.spans.size();
  index.leaves = 1;
  while (index.leaves < n) index.leaves *= 2;
  index.tree.assign(2 * index.leaves, 0);
  for (std::size_t i = 0; i < n; ++i) index.tree[index.leaves + i] = index.spans[i].last;
  for (std::size_t i = index.leaves - 1; i >= 1; --i) index.tree[i] = std::max(index.tree[2 * i], index.tree[2 * i + 1]);
  index.longest.resize(n);
  for (std::size_t i = 0; i < n; ++i)
    index.longest[i] = (i > 0 && index.spans[index.longest[i - 1]].last > index.spans[i].last) ? index.longest[i - 1] : i;
  return index;
}

namespace {

// The last leaf below `node` (covering [lo, lo + width)) that lies before
// `end` and holds a value of at least `moment`.
std::optional<std::size_t> rightmost_reaching(const std::vector<TimeMs> &tree, std::size_t node, std::size_t lo,
                                              std::size_t width, std::size_t end, TimeMs moment) {
  if (lo >= end || tree[node] < moment) return std::nullopt;
  if (width == 1) return lo;
  const std::size_t half = width / 2;
  if (auto right = rightmost_reaching(tree, 2 * node + 1, lo + half, half, end, moment)) return right;
  return rightmost_reaching(tree, 2 * node, lo, half, end, moment);
}

}  // namespace

const OffsetSpan *DeviceOffsets::span_at(const SpanIndex &index, TimeMs moment) {
  // Spans starting at or before the moment form a prefix. Their starts rise
  // along the list, so among equal ends the later one wins: the last span
  // that reaches the moment, else the last of those that end latest.
  const auto past = std::upper_bound(index.spans.begin(), index.spans.end(), moment,
                                     [](TimeMs t, const OffsetSpan &span) { return t < span.first; });
  const std::size_t count = static_cast<std::size_t>(past - index.spans.begin());
  if (count == 0) return nullptr;
  if (auto reaching = rightmost_reaching(index.tree, 1, 0, index.leaves, count, moment))
    return &index.spans[*reaching];
  return &index.spans[index.longest[count - 1]];
}

DeviceOffsets::DeviceOffsets(const OffsetRecord &record) : readers_(record.reader_devices) {
  for (const auto &[device, spans] : record.spans) {
    if (spans.empty()) continue;
    first_offsets_.emplace(device, spans.front().offset);
    own_.emplace(device, index_of(spans));
  }
  std::vector<OffsetSpan> ios;
  for (const DeviceId &phone : record.ios_devices)
    if (auto found = record.spans.find(phone); found != record.spans.end())
      ios.insert(ios.end(), found->second.begin(), found->second.end());
  ios_ = index_of(std::move(ios));
}

std::optional<std::int16_t> DeviceOffsets::offset_at(const DeviceId &device, TimeMs moment) const {
  if (readers_.contains(device))
    if (const OffsetSpan *chosen = span_at(ios_, moment)) return chosen->offset;
  auto own = own_.find(device);
  if (own == own_.end()) return std::nullopt;
  if (const OffsetSpan *chosen = span_at(own->second, moment)) return chosen->offset;
  return first_offsets_.at(device);
}

}  // namespace quelp::core
