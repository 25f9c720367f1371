#include "core/platform/clock.h"

#include <cstdlib>

#include <time.h>

namespace quelp::core {

std::uint64_t now_epoch_millis() {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

std::int16_t local_utc_offset_minutes(std::uint64_t millis) {
  constexpr std::uint64_t last_calendar_millis = 185480451503999999ULL;
  if (millis > last_calendar_millis) return 0;
  // localtime_r reads TZ only once unless told to look again.
  tzset();
  time_t seconds = static_cast<time_t>(millis / 1000);
  struct tm local;
  if (localtime_r(&seconds, &local) == nullptr) return 0;
  long minutes = local.tm_gmtoff / 60;
  if (minutes < -720 || minutes > 840) return 0;
  return static_cast<std::int16_t>(minutes);
}

void pin_local_time_zone() {
  if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 1);
}

}  // namespace quelp::core
