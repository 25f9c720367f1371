#include "core/applebooks/importer.h"

#include <gtest/gtest.h>

namespace quelp::core {
namespace {

using format::EventKind;

// The events' kinds, with the start's and the finish's times.
std::vector<std::string> described(const std::vector<format::Event>& events) {
  std::vector<std::string> out;
  auto time = [](const std::optional<TimeMs>& at) { return at ? std::to_string(*at) : std::string("undated"); };
  for (const format::Event& event : events) {
    if (const auto* status = format::event_if<EventKind::StatusUpdated>(event))
      out.push_back(status->status == format::ReadingStatus::Read ? "read" : "reading");
    else if (const auto* started = format::event_if<EventKind::ReadthroughStarted>(event))
      out.push_back("started " + time(started->at) + (started->undated ? " (undated)" : ""));
    else if (const auto* finished = format::event_if<EventKind::ReadthroughFinished>(event))
      out.push_back("finished " + time(finished->at));
    else
      out.push_back("other");
  }
  return out;
}

TEST(ApplebooksReading, FinishedIsReadWithAFinishedReadThroughAndProgressIsReading) {
  struct Case {
    bool finished;
    std::optional<std::int64_t> finished_at;
    double progress;
    std::optional<std::int64_t> last_opened_at;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {true, 5000, 1.0, 4000, {"read", "started undated (undated)", "finished 5000"}},
      {true, std::nullopt, 0.3, std::nullopt, {"read", "started undated (undated)", "finished undated"}},
      {false, std::nullopt, 0.5, 4000, {"reading", "started 4000"}},
      {false, std::nullopt, 0.5, std::nullopt, {"reading", "started undated (undated)"}},
      {false, 5000, 0.0, 4000, {}},
  };
  for (const Case& c : cases) {
    ApplebooksAsset asset;
    asset.finished = c.finished;
    asset.finished_at = c.finished_at;
    asset.progress = c.progress;
    asset.last_opened_at = c.last_opened_at;
    EXPECT_EQ(described(applebooks_reading_events(asset)), c.events) << c.finished << " " << c.progress;
  }
}

}  // namespace
}  // namespace quelp::core
