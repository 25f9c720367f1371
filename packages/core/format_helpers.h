// Small helpers that several parts of the program share: the UTC text of a
// wall-clock time, and every event of one folder's logs in one list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/event_line.h"

namespace quelp::core {

// Milliseconds since 1970 as "2024-02-29T23:59:59Z" in UTC; the
// milliseconds are dropped, and a year past 9999 takes more digits.
std::string format_epoch_millis_utc(std::uint64_t millis);

// The events of every log in `{folder}/.quelp`, log after log in listing
// order, each log's in line order; nothing sorted or dropped as a repeat. A
// folder that cannot be listed gives none, a log that cannot be read is
// passed over, and lines that cannot be read are left out.
std::vector<format::EventLine> read_library_event_logs(const std::string &folder);

}  // namespace quelp::core
