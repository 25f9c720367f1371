// Records nested in event payloads: metadata changes with their creators,
// series and places, references to events, applied transforms, and the free
// JSON values some payloads keep. Written strictly (members in key order,
// absent optionals left out), read leniently (object or array form).
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "format/id.h"
#include "format/json.h"

namespace quelp::format {

// A map from text to text in ascending byte order of its keys: identifier
// schemes to values, importer schemes to identifiers.
using TextMap = std::map<std::string, std::string>;

struct Creator {
  std::string name;
  // MARC relator codes ("aut", "nrt", "trl"); empty counts as an author.
  std::vector<std::string> roles;
  std::optional<std::string> file_as;
  friend bool operator==(const Creator&, const Creator&) = default;
};

struct Series {
  std::string name;
  std::optional<double> position;  // the book's place in the series (1, 2.5)
  friend bool operator==(const Series&, const Series&) = default;
};

struct Location {
  std::string name;
  std::optional<std::string> wikidata;  // the place's Wikidata item
  friend bool operator==(const Location&, const Location&) = default;
};

// The changed metadata of one edition. Every field is optional: absent means
// unchanged; present carries the whole new value, an empty text, list or map
// clearing the field.
struct MetadataChanges {
  std::optional<std::string> title;
  std::optional<std::string> title_file_as;
  std::optional<std::string> subtitle;
  std::optional<std::vector<Creator>> creators;
  std::optional<std::vector<Series>> series;
  std::optional<TextMap> identifiers;
  std::optional<std::string> language;
  std::optional<std::string> publisher;
  std::optional<std::string> published;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> genres;
  std::optional<std::vector<Location>> locations;
  std::optional<std::string> cover;
  friend bool operator==(const MetadataChanges&, const MetadataChanges&) = default;
};

// One event of a library: the device whose log holds it and its sequence
// number there. Ordered by device bytes, then sequence.
struct EventRef {
  DeviceId device;
  std::uint64_t sequence = 0;
  friend auto operator<=>(const EventRef&, const EventRef&) = default;
  friend bool operator==(const EventRef&, const EventRef&) = default;
};

// A transform of an edition's file that was carried out.
struct AppliedTransform {
  EventRef request;  // the transform.requested event that asked for it
  std::string name;  // such as "epub3"
  std::uint32_t version = 0;
  friend bool operator==(const AppliedTransform&, const AppliedTransform&) = default;
};

// ---------------------------------------------------------------- writing

JsonValue metadata_changes_to_json(const MetadataChanges& changes);
JsonValue creator_to_json(const Creator& creator);
JsonValue series_to_json(const Series& series);
JsonValue location_to_json(const Location& location);
JsonValue event_ref_to_json(const EventRef& ref);
JsonValue applied_transform_to_json(const AppliedTransform& transform);
JsonValue text_map_to_json(const TextMap& map);

// ---------------------------------------------------------------- reading
// Each takes a record as a JSON object or as an array of its members in
// declaration order; refusals carry the JSON reader's decoding messages.

std::expected<MetadataChanges, JsonError> metadata_changes_from_json(const JsonValue& value);
// A list of records, or none for null.
std::expected<std::optional<std::vector<Creator>>, JsonError> creator_list_from_json(
    const JsonValue& value);
std::expected<std::optional<std::vector<Series>>, JsonError> series_list_from_json(
    const JsonValue& value);
std::expected<std::optional<std::vector<Location>>, JsonError> location_list_from_json(
    const JsonValue& value);
// A JSON array of strings; anything else (null included) is refused.
std::expected<std::vector<std::string>, JsonError> text_list_from_json(const JsonValue& value);
// A JSON object whose members are all strings.
std::expected<TextMap, JsonError> text_map_from_json(const JsonValue& value);
std::expected<EventRef, JsonError> event_ref_from_json(const JsonValue& value);
std::expected<std::vector<EventRef>, JsonError> event_ref_list_from_json(const JsonValue& value);
std::expected<std::vector<AppliedTransform>, JsonError> applied_transform_list_from_json(
    const JsonValue& value);
// The members of a JSON object, kept as read.
std::expected<JsonObject, JsonError> json_object_from_json(const JsonValue& value);
// A whole number from 0 to 4294967295 ("u32").
std::expected<std::uint32_t, JsonError> u32_from_json(const JsonValue& value);

}  // namespace quelp::format
