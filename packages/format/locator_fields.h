// Internal: the members of a locator, its text and a progress point, with
// their rules, for the record reader and writer (record_codec.h); the
// locations object has a reader of its own, which keeps unknown keys.
#pragma once

#include "format/locator.h"
#include "format/record_codec.h"

namespace quelp::format {

template <class V>
void visit_fields(V& v, Text& r) {
  v("before", r.before, codec::Rule::Optional);
  v("highlight", r.highlight, codec::Rule::Optional);
  v("after", r.after, codec::Rule::Optional);
}

template <class V>
void visit_fields(V& v, Locator& r) {
  v("href", r.href, codec::Rule::Required);
  v("type", r.type, codec::Rule::Defaulted);
  v("title", r.title, codec::Rule::Optional);
  v("locations", r.locations, codec::Rule::Required);
  v("text", r.text, codec::Rule::Defaulted);
}

template <class V>
void visit_fields(V& v, ProgressPoint& r) {
  v("totalProgression", r.total_progression, codec::Rule::Optional);
  v("position", r.position, codec::Rule::Optional);
}

}  // namespace quelp::format

namespace quelp::format::codec {

template <>
struct Codec<Locations> {
  static std::expected<Locations, JsonError> read(const JsonValue& v) {
    return locations_from_json(v);
  }
  static JsonValue write(const Locations& l) { return locations_to_json(l); }
};
template <>
struct Codec<Text> {
  static std::expected<Text, JsonError> read(const JsonValue& v) { return text_from_json(v); }
  static JsonValue write(const Text& t) { return text_to_json(t); }
};

}  // namespace quelp::format::codec
