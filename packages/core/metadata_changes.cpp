#include "core/metadata_changes.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "format/unicode.h"

namespace quelp::core {

using format::Creator;
using format::Location;
using format::Metadata;
using format::MetadataChanges;
using format::Series;

namespace {

std::string trimmed(std::string_view text) { return std::string(format::trim_white_space(text)); }

std::string trimmed_or_empty(const std::optional<std::string> &text) { return text ? trimmed(*text) : std::string(); }

template <class T>
void overlay(std::optional<T> &base, const std::optional<T> &later) {
  if (later) base = later;
}

void apply_text(std::optional<std::string> &field, const std::optional<std::string> &change) {
  if (!change) return;
  if (change->empty())
    field.reset();
  else
    field = *change;
}

std::vector<Location> cleaned_locations(const std::vector<Location> &locations) {
  std::vector<Location> out;
  for (const Location &l : locations) {
    std::optional<std::string_view> wikidata;
    if (l.wikidata) wikidata = *l.wikidata;
    if (auto clean = format::make_location(l.name, wikidata)) out.push_back(std::move(*clean));
  }
  return out;
}

// The difference of an optional text: set to the trimmed new text (empty for
// a clear) when the trimmed texts differ.
void diff_text(std::optional<std::string> &out, const std::optional<std::string> &old_text,
               const std::optional<std::string> &new_text) {
  std::string a = trimmed_or_empty(old_text);
  std::string b = trimmed_or_empty(new_text);
  if (a != b) out = std::move(b);
}

bool same_position(const std::optional<double> &a, const std::optional<double> &b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;
}

// The thirteen fields of a change record, in a fixed order.
constexpr auto change_fields =
    std::tuple{&MetadataChanges::title,     &MetadataChanges::title_file_as, &MetadataChanges::subtitle,
               &MetadataChanges::creators,  &MetadataChanges::series,        &MetadataChanges::identifiers,
               &MetadataChanges::language,  &MetadataChanges::publisher,     &MetadataChanges::published,
               &MetadataChanges::description, &MetadataChanges::genres,      &MetadataChanges::locations,
               &MetadataChanges::cover};

static_assert(std::tuple_size_v<decltype(change_fields)> == MetadataChangeFields().size());

// Calls `f(place, member)` for each field.
template <class F>
void for_each_change_field(F &&f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(I, std::get<I>(change_fields)), ...);
  }(std::make_index_sequence<std::tuple_size_v<decltype(change_fields)>>{});
}

}  // namespace

MetadataChangeFields fields_set(const MetadataChanges &changes) {
  MetadataChangeFields set;
  for_each_change_field([&](std::size_t place, auto member) { set[place] = (changes.*member).has_value(); });
  return set;
}

void overlay_metadata_fields(MetadataChanges &base, const MetadataChanges &later, const MetadataChangeFields &fields) {
  for_each_change_field([&](std::size_t place, auto member) {
    if (fields[place]) overlay(base.*member, later.*member);
  });
}

void overlay_metadata_changes(MetadataChanges &base, const MetadataChanges &later) {
  overlay_metadata_fields(base, later, MetadataChangeFields().set());
}

void apply_metadata_patch(Metadata &metadata, const MetadataChanges &changes) {
  if (changes.title) metadata.title = *changes.title;
  apply_text(metadata.title_file_as, changes.title_file_as);
  apply_text(metadata.subtitle, changes.subtitle);
  apply_text(metadata.language, changes.language);
  apply_text(metadata.publisher, changes.publisher);
  apply_text(metadata.published, changes.published);
  apply_text(metadata.description, changes.description);
  if (changes.creators) metadata.creators = *changes.creators;
  if (changes.series) metadata.series = *changes.series;
  if (changes.genres) metadata.genres = *changes.genres;
  if (changes.locations) metadata.locations = cleaned_locations(*changes.locations);
  if (changes.identifiers) metadata.identifiers = *changes.identifiers;
}

MetadataChanges diff_metadata(const Metadata &old_record, const Metadata &new_record) {
  MetadataChanges changes;

  if (std::string title = trimmed(new_record.title); trimmed(old_record.title) != title)
    changes.title = std::move(title);
  diff_text(changes.title_file_as, old_record.title_file_as, new_record.title_file_as);
  diff_text(changes.subtitle, old_record.subtitle, new_record.subtitle);
  diff_text(changes.language, old_record.language, new_record.language);
  diff_text(changes.publisher, old_record.publisher, new_record.publisher);
  diff_text(changes.published, old_record.published, new_record.published);
  diff_text(changes.description, old_record.description, new_record.description);

  std::vector<Creator> creators;
  for (const Creator &c : new_record.creators) {
    Creator clean{trimmed(c.name), c.roles, std::nullopt};
    if (clean.name.empty()) continue;
    if (c.file_as) {
      std::string file_as = trimmed(*c.file_as);
      if (!file_as.empty()) clean.file_as = std::move(file_as);
    }
    creators.push_back(std::move(clean));
  }
  if (creators.size() != old_record.creators.size() || !same_creator_lists(creators, old_record.creators))
    changes.creators = std::move(creators);

  std::vector<Series> series;
  for (const Series &s : new_record.series) {
    Series clean{trimmed(s.name), s.position};
    if (!clean.name.empty()) series.push_back(std::move(clean));
  }
  bool same_series = series.size() == old_record.series.size() &&
                     std::equal(series.begin(), series.end(), old_record.series.begin(),
                                [](const Series &a, const Series &b) {
                                  return a.name == b.name && same_position(a.position, b.position);
                                });
  if (!same_series) changes.series = std::move(series);

  format::TextMap identifiers;
  for (const auto &[scheme, value] : new_record.identifiers) {
    std::string s = trimmed(scheme);
    std::string v = trimmed(value);
    if (s.empty() || v.empty()) continue;
    identifiers.insert_or_assign(std::move(s), std::move(v));
  }
  if (identifiers != old_record.identifiers) changes.identifiers = std::move(identifiers);

  std::vector<std::string> genres;
  for (const std::string &g : new_record.genres)
    if (std::string clean = trimmed(g); !clean.empty()) genres.push_back(std::move(clean));
  if (genres != old_record.genres) changes.genres = std::move(genres);

  std::vector<Location> locations = cleaned_locations(new_record.locations);
  if (locations != old_record.locations) changes.locations = std::move(locations);

  return changes;
}

bool metadata_is_empty(const MetadataChanges &changes) { return fields_set(changes).none(); }

bool same_creator_lists(const std::vector<Creator> &a, const std::vector<Creator> &b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (a[i].name != b[i].name || a[i].roles != b[i].roles || a[i].file_as != b[i].file_as) return false;
  return true;
}

bool is_principal_creator(const Creator &creator) {
  if (creator.roles.empty()) return true;
  return std::ranges::any_of(creator.roles, [](const std::string &r) { return r == "aut" || r == "edt"; });
}

std::vector<Creator> principal_creators(const std::vector<Creator> &creators) {
  std::vector<Creator> out;
  for (const Creator &c : creators)
    if (is_principal_creator(c)) out.push_back(c);
  return out;
}

std::vector<Creator> replace_principal_creators(const std::vector<Creator> &principals,
                                                const std::vector<Creator> &old_creators) {
  std::vector<Creator> out = principals;
  for (const Creator &c : old_creators)
    if (!is_principal_creator(c)) out.push_back(c);
  return out;
}

bool same_trimmed_text(const std::optional<std::string> &a, const std::optional<std::string> &b) {
  return trimmed_or_empty(a) == trimmed_or_empty(b);
}

std::optional<int> metadata_field_rank(std::string_view field) {
  static constexpr std::array<std::string_view, 10> ranked = {
      "title", "subtitle", "creators", "series", "genres", "publisher", "published", "language", "description",
      "identifiers"};
  for (std::size_t i = 0; i < ranked.size(); ++i)
    if (ranked[i] == field) return static_cast<int>(i);
  return std::nullopt;
}

void sort_fields_in_canonical_order(std::vector<std::string> &fields, std::string_view first) {
  // (differs from `first`, rank): false before true, no rank before any rank.
  auto key = [&](const std::string &f) { return std::pair{f != first, metadata_field_rank(f)}; };
  std::stable_sort(fields.begin(), fields.end(),
                   [&](const std::string &a, const std::string &b) { return key(a) < key(b); });
}

format::JsonValue metadata_to_json_fields(const MetadataChanges &changes) {
  return format::metadata_changes_to_json(changes);
}

}  // namespace quelp::core
