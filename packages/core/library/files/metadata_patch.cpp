#include "core/library/files/metadata_patch.h"

#include <optional>
#include <set>
#include <string>

#include "core/library/model/collections.h"
#include "core/library/model/lookup.h"
#include "core/metadata_changes.h"
#include "format/result.h"
#include "format/unicode.h"

namespace quelp::core {

using format::Creator;
using format::Location;
using format::Metadata;
using format::MetadataChanges;
using format::Series;
using format::TextMap;

std::optional<Location> location_key(const Location &location) {
  return format::make_location(location.name, location.wikidata);
}

bool locations_equal(const Location &a, const Location &b) {
  if (a.wikidata && b.wikidata) return *a.wikidata == *b.wikidata;
  return format::to_nfc(format::trim_white_space(a.name)) == format::to_nfc(format::trim_white_space(b.name));
}

namespace {

bool same_series(const std::vector<Series> &a, const std::vector<Series> &b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].position.has_value() != b[i].position.has_value() ||
        (a[i].position && !(*a[i].position == *b[i].position)))
      return false;
  return true;
}

bool same_locations(const std::vector<Location> &a, const std::vector<Location> &b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!locations_equal(a[i], b[i])) return false;
  return true;
}

bool same_work_creators(const std::vector<Creator> &a, const std::vector<Creator> &b) {
  const std::vector<Creator> wa = principal_creators(a);
  const std::vector<Creator> wb = principal_creators(b);
  return wa.size() == wb.size() && same_creator_lists(wa, wb);
}

std::optional<std::string> value_at(const TextMap &map, const std::string &scheme) {
  auto found = map.find(scheme);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

bool carries_identifier(std::string_view scheme) {
  return scheme == "wikidata" || scheme == "inventaire" || scheme == "hardcover";
}

// The sibling's identifiers with the patch's carried schemes, or none when
// that changes nothing.
std::optional<TextMap> carried_identifiers(const TextMap &patch, const TextMap &old_map, const TextMap &sibling) {
  std::set<std::string> schemes;
  for (const auto &[scheme, value] : old_map) schemes.insert(scheme);
  for (const auto &[scheme, value] : patch) schemes.insert(scheme);
  TextMap result = sibling;
  for (const std::string &scheme : schemes) {
    const std::optional<std::string> old_value = value_at(old_map, scheme);
    const std::optional<std::string> new_value = value_at(patch, scheme);
    if (old_value == new_value || !carries_identifier(scheme)) continue;
    if (value_at(sibling, scheme) != old_value) continue;
    if (new_value)
      result[scheme] = *new_value;
    else
      result.erase(scheme);
  }
  if (result == sibling) return std::nullopt;
  return result;
}

// The change carried to one sibling, or none when nothing carries.
std::optional<MetadataChanges> carried_to(const MetadataChanges &patch, const Metadata &old_record,
                                          const Metadata &sibling) {
  MetadataChanges carried;
  const std::optional<std::string> old_title = old_record.title;
  carried.title = value_if_same_text(patch.title, old_title, std::optional<std::string>(sibling.title));
  carried.title_file_as = value_if_same_text(patch.title_file_as, old_record.title_file_as, sibling.title_file_as);
  carried.subtitle = value_if_same_text(patch.subtitle, old_record.subtitle, sibling.subtitle);
  if (patch.series && same_series(old_record.series, sibling.series)) carried.series = patch.series;
  if (patch.genres && old_record.genres == sibling.genres) carried.genres = patch.genres;
  if (patch.locations && same_locations(old_record.locations, sibling.locations)) carried.locations = patch.locations;
  if (patch.creators && !same_work_creators(*patch.creators, old_record.creators) &&
      same_work_creators(sibling.creators, old_record.creators))
    carried.creators = replace_principal_creators(principal_creators(*patch.creators), sibling.creators);
  if (patch.identifiers)
    carried.identifiers = carried_identifiers(*patch.identifiers, old_record.identifiers, sibling.identifiers);
  if (metadata_is_empty(carried)) return std::nullopt;
  return carried;
}

format::Event metadata_updated(EditionId edition, MetadataChanges changes) {
  return format::make_event<format::EventKind::MetadataUpdated>(format::MetadataUpdated{edition, std::move(changes)});
}

}  // namespace

std::vector<SiblingChange> carry_over_changes(const LibraryModel &library, BookId book_id, EditionId edited,
                                              const MetadataChanges &patch, const Metadata &old_record) {
  std::vector<SiblingChange> changes;
  auto book = book_by_id(library, book_id);
  if (!book) return changes;
  for (const auto &[edition, record] : (*book)->editions) {
    if (edition == edited) continue;
    const std::optional<Metadata> sibling = edition_view(library, book_id, edition);
    if (!sibling) continue;
    if (auto carried = carried_to(patch, old_record, *sibling))
      changes.push_back(SiblingChange{edition, std::move(*carried)});
  }
  return changes;
}

std::expected<void, format::FormatError> update_edition_metadata(LibraryModel &library, BookId book,
                                                                 EditionId edition, const MetadataChanges &patch) {
  std::vector<SiblingChange> siblings;
  if (book_by_id(std::as_const(library), book))
    if (const std::optional<Metadata> old_record = edition_view(library, book, edition))
      siblings = carry_over_changes(library, book, edition, patch, *old_record);
  TRY_VOID(append_event_for_book(library, book, metadata_updated(edition, patch)));
  for (SiblingChange &sibling : siblings)
    TRY_VOID(append_event_for_book(library, book, metadata_updated(sibling.edition, std::move(sibling.changes))));
  return {};
}

}  // namespace quelp::core
