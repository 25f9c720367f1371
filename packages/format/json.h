// The JSON value model, its reader and its writers.
//
// A number is held as an unsigned 64-bit integer (a whole number written
// without '-', 0 to 2^64-1), a signed 64-bit integer (a negative whole
// number down to -2^63) or a finite double (everything else: fractions,
// exponents, whole numbers outside both ranges, and -0). An object holds
// each key once, its members kept in ascending byte order of their keys; a
// key put in again replaces the earlier value.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "format/json_error.h"

namespace quelp::format {

class JsonValue;
struct JsonMember;
using JsonArray = std::vector<JsonValue>;

// An object: members in ascending byte order of their keys, keys unique.
class JsonObject {
 public:
  using const_iterator = std::vector<JsonMember>::const_iterator;
  using iterator = std::vector<JsonMember>::iterator;

  JsonObject() = default;
  // Builds an object from members in any order; of repeated keys the last
  // one wins.
  static JsonObject from_members(std::vector<JsonMember> members);

  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }
  iterator begin() { return members_.begin(); }
  iterator end() { return members_.end(); }
  const std::vector<JsonMember>& members() const { return members_; }

  // The member's value, or nullptr when the key is absent.
  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Puts the member in its place, replacing the value of an existing key.
  JsonValue& insert_or_assign(std::string key, JsonValue value);
  // The value of the key, a null member put in first when it is absent.
  JsonValue& operator[](std::string_view key);
  // Removes the key; false when it was absent.
  bool erase(std::string_view key);
  // Removes every member for which pred(const JsonMember&) holds; returns the
  // number removed.
  template <class Pred>
  std::size_t erase_if(Pred pred);
  void reserve(std::size_t n) { members_.reserve(n); }

  friend bool operator==(const JsonObject&, const JsonObject&);

 private:
  friend struct JsonObjectAccess;  // the reader hands over sorted members
  std::vector<JsonMember> members_;
};

enum class JsonType : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

class JsonValue {
 public:
  JsonValue() noexcept = default;  // null
  JsonValue(std::nullptr_t) noexcept {}
  JsonValue(bool b) noexcept : v_(b) {}
  // Integers follow the value model: a negative number is i64, any other
  // is u64.
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  JsonValue(T n) noexcept {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0)
        v_.template emplace<std::int64_t>(static_cast<std::int64_t>(n));
      else
        v_.template emplace<std::uint64_t>(static_cast<std::uint64_t>(n));
    } else {
      v_.template emplace<std::uint64_t>(static_cast<std::uint64_t>(n));
    }
  }
  JsonValue(double d) noexcept : v_(d) {}
  JsonValue(std::string s) noexcept : v_(std::move(s)) {}
  JsonValue(std::string_view s) : v_(std::string(s)) {}
  JsonValue(const char* s) : v_(std::string(s)) {}
  JsonValue(JsonArray a) noexcept : v_(std::move(a)) {}
  JsonValue(JsonObject o) noexcept : v_(std::move(o)) {}

  // A value holding exactly this kind of number, for building values whose
  // kind must not follow the sign rule above.
  static JsonValue from_i64(std::int64_t n) {
    JsonValue v;
    v.v_.emplace<std::int64_t>(n);
    return v;
  }

  JsonType type() const { return static_cast<JsonType>(v_.index()); }
  bool is_null() const { return type() == JsonType::Null; }
  bool is_bool() const { return type() == JsonType::Bool; }
  bool is_u64() const { return type() == JsonType::U64; }
  bool is_i64() const { return type() == JsonType::I64; }
  bool is_f64() const { return type() == JsonType::F64; }
  bool is_integer() const { return is_u64() || is_i64(); }
  bool is_number() const { return is_u64() || is_i64() || is_f64(); }
  bool is_string() const { return type() == JsonType::String; }
  bool is_array() const { return type() == JsonType::Array; }
  bool is_object() const { return type() == JsonType::Object; }

  // Accessors with the kind as precondition.
  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const JsonArray& as_array() const { return std::get<JsonArray>(v_); }
  JsonArray& as_array() { return std::get<JsonArray>(v_); }
  const JsonObject& as_object() const { return std::get<JsonObject>(v_); }
  JsonObject& as_object() { return std::get<JsonObject>(v_); }

  // Accessors that give nullptr for another kind.
  const bool* if_bool() const { return std::get_if<bool>(&v_); }
  const std::uint64_t* if_u64() const { return std::get_if<std::uint64_t>(&v_); }
  const std::int64_t* if_i64() const { return std::get_if<std::int64_t>(&v_); }
  const double* if_f64() const { return std::get_if<double>(&v_); }
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  const JsonArray* if_array() const { return std::get_if<JsonArray>(&v_); }
  JsonArray* if_array() { return std::get_if<JsonArray>(&v_); }
  const JsonObject* if_object() const { return std::get_if<JsonObject>(&v_); }
  JsonObject* if_object() { return std::get_if<JsonObject>(&v_); }

  // The member of an object, or nullptr (absent key, or not an object).
  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key);

  // Any number as a double (integers converted, rounding to nearest).
  double number_as_f64() const;

  friend bool operator==(const JsonValue&, const JsonValue&);

 private:
  friend struct JsonValueAccess;  // the reader fills values in place
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double,
               std::string, JsonArray, JsonObject>
      v_;
};

struct JsonMember {
  std::string key;
  JsonValue value;
  friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

template <class Pred>
std::size_t JsonObject::erase_if(Pred pred) {
  return std::erase_if(members_, pred);
}

// ---------------------------------------------------------------- reading

// Arrays and objects may nest 127 levels, the outermost counting as the
// first; the 128th level fails with "recursion limit exceeded".
inline constexpr std::size_t json_max_depth = 127;

struct JsonPrefix {
  JsonValue value;
  std::size_t end = 0;  // byte offset just past the value
};

// Reads one value after optional white space (space, tab, line feed,
// carriage return) and stops after it; what follows is not looked at.
std::expected<JsonPrefix, JsonError> parse_json_prefix(std::string_view text);

// Only white space may follow `end`; otherwise "trailing characters" at the
// first other byte.
std::expected<void, JsonError> check_json_trailing(std::string_view text,
                                                   std::size_t end);

// A whole document: one value, then only white space.
std::expected<JsonValue, JsonError> parse_json(std::string_view text);

// ---------------------------------------------------------------- writing

enum class JsonFloatLayout : std::uint8_t {
  // Event lines and everything hashed or compared as text: 1e+16, 1.5e-7.
  Canonical,
  // Every other file and output: the same without '+' (1e16, 1.5e-7).
  NoPlusExponent,
};

struct JsonWriteOptions {
  JsonFloatLayout floats = JsonFloatLayout::Canonical;
  // Two spaces per level, one member or element per line, ": " after keys,
  // empty arrays and objects as [] and {}. Off: no white space at all.
  bool pretty = false;
};

// A string between double quotes: '"' and '\' escaped, \b \t \n \f \r, other
// C0 characters as \u00xx (lower-case hex); every other byte as it is.
void write_json_string(std::string& out, std::string_view text);
// A double by the chosen layout from its shortest round-trip digits; zero is
// 0.0 (-0.0), whole values in fixed form end in ".0", a value that is not
// finite is null.
void write_json_f64(std::string& out, double value,
                    JsonFloatLayout layout = JsonFloatLayout::Canonical);
std::string display_json_f64(double value,
                             JsonFloatLayout layout = JsonFloatLayout::Canonical);
// Plain decimal without exponent, shortest digits that read back as the
// value, no decimal point when whole (4.5, 6, 0.000001).
std::string display_f64_plain(double value);

void write_json(std::string& out, const JsonValue& value,
                JsonWriteOptions options = {});
std::string to_json(const JsonValue& value, JsonWriteOptions options = {});
// Compact with the canonical float layout (event lines).
std::string to_canonical_json(const JsonValue& value);
// Pretty with the other float layout (files and command output).
std::string to_pretty_json(const JsonValue& value);

// Writes JSON piece by piece, for records whose members come in a declared
// order rather than key order. Calls must nest correctly; value() writes a
// whole JsonValue (its objects in key order).
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, JsonWriteOptions options = {})
      : out_(out), options_(options) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view key);  // inside an object, before a value

  JsonWriter& null();
  JsonWriter& boolean(bool b);
  JsonWriter& u64(std::uint64_t n);
  JsonWriter& i64(std::int64_t n);
  JsonWriter& f64(double d);
  JsonWriter& string(std::string_view s);
  JsonWriter& value(const JsonValue& v);

  JsonWriteOptions options() const { return options_; }

 private:
  struct Level {
    bool object;
    bool empty;
  };
  void before_value();
  void newline_indent(std::size_t depth);

  std::string& out_;
  JsonWriteOptions options_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

}  // namespace quelp::format
