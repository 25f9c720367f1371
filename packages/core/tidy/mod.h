// How a tidy suggestion's change reads on one line: both sides narrowed to
// what differs, then each side as a short text ("Night Falls, by A. Vell").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "format/json.h"

namespace quelp::core {

// The entries of `a` that `b` lacks or holds with another value.
format::JsonValue changed_json_fields(const format::JsonObject &a, const format::JsonObject &b);
// The items of `a` equal to no item of `b`, in order, repeats kept.
format::JsonValue json_values_missing_from(const format::JsonArray &a, const format::JsonArray &b);
// The items at the positions, in the order of the positions; every position
// lies within the list.
format::JsonValue json_values_at(const format::JsonArray &list, const std::vector<std::size_t> &positions);

// A value as display text: a string as it is, a list's items joined with
// "; " (a creator or place by its name, a series as "{name} #{position}"),
// a one-entry object as its value, other objects as "key: value" pairs.
std::string json_display_text(const format::JsonValue &value);

// One side of a change over the field names: the first field's text ("none"
// when empty), then each later non-empty one as "by {}" for creators or
// "{field} “{}”"; joined with ", ". Descriptions show as one line of at most
// 200 characters.
std::string describe_tidy_change(const format::JsonValue &side, const std::vector<std::string> &fields);

}  // namespace quelp::core
