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
#include <new>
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

  std::size_t size() const;
  bool empty() const;
  // Members in key order; values may be changed through iterator, keys not.
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();
  const std::vector<JsonMember>& members() const { return members_; }

  // The member's value, or nullptr when the key is absent.
  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key);
  bool contains(std::string_view key) const;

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
  void reserve(std::size_t n);

  friend bool operator==(const JsonObject&, const JsonObject&);

 private:
  friend struct JsonObjectAccess;  // the reader hands over sorted members
  std::vector<JsonMember> members_;
};

enum class JsonType : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

class JsonValue {
 public:
  JsonValue() noexcept {}  // null
  JsonValue(std::nullptr_t) noexcept {}
  JsonValue(bool b) noexcept : type_(JsonType::Bool) { st_.b = b; }
  // Integers follow the value model: a negative number is i64, any other
  // is u64.
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  JsonValue(T n) noexcept {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) {
        type_ = JsonType::I64;
        st_.i = static_cast<std::int64_t>(n);
        return;
      }
    }
    type_ = JsonType::U64;
    st_.u = static_cast<std::uint64_t>(n);
  }
  JsonValue(double d) noexcept : type_(JsonType::F64) { st_.f = d; }
  JsonValue(std::string s) noexcept;
  JsonValue(std::string_view s);
  JsonValue(const char* s);
  JsonValue(JsonArray a) noexcept;
  JsonValue(JsonObject o) noexcept;

  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  // A value holding exactly this kind of number, for building values whose
  // kind must not follow the sign rule above.
  static JsonValue from_i64(std::int64_t n) {
    JsonValue v;
    v.type_ = JsonType::I64;
    v.st_.i = n;
    return v;
  }

  JsonType type() const { return type_; }
  bool is_null() const { return type_ == JsonType::Null; }
  bool is_bool() const { return type_ == JsonType::Bool; }
  bool is_u64() const { return type_ == JsonType::U64; }
  bool is_i64() const { return type_ == JsonType::I64; }
  bool is_f64() const { return type_ == JsonType::F64; }
  bool is_integer() const { return is_u64() || is_i64(); }
  bool is_number() const { return is_u64() || is_i64() || is_f64(); }
  bool is_string() const { return type_ == JsonType::String; }
  bool is_array() const { return type_ == JsonType::Array; }
  bool is_object() const { return type_ == JsonType::Object; }

  // Accessors with the kind as precondition; the wrong kind stops the
  // process.
  bool as_bool() const { return expect(JsonType::Bool).st_.b; }
  std::uint64_t as_u64() const { return expect(JsonType::U64).st_.u; }
  std::int64_t as_i64() const { return expect(JsonType::I64).st_.i; }
  double as_f64() const { return expect(JsonType::F64).st_.f; }
  const std::string& as_string() const { return expect(JsonType::String).st_.s; }
  std::string& as_string() { return const_cast<std::string&>(std::as_const(*this).as_string()); }
  const JsonArray& as_array() const { return expect(JsonType::Array).st_.a; }
  JsonArray& as_array() { return const_cast<JsonArray&>(std::as_const(*this).as_array()); }
  const JsonObject& as_object() const { return expect(JsonType::Object).st_.o; }
  JsonObject& as_object() { return const_cast<JsonObject&>(std::as_const(*this).as_object()); }

  // Accessors that give nullptr for another kind.
  const bool* if_bool() const { return is_bool() ? &st_.b : nullptr; }
  const std::uint64_t* if_u64() const { return is_u64() ? &st_.u : nullptr; }
  const std::int64_t* if_i64() const { return is_i64() ? &st_.i : nullptr; }
  const double* if_f64() const { return is_f64() ? &st_.f : nullptr; }
  const std::string* if_string() const { return is_string() ? &st_.s : nullptr; }
  const JsonArray* if_array() const { return is_array() ? &st_.a : nullptr; }
  JsonArray* if_array() { return is_array() ? &st_.a : nullptr; }
  const JsonObject* if_object() const { return is_object() ? &st_.o : nullptr; }
  JsonObject* if_object() { return is_object() ? &st_.o : nullptr; }

  // The member of an object, or nullptr (absent key, or not an object).
  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key);

  // Any number as a double (integers converted, rounding to nearest).
  double number_as_f64() const;

  friend bool operator==(const JsonValue&, const JsonValue&);

 private:
  friend struct JsonValueAccess;  // the reader fills values in place

  const JsonValue& expect(JsonType t) const {
    if (type_ != t) wrong_type();
    return *this;
  }
  [[noreturn]] static void wrong_type();
  void destroy() noexcept;  // ends the held string, array or object
  void take(JsonValue&& other) noexcept;  // into a value holding nothing
  void copy(const JsonValue& other);

  union Storage {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double f;
    std::string s;
    JsonArray a;
    JsonObject o;
    Storage() noexcept : u(0) {}
    ~Storage() {}
  } st_;
  JsonType type_ = JsonType::Null;
};

struct JsonMember {
  std::string key;
  JsonValue value;
  friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

// Defined here, where JsonMember is complete.
inline JsonValue::JsonValue(std::string s) noexcept : type_(JsonType::String) {
  new (&st_.s) std::string(std::move(s));
}
inline JsonValue::JsonValue(std::string_view s) : JsonValue(std::string(s)) {}
inline JsonValue::JsonValue(const char* s) : JsonValue(std::string(s)) {}
inline JsonValue::JsonValue(JsonArray a) noexcept : type_(JsonType::Array) {
  new (&st_.a) JsonArray(std::move(a));
}
inline JsonValue::JsonValue(JsonObject o) noexcept : type_(JsonType::Object) {
  new (&st_.o) JsonObject(std::move(o));
}
inline void JsonValue::destroy() noexcept {
  switch (type_) {
    case JsonType::String: st_.s.~basic_string(); break;
    case JsonType::Array: st_.a.~vector(); break;
    case JsonType::Object: st_.o.~JsonObject(); break;
    default: break;
  }
}
inline void JsonValue::take(JsonValue&& other) noexcept {
  type_ = other.type_;
  switch (type_) {
    case JsonType::String: new (&st_.s) std::string(std::move(other.st_.s)); break;
    case JsonType::Array: new (&st_.a) JsonArray(std::move(other.st_.a)); break;
    case JsonType::Object: new (&st_.o) JsonObject(std::move(other.st_.o)); break;
    default: st_.u = other.st_.u; break;
  }
}
inline JsonValue::JsonValue(JsonValue&& other) noexcept { take(std::move(other)); }
inline JsonValue::JsonValue(const JsonValue& other) { copy(other); }
inline JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (this != &other) {
    // other may live inside this value: take it out before ending this one
    JsonValue tmp(std::move(other));
    destroy();
    take(std::move(tmp));
  }
  return *this;
}
inline JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) {
    JsonValue tmp(other);
    *this = std::move(tmp);
  }
  return *this;
}
inline JsonValue::~JsonValue() { destroy(); }

inline std::size_t JsonObject::size() const { return members_.size(); }
inline bool JsonObject::empty() const { return members_.empty(); }
inline JsonObject::const_iterator JsonObject::begin() const { return members_.begin(); }
inline JsonObject::const_iterator JsonObject::end() const { return members_.end(); }
inline JsonObject::iterator JsonObject::begin() { return members_.begin(); }
inline JsonObject::iterator JsonObject::end() { return members_.end(); }
inline bool JsonObject::contains(std::string_view key) const { return find(key) != nullptr; }
inline void JsonObject::reserve(std::size_t n) { members_.reserve(n); }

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
// The same for an object, appended to `out`, without making it a value first.
void write_canonical_json(std::string& out, const JsonObject& object);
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
