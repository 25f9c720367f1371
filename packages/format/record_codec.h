// Internal: the one way records of the event format are written to and read
// from JSON values. A record lists its members once, in declaration order,
// with a rule each (`visit_fields`); the writer and the reader walk that list.
//
// Written: members in ascending byte order of their keys (a JsonObject keeps
// them so), optional members only when present, flags only when true, lists
// and maps marked NotEmpty only when they hold something.
// Read: a JSON object (keys matched exactly, unknown keys ignored, the
// required members checked after the present ones were read) or a JSON array
// of the members in declaration order.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "format/id.h"
#include "format/json.h"
#include "format/locator.h"
#include "format/records.h"
#include "format/values.h"

namespace quelp::format::codec {

enum class Rule : std::uint8_t {
  Required,     // must be there; always written
  Optional,     // std::optional: missing or null is none; written when present
  Flag,         // bool: missing is false; written only when true
  NotEmpty,     // list or map: missing is empty; written only when not empty
  Defaulted,    // missing keeps the record's default; always written
  NullWritten,  // std::optional: missing or null is none (the array form needs
                // its element); always written, null when none
  Lenient,      // a value that does not read leaves the default; written like
                // Optional for std::optional, else always
};

// Codec<T>::read(const JsonValue&) -> std::expected<T, JsonError>
// Codec<T>::write(const T&) -> JsonValue
template <class T>
struct Codec;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <>
struct Codec<std::string> {
  static std::expected<std::string, JsonError> read(const JsonValue& v) {
    if (const std::string* s = v.if_string()) return *s;
    return std::unexpected(json_invalid_type(v, "a string"));
  }
  static JsonValue write(const std::string& s) { return JsonValue(s); }
};

template <>
struct Codec<bool> {
  static std::expected<bool, JsonError> read(const JsonValue& v) {
    if (const bool* b = v.if_bool()) return *b;
    return std::unexpected(json_invalid_type(v, "a boolean"));
  }
  static JsonValue write(bool b) { return JsonValue(b); }
};

// A whole number within an unsigned range: a negative integer or one above
// the range is an invalid value, a fraction or any other type an invalid type.
template <class U>
std::expected<U, JsonError> read_unsigned(const JsonValue& v, std::string_view name) {
  if (const std::uint64_t* n = v.if_u64()) {
    if (*n <= static_cast<std::uint64_t>(std::numeric_limits<U>::max()))
      return static_cast<U>(*n);
    return std::unexpected(json_invalid_value(v, name));
  }
  if (v.is_i64()) return std::unexpected(json_invalid_value(v, name));
  return std::unexpected(json_invalid_type(v, name));
}

// Times and sequence numbers.
template <>
struct Codec<std::uint64_t> {
  static std::expected<std::uint64_t, JsonError> read(const JsonValue& v) {
    return read_unsigned<std::uint64_t>(v, "u64");
  }
  static JsonValue write(std::uint64_t n) { return JsonValue(n); }
};

template <>
struct Codec<std::uint32_t> {
  static std::expected<std::uint32_t, JsonError> read(const JsonValue& v) {
    return read_unsigned<std::uint32_t>(v, "u32");
  }
  static JsonValue write(std::uint32_t n) { return JsonValue(n); }
};

// Any JSON number as a 64-bit float.
template <>
struct Codec<double> {
  static std::expected<double, JsonError> read(const JsonValue& v) {
    if (v.is_number()) return v.number_as_f64();
    return std::unexpected(json_invalid_type(v, "f64"));
  }
  static JsonValue write(double d) { return JsonValue(d); }
};

template <class Tag>
struct Codec<Id<Tag>> {
  static std::expected<Id<Tag>, JsonError> read(const JsonValue& v) {
    return decode_id<Id<Tag>>(v);
  }
  static JsonValue write(Id<Tag> id) { return JsonValue(display_id(id)); }
};

template <>
struct Codec<DeviceId> {
  static std::expected<DeviceId, JsonError> read(const JsonValue& v) {
    return decode_device_id(v);
  }
  static JsonValue write(const DeviceId& id) { return JsonValue(id.text()); }
};

// Any JSON value, null included, kept as read.
template <>
struct Codec<JsonValue> {
  static std::expected<JsonValue, JsonError> read(const JsonValue& v) { return v; }
  static JsonValue write(const JsonValue& v) { return v; }
};

// A JSON object of any values, kept as read.
template <>
struct Codec<JsonObject> {
  static std::expected<JsonObject, JsonError> read(const JsonValue& v) {
    if (const JsonObject* o = v.if_object()) return *o;
    return std::unexpected(json_invalid_type(v, "a map"));
  }
  static JsonValue write(const JsonObject& o) { return JsonValue(o); }
};

// A map from text to text (identifier schemes, imported identifiers).
template <>
struct Codec<std::map<std::string, std::string>> {
  using Map = std::map<std::string, std::string>;
  static std::expected<Map, JsonError> read(const JsonValue& v) {
    const JsonObject* o = v.if_object();
    if (!o) return std::unexpected(json_invalid_type(v, "a map"));
    Map out;
    for (const JsonMember& m : *o) {
      const std::string* s = m.value.if_string();
      if (!s) return std::unexpected(json_invalid_type(m.value, "a string"));
      out.emplace_hint(out.end(), m.key, *s);
    }
    return out;
  }
  static JsonValue write(const Map& map) {
    std::vector<JsonMember> members;
    members.reserve(map.size());
    for (const auto& [k, val] : map) members.push_back(JsonMember{k, JsonValue(val)});
    return JsonValue(JsonObject::from_members(std::move(members)));
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::expected<std::vector<T>, JsonError> read(const JsonValue& v) {
    const JsonArray* a = v.if_array();
    if (!a) return std::unexpected(json_invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(a->size());
    for (const JsonValue& e : *a) {
      auto item = Codec<T>::read(e);
      if (!item) return std::unexpected(std::move(item).error());
      out.push_back(std::move(*item));
    }
    return out;
  }
  static JsonValue write(const std::vector<T>& list) {
    JsonArray a;
    a.reserve(list.size());
    for (const T& item : list) a.push_back(Codec<T>::write(item));
    return JsonValue(std::move(a));
  }
};

// The value words of payloads.
template <>
struct Codec<ReadingStatus> {
  static std::expected<ReadingStatus, JsonError> read(const JsonValue& v) {
    return decode_reading_status(v);
  }
  static JsonValue write(ReadingStatus s) { return reading_status_name(s); }
};
template <>
struct Codec<ReadEnd> {
  static std::expected<ReadEnd, JsonError> read(const JsonValue& v) { return decode_read_end(v); }
  static JsonValue write(ReadEnd e) { return JsonValue(read_end_word(e)); }
};
template <>
struct Codec<Motivation> {
  static std::expected<Motivation, JsonError> read(const JsonValue& v) {
    return decode_motivation(v);
  }
  static JsonValue write(Motivation m) { return JsonValue(motivation_word(m)); }
};
// The writer refuses Other before it gets here (MemberWriter).
template <>
struct Codec<EditionKind> {
  static std::expected<EditionKind, JsonError> read(const JsonValue& v) {
    return decode_edition_kind(v);
  }
  static JsonValue write(EditionKind k) { return JsonValue(edition_kind_word(k)); }
};
// Read only through Rule::Lenient: a value that is no colour is no error
// there; the error text here is never shown.
template <>
struct Codec<AnnotationColor> {
  static std::expected<AnnotationColor, JsonError> read(const JsonValue& v) {
    if (auto c = annotation_color_from_json(v)) return *c;
    return std::unexpected(json_custom_error("no colour"));
  }
  static JsonValue write(AnnotationColor c) { return highlight_color_name(c); }
};
template <>
struct Codec<Rating> {
  static std::expected<Rating, JsonError> read(const JsonValue& v) { return decode_rating(v); }
  static JsonValue write(Rating r) { return JsonValue(static_cast<std::uint64_t>(r)); }
};
template <>
struct Codec<PartialDate> {
  static std::expected<PartialDate, JsonError> read(const JsonValue& v) {
    return decode_partial_date(v);
  }
  static JsonValue write(const PartialDate& d) { return JsonValue(display_partial_date(d)); }
};

// Records with readers of their own.
template <>
struct Codec<Locator> {
  static std::expected<Locator, JsonError> read(const JsonValue& v) { return locator_from_json(v); }
  static JsonValue write(const Locator& l) { return locator_to_json(l); }
};
template <>
struct Codec<ProgressPoint> {
  static std::expected<ProgressPoint, JsonError> read(const JsonValue& v) {
    return progress_point_from_json(v);
  }
  static JsonValue write(const ProgressPoint& p) { return progress_point_to_json(p); }
};
template <>
struct Codec<MetadataChanges> {
  static std::expected<MetadataChanges, JsonError> read(const JsonValue& v) {
    return metadata_changes_from_json(v);
  }
  static JsonValue write(const MetadataChanges& c) { return metadata_changes_to_json(c); }
};
template <>
struct Codec<EventRef> {
  static std::expected<EventRef, JsonError> read(const JsonValue& v) {
    return event_ref_from_json(v);
  }
  static JsonValue write(const EventRef& r) { return event_ref_to_json(r); }
};
template <>
struct Codec<AppliedTransform> {
  static std::expected<AppliedTransform, JsonError> read(const JsonValue& v);
  static JsonValue write(const AppliedTransform& t) { return applied_transform_to_json(t); }
};

// ------------------------------------------------------------ one member

template <class T>
std::expected<void, JsonError> read_member(T& field, const JsonValue& v, Rule rule) {
  if constexpr (IsOptional<T>::value) {
    using U = typename T::value_type;
    if (rule == Rule::Lenient) {
      auto r = Codec<U>::read(v);
      if (r) field = std::move(*r);
      else field.reset();
      return {};
    }
    if (v.is_null()) {
      field.reset();
      return {};
    }
    auto r = Codec<U>::read(v);
    if (!r) return std::unexpected(std::move(r).error());
    field = std::move(*r);
    return {};
  } else {
    auto r = Codec<T>::read(v);
    if (!r) {
      if (rule == Rule::Lenient) return {};
      return std::unexpected(std::move(r).error());
    }
    field = std::move(*r);
    return {};
  }
}

inline bool required_in_object(Rule rule) { return rule == Rule::Required; }
inline bool required_in_array(Rule rule) {
  return rule == Rule::Required || rule == Rule::NullWritten;
}

// "struct X with N elements" ("element" for one).
std::string struct_with_elements(std::string_view name, std::size_t n);
// "N elements in sequence" ("element" for one).
std::string elements_in_sequence(std::size_t n);
// "struct X"
std::string struct_expectation(std::string_view name);

struct FieldCounter {
  std::size_t count = 0;
  template <class T>
  void operator()(std::string_view, T&, Rule) {
    ++count;
  }
};

template <class R>
std::size_t field_count() {
  R probe{};
  FieldCounter counter;
  visit_fields(counter, probe);
  return counter.count;
}

// Reads one member of the keyed form: the field whose key matches.
struct KeyedMemberReader {
  const JsonMember* member = nullptr;
  std::size_t index = 0;
  std::size_t matched = static_cast<std::size_t>(-1);
  std::optional<JsonError> error;
  template <class T>
  void operator()(std::string_view key, T& field, Rule rule) {
    const std::size_t i = index++;
    if (matched != static_cast<std::size_t>(-1) || key != member->key) return;
    matched = i;
    auto r = read_member(field, member->value, rule);
    if (!r) error = std::move(r).error();
  }
};

struct MissingChecker {
  std::uint64_t seen = 0;
  std::size_t index = 0;
  std::optional<JsonError> error;
  template <class T>
  void operator()(std::string_view key, T&, Rule rule) {
    const std::size_t i = index++;
    if (error || !required_in_object(rule) || (seen >> i & 1)) return;
    error = json_missing_field(key);
  }
};

struct ArrayReader {
  const JsonArray* array = nullptr;
  std::string_view name;
  std::size_t fields = 0;
  std::size_t index = 0;
  std::optional<JsonError> error;
  template <class T>
  void operator()(std::string_view, T& field, Rule rule) {
    const std::size_t i = index++;
    if (error) return;
    if (i < array->size()) {
      auto r = read_member(field, (*array)[i], rule);
      if (!r) error = std::move(r).error();
    } else if (required_in_array(rule)) {
      error = json_invalid_length(array->size(), struct_with_elements(name, fields));
    }
  }
};

// Reads a record in its keyed or array form; `record` holds the defaults.
template <class R>
std::expected<R, JsonError> decode_record(const JsonValue& value, std::string_view name,
                                          R record = R{}) {
  if (const JsonObject* object = value.if_object()) {
    std::uint64_t seen = 0;
    for (const JsonMember& member : *object) {
      KeyedMemberReader reader;
      reader.member = &member;
      visit_fields(reader, record);
      if (reader.error) return std::unexpected(std::move(*reader.error));
      if (reader.matched != static_cast<std::size_t>(-1)) seen |= std::uint64_t{1} << reader.matched;
    }
    MissingChecker checker;
    checker.seen = seen;
    visit_fields(checker, record);
    if (checker.error) return std::unexpected(std::move(*checker.error));
    return record;
  }
  if (const JsonArray* array = value.if_array()) {
    ArrayReader reader;
    reader.array = array;
    reader.name = name;
    reader.fields = field_count<R>();
    visit_fields(reader, record);
    if (reader.error) return std::unexpected(std::move(*reader.error));
    if (array->size() > reader.fields)
      return std::unexpected(
          json_invalid_length(array->size(), elements_in_sequence(reader.fields)));
    return record;
  }
  return std::unexpected(json_invalid_type(value, struct_expectation(name)));
}

// Writes the members by their rules into an object. A member whose value has
// no JSON form sets `error` (the first one met).
struct MemberWriter {
  std::vector<JsonMember> members;
  std::optional<JsonError> error;

  template <class U>
  JsonValue encode(const U& v) {
    if constexpr (std::is_same_v<U, EditionKind>) {
      if (v == EditionKind::Other && !error) error = edition_kind_other_error();
    }
    return Codec<U>::write(v);
  }

  template <class T>
  void operator()(std::string_view key, T& field, Rule rule) {
    if constexpr (IsOptional<T>::value) {
      if (field) members.push_back(JsonMember{std::string(key), encode(*field)});
      else if (rule == Rule::NullWritten) members.push_back(JsonMember{std::string(key), JsonValue()});
    } else if constexpr (std::is_same_v<T, bool>) {
      if (rule != Rule::Flag || field) members.push_back(JsonMember{std::string(key), JsonValue(field)});
    } else {
      if constexpr (requires { field.empty(); })
        if (rule == Rule::NotEmpty && field.empty()) return;
      members.push_back(JsonMember{std::string(key), encode(field)});
    }
  }
};

template <class R>
JsonObject encode_record(const R& record, std::optional<JsonError>* error = nullptr) {
  MemberWriter writer;
  visit_fields(writer, const_cast<R&>(record));
  if (error && writer.error) *error = std::move(writer.error);
  return JsonObject::from_members(std::move(writer.members));
}

}  // namespace quelp::format::codec
