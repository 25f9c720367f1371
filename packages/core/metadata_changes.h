// Operations over an edition's two metadata records: the full `Metadata` its
// file carries (kept in the library index) and the `MetadataChanges` that a
// metadata.updated event carries. They know nothing of a library, so the
// media readers and writers and every layer above them share them.
#pragma once

#include <bitset>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/json.h"
#include "format/metadata.h"
#include "format/records.h"

namespace quelp::core {

// A set of the thirteen fields of a change record, by their fixed place.
using MetadataChangeFields = std::bitset<13>;

// The fields that `changes` sets.
MetadataChangeFields fields_set(const format::MetadataChanges &changes);

// Every field of `fields` that `later` sets replaces the same field of `base`.
void overlay_metadata_fields(format::MetadataChanges &base, const format::MetadataChanges &later,
                             const MetadataChangeFields &fields);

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
