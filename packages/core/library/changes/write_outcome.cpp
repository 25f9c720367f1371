#include "core/library/changes/write_outcome.h"

#include <algorithm>
#include <limits>

#include "core/library/model/scan.h"

namespace quelp::core {

namespace {

constexpr TimeMs far_ahead = 600000;  // ten minutes

TimeMs saturating_add(TimeMs a, TimeMs b) {
  constexpr TimeMs top = std::numeric_limits<TimeMs>::max();
  return a > top - b ? top : a + b;
}

}  // namespace

bool change_is_due(const std::map<TimeMs, TimeMs> &wall_times, TimeMs change, TimeMs settle, TimeMs now) {
  if (auto wall = wall_times.find(change); wall != wall_times.end()) return now >= saturating_add(wall->second, settle);
  return change > saturating_add(now, far_ahead) || now >= saturating_add(change, settle);
}

std::optional<PendingFileChanges> pending_edition_work(const Edition &edition) {
  if (!edition.file) return std::nullopt;
  std::optional<PendingFileChanges> pending = pending_file_changes(edition);
  if (!pending) return std::nullopt;
  std::erase_if(pending->transforms, [](const PendingTransform &t) { return t.name != "epub3"; });
  if (pending->edits.empty() && pending->transforms.empty()) return std::nullopt;
  // The newest time of what is left: a dropped request does not count.
  pending->latest = 0;
  for (const MetadataEdit &edit : edition.metadata_edits)
    if (std::ranges::find(pending->edits, event_ref_of(edit.stamp)) != pending->edits.end())
      pending->latest = std::max(pending->latest, edit.stamp.timestamp);
  for (const PendingTransform &transform : pending->transforms)
    pending->latest = std::max(pending->latest, transform.timestamp);
  return pending;
}

bool outcome_or_record_problem(LibraryModel &library, std::string_view path, const WriteStep &step) {
  if (!step) {
    add_unreadable_issue(library, path, step.error());
    return true;
  }
  return *step != WriteOutcome::InLine;
}

}  // namespace quelp::core
