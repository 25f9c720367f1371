// Operations over an edition's two metadata records: the full `Metadata` its
// file carries (kept in the library index) and the `MetadataChanges` that a
// metadata.updated event carries. Changes are events first and reach the file
// later, so an edition can have changes its file does not hold yet.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/library/model/model.h"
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

// Every field set in `later` replaces the same field of `base`.
void overlay_metadata_changes(format::MetadataChanges &base, const format::MetadataChanges &later);

// Applies the set fields: an empty text clears an optional text, lists and the
// identifiers replace the old ones whole, places are cleaned; the cover is
// never applied to the record.
void apply_metadata_patch(format::Metadata &metadata, const format::MetadataChanges &changes);

// The changes that turn `old_record` into the cleaned form of `new_record`
// (texts trimmed, empty entries dropped); an unset field has no difference.
format::MetadataChanges diff_metadata(const format::Metadata &old_record, const format::Metadata &new_record);

// True when no field (of the thirteen) is set.
bool metadata_is_empty(const format::MetadataChanges &changes);

// For two lists of equal length: every pair has the same name, roles and
// sort form. The caller compares the lengths.
bool same_creator_lists(const std::vector<format::Creator> &a, const std::vector<format::Creator> &b);

// Authors and editors, and creators with no role at all.
bool is_principal_creator(const format::Creator &creator);
std::vector<format::Creator> principal_creators(const std::vector<format::Creator> &creators);
// The new principal creators, then the old list's other contributors.
std::vector<format::Creator> replace_principal_creators(const std::vector<format::Creator> &principals,
                                                        const std::vector<format::Creator> &old_creators);

// A copy of `value` when it is set and the two texts are equal once trimmed
// (an absent text counting as empty).
template <class T>
std::optional<T> value_if_same_text(const std::optional<T> &value, const std::optional<std::string> &a,
                                    const std::optional<std::string> &b);
bool same_trimmed_text(const std::optional<std::string> &a, const std::optional<std::string> &b);

// The display rank of a field name: title 0, subtitle, creators, series,
// genres, publisher, published, language, description, identifiers 9.
std::optional<int> metadata_field_rank(std::string_view field);
// Stable: `first` first, then names without a rank in their order, then the
// ranked names.
void sort_fields_in_canonical_order(std::vector<std::string> &fields, std::string_view first);

// The set fields of a change record as a JSON object (keys in byte order).
format::JsonValue metadata_to_json_fields(const format::MetadataChanges &changes);

template <class T>
std::optional<T> value_if_same_text(const std::optional<T> &value, const std::optional<std::string> &a,
                                    const std::optional<std::string> &b) {
  if (value && same_trimmed_text(a, b)) return value;
  return std::nullopt;
}

}  // namespace quelp::core
