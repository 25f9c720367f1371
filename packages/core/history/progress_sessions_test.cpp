#include "core/history/progress_sessions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelp::core {
namespace {

format::EditionId edition(std::uint64_t n) { return format::EditionId{format::Id128{0, n}}; }

ProgressEntry entry(std::string_view device, std::uint64_t ed, format::TimeMs time, double total = 0.5) {
  format::ProgressPoint point;
  point.total_progression = total;
  return ProgressEntry{edition(ed), point, device, time};
}

TEST(ProgressSessions, SortsByDeviceBytesThenEditionThenTimeKeepingTies) {
  std::vector<NumberedProgress> entries{
      {0, entry("kobo-1", 1, 10)}, {1, entry("kobo", 2, 5)},   {2, entry("kobo", 1, 30)},
      {3, entry("kobo", 1, 20)},   {4, entry("kobo", 1, 20)},  {5, entry("desk", 9, 99)},
  };
  sort_progress_points(entries);
  std::vector<std::size_t> order;
  for (const auto &[number, e] : entries) order.push_back(number);
  EXPECT_EQ(order, (std::vector<std::size_t>{5, 3, 4, 2, 1, 0}));
}

TEST(ProgressSessions, ARunOfAMinuteOrMoreIsASessionAndTheRunIsEmptiedEitherWay) {
  struct Case {
    format::TimeMs last;
    bool session;
  };
  for (const Case c : {Case{60'000, true}, Case{59'999, false}, Case{0, false}}) {
    std::vector<InferredSession> sessions;
    std::vector<NumberedProgress> run{{7, entry("desk", 3, 1'000, 0.1)}, {4, entry("desk", 3, 1'000 + c.last, 0.4)}};
    if (c.last == 0) run.pop_back();
    session_from_progress_points(sessions, run);
    EXPECT_TRUE(run.empty()) << c.last;
    ASSERT_EQ(sessions.size(), c.session ? 1u : 0u) << c.last;
    if (!c.session) continue;
    const InferredSession &s = sessions.front();
    EXPECT_EQ(s.edition, edition(3));
    EXPECT_EQ(s.device, "desk");
    EXPECT_EQ(s.started, 1'000u);
    EXPECT_EQ(s.ended, 61'000u);
    EXPECT_EQ(s.start.total_progression, 0.1);
    EXPECT_EQ(s.end.total_progression, 0.4);
    EXPECT_FALSE(s.total);
    EXPECT_EQ(s.entries, (std::vector<std::size_t>{7, 4}));
  }
  std::vector<InferredSession> sessions;
  std::vector<NumberedProgress> empty;
  session_from_progress_points(sessions, empty);
  EXPECT_TRUE(sessions.empty());
}

}  // namespace
}  // namespace quelp::core
