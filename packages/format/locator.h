// A place in an edition's text in the Readium Locator form, and the reduced
// position recorded at a reading session's two ends.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "format/json.h"

namespace quelp::format {

struct Locations {
  double progression = 0;  // how far through the resource, 0 to 1
  std::optional<double> total_progression;  // how far through the edition
  std::optional<std::uint32_t> position;    // position number in the publication
  std::vector<std::string> fragments;       // fragment identifiers
  std::optional<std::string> partial_cfi;   // a CFI path inside the resource
  // Every other key of the JSON object, `x-` keys included, kept so that a
  // locator read and written again loses nothing.
  JsonObject other_keys;
  friend bool operator==(const Locations&, const Locations&) = default;
};

// The passage and the text around it.
struct Text {
  std::optional<std::string> before;
  std::optional<std::string> highlight;
  std::optional<std::string> after;
  friend bool operator==(const Text&, const Text&) = default;
};

inline constexpr std::string_view default_locator_type = "application/xhtml+xml";

struct Locator {
  std::string href;  // the resource inside the publication
  std::string type{default_locator_type};
  std::optional<std::string> title;
  Locations locations;
  Text text;
  friend bool operator==(const Locator&, const Locator&) = default;
};

struct ProgressPoint {
  std::optional<double> total_progression;
  std::optional<std::uint32_t> position;
  friend bool operator==(const ProgressPoint&, const ProgressPoint&) = default;
};

// Objects whose keys come out in byte order: a locator's href, locations,
// text (always, {} when empty), title (when present) and type; a progress
// point's position and totalProgression when present.
JsonValue locator_to_json(const Locator& locator);
JsonValue locations_to_json(const Locations& locations);
JsonValue text_to_json(const Text& text);
JsonValue progress_point_to_json(const ProgressPoint& point);

// A locator, text or progress point as a JSON object or as an array of its
// fields in declaration order; locations as an object only, its unknown
// keys kept. Refusals carry the JSON reader's decoding messages.
std::expected<Locator, JsonError> locator_from_json(const JsonValue& value);
std::expected<Locations, JsonError> locations_from_json(const JsonValue& value);
std::expected<Text, JsonError> text_from_json(const JsonValue& value);
std::expected<ProgressPoint, JsonError> progress_point_from_json(const JsonValue& value);

}  // namespace quelp::format
