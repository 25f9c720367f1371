// The checks every event passes before it is appended to a log: edition files
// inside the book folder, well-formed hashes, positions from 0 to 1, sessions
// and read-throughs that agree with themselves, bounded texts and names, known
// event types, and no value that the log reader would read back as another.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "format/event.h"
#include "format/format_error.h"

namespace quelp::core {

// Success, or Invalid with a kind and a text ("invalid {kind}: {text}"): the
// first check of the event's type that fails.
std::expected<void, format::FormatError> validate_event(const format::Event &event);

// The UTC offset a new event will carry: -720 to 840 minutes, else Invalid
// "offset"; the log reader refuses any other.
std::expected<void, format::FormatError> validate_event_offset(std::int16_t offset);

// 64 characters, each 0-9 or a-f.
bool is_content_hash(std::string_view text);
// 1 to 200 bytes, each a-z, 0-9 or "-".
bool is_transform_name(std::string_view text);
// A number from 0 to 1, both included (never NaN).
bool is_progression(double value);

}  // namespace quelp::core
