// Reading an event's payload from the JSON value of its line's `data`.
#pragma once

#include <expected>

#include "format/event.h"
#include "format/json.h"

namespace quelp::format {

// The payload record of a kind from 0 to 36, read leniently: a JSON object
// (unknown keys ignored, missing optional members defaulted, the first
// missing required member named after the present ones were read) or a
// JSON array of the members in declaration order. Any other value, null
// included, is refused. The refusal carries the JSON reader's decoding
// message; the line reader keeps a refused payload as an unrecognised event.
std::expected<Event, JsonError> decode_event_payload(EventKind kind, const JsonValue& data);

}  // namespace quelp::format
