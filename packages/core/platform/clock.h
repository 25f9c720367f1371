// The wall clock and the system time zone.
#pragma once

#include <cstdint>

namespace quelp::core {

// The wall clock in Unix milliseconds; 0 when it reads before 1970.
std::uint64_t now_epoch_millis();

// The local time zone's offset from UTC at an instant, in whole minutes east
// (truncated toward zero). It honours TZ. 0 for an instant too large to be a
// calendar date, when the zone rules give nothing, and for offsets outside
// -12:00..+14:00, which no log reader would take back.
std::int16_t local_utc_offset_minutes(std::uint64_t millis);

// With TZ unset, names the system's zone file in TZ (":/etc/localtime"),
// the zone the C library uses then anyway. Unset, the library checks that
// file again at every local-time conversion, under a lock that all threads
// share; the zip reader converts the time of every entry of every archive
// it opens. Called once at start, before any thread is started.
void pin_local_time_zone();

}  // namespace quelp::core
