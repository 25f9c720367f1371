// Pieces shared by the JSON reader, writer and value code; not for use
// outside them.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <vector>

#include "format/json.h"

namespace quelp::format {

struct JsonObjectAccess {
  // Takes members already in ascending key order with unique keys.
  static JsonObject adopt(std::vector<JsonMember>&& members) {
    JsonObject obj;
    obj.members_ = std::move(members);
    return obj;
  }
};

struct JsonValueAccess {
  template <class T, class... Args>
  static T& emplace(JsonValue& v, Args&&... args) {
    return v.v_.template emplace<T>(std::forward<Args>(args)...);
  }
};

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
