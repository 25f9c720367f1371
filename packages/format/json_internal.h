// Pieces shared by the JSON reader, writer and value code, and by the
// readers of compact layouts that hand values to the JSON reader; not for
// use outside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "format/json.h"

namespace quelp::format {

// The first place from `i` on where `s` holds '"', '\\', a control character
// or a non-ASCII byte, or `n` when there is none: the plain run of a JSON
// string, passed over eight bytes at a time.
inline std::size_t json_plain_ascii_end(const char* s, std::size_t i, std::size_t n) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t high = 0x8080808080808080ull;
  while (n - i >= 8) {
    std::uint64_t w;
    std::memcpy(&w, s + i, 8);
    const std::uint64_t q = w ^ (ones * '"');
    const std::uint64_t b = w ^ (ones * '\\');
    const std::uint64_t special = (((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w) | w) & high;
    // The lowest flagged byte is a true one (borrows only run upwards).
    if (special != 0) return i + static_cast<std::size_t>(__builtin_ctzll(special)) / 8;
    i += 8;
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return i;
  }
  return n;
}

// How decoding the escape after a backslash in a string ended.
enum class JsonEscape : unsigned char { decoded, end_of_text, invalid, lone_surrogate, unexpected_end };

// Decodes the escape that starts at s[i], just after its backslash, into
// `out` as the JSON reader does (a lone or unpaired surrogate is refused),
// moving `i` past what was read; at the end of the text `i` is `n`.
JsonEscape decode_json_escape(const char* s, std::size_t& i, std::size_t n, std::string& out);

struct JsonObjectAccess {
  // Takes members already in ascending key order with unique keys.
  static JsonObject adopt(std::vector<JsonMember>&& members) {
    JsonObject obj;
    obj.members_ = std::move(members);
    return obj;
  }
};

// Fills a value in place, ending what it held before.
struct JsonValueAccess {
  static void set_null(JsonValue& v) { v.destroy(); v.type_ = JsonType::Null; }
  static void set_bool(JsonValue& v, bool b) { set_scalar(v, JsonType::Bool).st_.b = b; }
  static void set_u64(JsonValue& v, std::uint64_t n) { set_scalar(v, JsonType::U64).st_.u = n; }
  static void set_i64(JsonValue& v, std::int64_t n) { set_scalar(v, JsonType::I64).st_.i = n; }
  static void set_f64(JsonValue& v, double d) { set_scalar(v, JsonType::F64).st_.f = d; }
  static std::string& make_string(JsonValue& v) {
    v.destroy();
    std::string* s = new (&v.st_.s) std::string();
    v.type_ = JsonType::String;
    return *s;
  }
  template <class It>
  static void make_array(JsonValue& v, It first, It last) {
    set_null(v);  // stays null if the copy throws
    new (&v.st_.a) JsonArray(first, last);
    v.type_ = JsonType::Array;
  }
  static void make_object(JsonValue& v, JsonObject&& o) {
    set_null(v);
    new (&v.st_.o) JsonObject(std::move(o));
    v.type_ = JsonType::Object;
  }

 private:
  static JsonValue& set_scalar(JsonValue& v, JsonType t) {
    v.destroy();
    v.type_ = t;
    return v;
  }
};

// parse_json_prefix for a value that lies inside `depth` open arrays and
// objects of a larger document, so that the nesting limit counts as it
// would there.
std::expected<JsonPrefix, JsonError> parse_json_prefix(std::string_view text, std::size_t depth);

// Ascending byte order, a key before any longer key that begins with it.
inline bool json_key_less(const std::string& a, const std::string& b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  if (n != 0 && a[0] != b[0])
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  const int c = n == 0 ? 0 : __builtin_memcmp(a.data(), b.data(), n);
  return c < 0 || (c == 0 && a.size() < b.size());
}

// Orders members[begin, end) by key and keeps the last of each run of equal
// keys; returns the new end. Stable, and cheap when the keys are already in
// order, which is how our own writer leaves them.
std::size_t sort_unique_members(std::vector<JsonMember>& members,
                                std::size_t begin, std::size_t end);

}  // namespace quelp::format
