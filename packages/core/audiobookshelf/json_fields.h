// Reading the members of the server's JSON answers leniently: a member that
// is missing, null or of another kind reads as absent.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "format/event.h"
#include "format/json.h"

namespace quelp::core {

// A string member trimmed of white space; absent when empty.
std::optional<std::string> json_text(const format::JsonValue* value);
// A finite number.
std::optional<double> json_number(const format::JsonValue* value);
// A time in Unix milliseconds: a number that is not negative.
std::optional<format::TimeMs> json_time(const format::JsonValue* value);
// The non-empty strings of an array, trimmed, in order.
std::vector<std::string> json_texts(const format::JsonValue* value);

}  // namespace quelp::core
