#include "core/format_helpers.h"

#include <fmt/format.h>

#include "format/event_log.h"
#include "format/text_helpers.h"

namespace quelp::core {

std::string format_epoch_millis_utc(std::uint64_t millis) {
  const std::uint64_t days = millis / 86'400'000;
  const std::uint64_t secs = (millis / 1000) % 86'400;
  const format::CivilDate date = format::civil_from_days(static_cast<std::int64_t>(days));
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day, secs / 3600,
                     (secs / 60) % 60, secs % 60);
}

std::vector<format::EventLine> read_library_event_logs(const std::string &folder) {
  std::vector<format::EventLine> events;
  auto logs = format::list_event_log_files(folder);
  if (!logs) return events;
  for (const std::filesystem::path &log : *logs) {
    auto contents = format::read_event_log_file(log);
    if (!contents) continue;
    for (format::EventLine &event : contents->events) events.push_back(std::move(event));
  }
  return events;
}

}  // namespace quelp::core
