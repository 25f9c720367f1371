#include "core/library/model/metadata_merge.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "format/records.h"

namespace quelp::core {

using format::MetadataChanges;

format::EventRef event_ref_of(const EventStamp &stamp) { return format::EventRef{stamp.device, stamp.sequence}; }

std::set<format::EventRef> applied_edits(const Edition &edition) {
  std::set<format::EventRef> applied;
  // A file can come back to bytes it had before (a value set back to an
  // earlier one), so one hash can be met more than once going back: each
  // record is followed once, the newest not yet followed first.
  const std::vector<AppliedChanges> &records = edition.applied_changes;
  std::vector<bool> followed(records.size(), false);
  std::string current = edition.hash.value_or(std::string());
  for (;;) {
    std::optional<std::size_t> next;
    for (std::size_t i = records.size(); i-- > 0;) {
      if (followed[i] || records[i].hash != current) continue;
      if (records[i].base == current) {
        // A re-application that left the file's bytes as they were.
        applied.insert(records[i].edits.begin(), records[i].edits.end());
        followed[i] = true;
      } else if (!next) {
        next = i;
      }
    }
    if (!next) break;
    followed[*next] = true;
    applied.insert(records[*next].edits.begin(), records[*next].edits.end());
    current = records[*next].base;
  }
  return applied;
}

std::optional<PendingFileChanges> pending_file_changes(const Edition &edition) {
  // Nothing asked of the file: nothing waits, whatever was applied.
  if (edition.metadata_edits.empty() && edition.transform_requests.empty()) return std::nullopt;
  const std::set<format::EventRef> applied = applied_edits(edition);

  // The edits in the order they fold: by stamp, the later winning field by
  // field, whichever file each was applied to. The file holds, field by
  // field, the latest of the edits on its chain; an edit not on the chain
  // is owed for the fields no later edit on the chain set. One that owes
  // nothing (another device's earlier edit, overtaken by a later one that
  // is in the file) is no longer pending.
  const std::vector<MetadataEdit> &edits = edition.metadata_edits;
  std::vector<std::size_t> by_stamp(edits.size());
  std::iota(by_stamp.begin(), by_stamp.end(), std::size_t{0});
  std::ranges::stable_sort(by_stamp, {}, [&](std::size_t i) { return edits[i].stamp; });
  std::vector<std::optional<MetadataChangeFields>> owed(edits.size());
  MetadataChangeFields later_in_file;
  for (auto i = by_stamp.rbegin(); i != by_stamp.rend(); ++i) {
    const MetadataChangeFields fields = fields_set(edits[*i].changes);
    if (applied.contains(event_ref_of(edits[*i].stamp))) {
      later_in_file |= fields;
      continue;
    }
    if (const MetadataChangeFields left = fields & ~later_in_file; left.any() || fields.none()) owed[*i] = left;
  }

  PendingFileChanges pending;
  for (std::size_t i : by_stamp)
    if (owed[i]) overlay_metadata_fields(pending.changes, edits[i].changes, *owed[i]);
  bool any = false;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    if (!owed[i]) continue;
    any = true;
    pending.edits.push_back(event_ref_of(edits[i].stamp));
    pending.latest = std::max(pending.latest, edits[i].stamp.timestamp);
  }
  for (const TransformRequest &request : edition.transform_requests) {
    format::EventRef ref = event_ref_of(request.stamp);
    if (applied.contains(ref)) continue;
    any = true;
    pending.transforms.push_back(PendingTransform{std::move(ref), request.name, request.stamp.timestamp});
    pending.latest = std::max(pending.latest, request.stamp.timestamp);
  }
  if (!any) return std::nullopt;
  return pending;
}

}  // namespace quelp::core
