#include "format/json.h"

namespace quelp::format {

void write_json_string(std::string&, std::string_view) {}
void write_json_f64(std::string&, double, JsonFloatLayout) {}
std::string display_json_f64(double, JsonFloatLayout) { return {}; }
std::string display_f64_plain(double) { return {}; }
void write_json(std::string&, const JsonValue&, JsonWriteOptions) {}
std::string to_json(const JsonValue&, JsonWriteOptions) { return {}; }
std::string to_canonical_json(const JsonValue&) { return {}; }
std::string to_pretty_json(const JsonValue&) { return {}; }

JsonWriter& JsonWriter::begin_object() { return *this; }
JsonWriter& JsonWriter::end_object() { return *this; }
JsonWriter& JsonWriter::begin_array() { return *this; }
JsonWriter& JsonWriter::end_array() { return *this; }
JsonWriter& JsonWriter::key(std::string_view) { return *this; }
JsonWriter& JsonWriter::null() { return *this; }
JsonWriter& JsonWriter::boolean(bool) { return *this; }
JsonWriter& JsonWriter::u64(std::uint64_t) { return *this; }
JsonWriter& JsonWriter::i64(std::int64_t) { return *this; }
JsonWriter& JsonWriter::f64(double) { return *this; }
JsonWriter& JsonWriter::string(std::string_view) { return *this; }
JsonWriter& JsonWriter::value(const JsonValue&) { return *this; }
void JsonWriter::before_value() {}
void JsonWriter::newline_indent(std::size_t) {}

}  // namespace quelp::format
