#include "format/records.h"

#include "format/record_codec.h"

namespace quelp::format {

using codec::Rule;

template <class V>
void visit_fields(V& v, Creator& r) {
  v("name", r.name, Rule::Required);
  v("roles", r.roles, Rule::NotEmpty);
  v("fileAs", r.file_as, Rule::Optional);
}

template <class V>
void visit_fields(V& v, Series& r) {
  v("name", r.name, Rule::Required);
  v("position", r.position, Rule::Optional);
}

template <class V>
void visit_fields(V& v, Location& r) {
  v("name", r.name, Rule::Required);
  v("wikidata", r.wikidata, Rule::Optional);
}

template <class V>
void visit_fields(V& v, MetadataChanges& r) {
  v("title", r.title, Rule::Optional);
  v("titleFileAs", r.title_file_as, Rule::Optional);
  v("subtitle", r.subtitle, Rule::Optional);
  v("creators", r.creators, Rule::Optional);
  v("series", r.series, Rule::Optional);
  v("identifiers", r.identifiers, Rule::Optional);
  v("language", r.language, Rule::Optional);
  v("publisher", r.publisher, Rule::Optional);
  v("published", r.published, Rule::Optional);
  v("description", r.description, Rule::Optional);
  v("genres", r.genres, Rule::Optional);
  v("locations", r.locations, Rule::Optional);
  v("cover", r.cover, Rule::Optional);
}

template <class V>
void visit_fields(V& v, EventRef& r) {
  v("device", r.device, Rule::Required);
  v("sequence", r.sequence, Rule::Required);
}

template <class V>
void visit_fields(V& v, AppliedTransform& r) {
  v("request", r.request, Rule::Required);
  v("name", r.name, Rule::Required);
  v("version", r.version, Rule::Required);
}

}  // namespace quelp::format

namespace quelp::format::codec {

template <>
struct Codec<Creator> {
  static std::expected<Creator, JsonError> read(const JsonValue& v) {
    return decode_record<Creator>(v, "Creator");
  }
  static JsonValue write(const Creator& c) { return JsonValue(encode_record(c)); }
};
template <>
struct Codec<Series> {
  static std::expected<Series, JsonError> read(const JsonValue& v) {
    return decode_record<Series>(v, "Series");
  }
  static JsonValue write(const Series& s) { return JsonValue(encode_record(s)); }
};
template <>
struct Codec<Location> {
  static std::expected<Location, JsonError> read(const JsonValue& v) {
    return decode_record<Location>(v, "Location");
  }
  static JsonValue write(const Location& l) { return JsonValue(encode_record(l)); }
};

std::expected<AppliedTransform, JsonError> Codec<AppliedTransform>::read(const JsonValue& v) {
  return decode_record<AppliedTransform>(v, "AppliedTransform");
}

std::string struct_with_elements(std::string_view name, std::size_t n) {
  std::string out = struct_expectation(name);
  out += " with ";
  out += std::to_string(n);
  out += n == 1 ? " element" : " elements";
  return out;
}

std::string elements_in_sequence(std::size_t n) {
  std::string out = std::to_string(n);
  out += n == 1 ? " element in sequence" : " elements in sequence";
  return out;
}

std::string struct_expectation(std::string_view name) {
  std::string out = "struct ";
  out += name;
  return out;
}

}  // namespace quelp::format::codec

namespace quelp::format {

namespace {

template <class T>
std::expected<std::optional<std::vector<T>>, JsonError> optional_list(const JsonValue& value) {
  if (value.is_null()) return std::optional<std::vector<T>>{};
  auto list = codec::Codec<std::vector<T>>::read(value);
  if (!list) return std::unexpected(std::move(list).error());
  return std::optional<std::vector<T>>{std::move(*list)};
}

}  // namespace

JsonValue metadata_changes_to_json(const MetadataChanges& changes) {
  return JsonValue(codec::encode_record(changes));
}
JsonValue creator_to_json(const Creator& creator) { return codec::Codec<Creator>::write(creator); }
JsonValue series_to_json(const Series& series) { return codec::Codec<Series>::write(series); }
JsonValue location_to_json(const Location& location) {
  return codec::Codec<Location>::write(location);
}
JsonValue event_ref_to_json(const EventRef& ref) { return JsonValue(codec::encode_record(ref)); }
JsonValue applied_transform_to_json(const AppliedTransform& transform) {
  return JsonValue(codec::encode_record(transform));
}
JsonValue text_map_to_json(const TextMap& map) { return codec::Codec<TextMap>::write(map); }

std::expected<MetadataChanges, JsonError> metadata_changes_from_json(const JsonValue& value) {
  return codec::decode_record<MetadataChanges>(value, "MetadataChanges");
}
std::expected<std::optional<std::vector<Creator>>, JsonError> creator_list_from_json(
    const JsonValue& value) {
  return optional_list<Creator>(value);
}
std::expected<std::optional<std::vector<Series>>, JsonError> series_list_from_json(
    const JsonValue& value) {
  return optional_list<Series>(value);
}
std::expected<std::optional<std::vector<Location>>, JsonError> location_list_from_json(
    const JsonValue& value) {
  return optional_list<Location>(value);
}
std::expected<std::vector<std::string>, JsonError> text_list_from_json(const JsonValue& value) {
  return codec::Codec<std::vector<std::string>>::read(value);
}
std::expected<TextMap, JsonError> text_map_from_json(const JsonValue& value) {
  return codec::Codec<TextMap>::read(value);
}
std::expected<EventRef, JsonError> event_ref_from_json(const JsonValue& value) {
  return codec::decode_record<EventRef>(value, "EventRef");
}
std::expected<std::vector<EventRef>, JsonError> event_ref_list_from_json(const JsonValue& value) {
  return codec::Codec<std::vector<EventRef>>::read(value);
}
std::expected<std::vector<AppliedTransform>, JsonError> applied_transform_list_from_json(
    const JsonValue& value) {
  return codec::Codec<std::vector<AppliedTransform>>::read(value);
}
std::expected<JsonObject, JsonError> json_object_from_json(const JsonValue& value) {
  return codec::Codec<JsonObject>::read(value);
}
std::expected<std::uint32_t, JsonError> u32_from_json(const JsonValue& value) {
  return codec::Codec<std::uint32_t>::read(value);
}

}  // namespace quelp::format
