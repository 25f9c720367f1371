// Pieces shared by the JSON reader, writer and value code; not for use
// outside them.
#pragma once

#include <cstddef>
#include <iterator>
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

// Orders members[begin, end) by key and keeps the last of each run of equal
// keys; returns the new end. Stable, and cheap when the keys are already in
// order, which is how our own writer leaves them.
std::size_t sort_unique_members(std::vector<JsonMember>& members,
                                std::size_t begin, std::size_t end);

}  // namespace quelp::format
