// The error of the JSON reader, writer and decoders: one description and,
// for faults met while the text itself was read, the place of the fault.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quelp::format {

class JsonValue;

struct JsonError {
  std::string description;
  // 1-based line and byte column of the fault; line 0 means no position
  // (errors found while a value already read is checked or decoded).
  std::size_t line = 0;
  std::size_t column = 0;

  bool has_position() const { return line != 0; }
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

// "{description} at line {line} column {column}", or the description alone
// when no position is known.
void display_json_error(std::string& out, const JsonError& error);
std::string display_json_error(const JsonError& error);

// A syntax error at byte offset `point` of `text`: the line is 1 plus the
// line feeds before the point, the column the bytes between the last line
// feed before it (or the start) and the point.
JsonError json_error_at(std::string_view text, std::size_t point,
                        std::string description);

// Decoding errors (no position). `expected` is a fixed text of the reader
// that refused the value, such as "u64", "a string" or "struct RawEnvelope".
JsonError json_custom_error(std::string description);
JsonError json_missing_field(std::string_view key);    // missing field `key`
JsonError json_duplicate_field(std::string_view key);  // duplicate field `key`
// invalid type: {found described}, expected {expected}
JsonError json_invalid_type(const JsonValue& found, std::string_view expected);
// invalid value: {found described}, expected {expected}
JsonError json_invalid_value(const JsonValue& found, std::string_view expected);
// The same two with an already formed description of the value found
// ("integer `40000`").
JsonError json_invalid_type_described(std::string_view found,
                                      std::string_view expected);
JsonError json_invalid_value_described(std::string_view found,
                                       std::string_view expected);
// invalid length {length}, expected {expected}
JsonError json_invalid_length(std::size_t length, std::string_view expected);

// How decoding messages describe a value found: "boolean `true`",
// "integer `5`", "floating point `4.5`" (the compact writer's float form),
// "string \"x\"" (quoted form), "null", "sequence", "map".
std::string describe_json_value(const JsonValue& value);
void describe_json_value(std::string& out, const JsonValue& value);

}  // namespace quelp::format
