// What an edition's file owes: its metadata changes are events first and
// reach the file later, so an edition can have changes its file does not
// hold yet. Found from the edition's updates, transforms and the records of
// what was written into each of its files.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/library/model/model.h"
#include "core/metadata_changes.h"
#include "format/metadata.h"

namespace quelp::core {

struct PendingTransform {
  format::EventRef ref;
  std::string name;
  TimeMs timestamp = 0;
  friend bool operator==(const PendingTransform &, const PendingTransform &) = default;
};

// An edition's changes that its file does not hold yet.
struct PendingFileChanges {
  format::MetadataChanges changes;  // the fields the file owes, each the latest update's by stamp
  std::vector<format::EventRef> edits;  // the pending updates, in event order
  std::vector<PendingTransform> transforms;  // pending transform requests, in event order
  TimeMs latest = 0;  // greatest timestamp among the pending updates and requests
  friend bool operator==(const PendingFileChanges &, const PendingFileChanges &) = default;
};

format::EventRef event_ref_of(const EventStamp &stamp);

// The updates and transforms already written into the edition's current file:
// followed back from its hash through the metadata.applied records.
std::set<format::EventRef> applied_edits(const Edition &edition);

// What the edition's file owes: its metadata is the fold of its updates by
// stamp, field by field, the later winning, whichever file each was applied
// to; the file holds, field by field, the latest update on its chain. An
// update off the chain is pending unless every field it sets was set by a
// later update on the chain. Nothing when the edition has neither a pending
// update nor a pending transform request.
std::optional<PendingFileChanges> pending_file_changes(const Edition &edition);

}  // namespace quelp::core
