#include "cli/commands/insights.h"

#include <gtest/gtest.h>

#include "cli/commands/history.h"
#include "core/library/model/model_test_support.h"

namespace quelp::cli {
namespace {

using core::HistoryEntry;
using core::HistorySession;
using core::TimeMs;

constexpr TimeMs minute = 60'000;
constexpr TimeMs hour = 60 * minute;
const TimeMs jan_1_2026 = start_of_year(2026);

HistorySession session(TimeMs started, TimeMs ended, std::string device, bool listening = false,
                       bool along = false, bool total = false) {
  HistorySession s;
  s.started = started;
  s.ended = ended;
  s.device = std::move(device);
  s.listening = listening;
  s.reading_along = along;
  s.total = total;
  return s;
}

core::HistoryFinished finished(core::HistoryWhen when) {
  core::HistoryFinished f;
  f.when = when;
  return f;
}

struct Figures {
  std::uint64_t reading, listening, along;  // seconds
  std::vector<std::pair<std::string, std::uint64_t>> devices;  // milliseconds
  std::uint64_t finished;
  friend bool operator==(const Figures&, const Figures&) = default;
};

Figures figures_of(const std::vector<std::vector<HistoryEntry>>& histories, std::int32_t year = 2026) {
  const core::LibraryModel library = core::empty_library_model("/nowhere", core::testing::device("this"));
  const YearFigures f = year_insights(library, histories, year);
  Figures out{f.reading / 1000, f.listening / 1000, f.reading_along / 1000, {}, f.finished};
  for (const DeviceTime& d : f.devices) out.devices.emplace_back(d.device, static_cast<std::uint64_t>(d.milliseconds));
  return out;
}

TEST(Insights, SpansOfOverlappingSessionsCountOnceByCategoryAndDevice) {
  const TimeMs ten = jan_1_2026 + 10 * hour;
  struct Case {
    const char* name;
    std::vector<std::vector<HistoryEntry>> histories;
    Figures expected;
  };
  const Case cases[] = {
      {"reading 10:00-11:00 with listening 10:30-11:30",
       {{session(ten, ten + hour, "phone"), session(ten + 30 * minute, ten + 90 * minute, "desk", true)}},
       {1800, 1800, 1800, {{"desk", 2'700'000}, {"phone", 2'700'000}}, 0}},
      {"a session marked reading along alone", {{session(ten, ten + hour, "phone", true, true)}}, {0, 0, 3600, {{"phone", 3'600'000}}, 0}},
      {"the same hour on two books counts twice",
       {{session(ten, ten + hour, "phone")}, {session(ten, ten + hour, "phone", true)}},
       {3600, 3600, 0, {{"phone", 7'200'000}}, 0}},
      {"two devices together share a span; one device of two sessions counts once",
       {{session(ten, ten + 10 * minute, "phone"), session(ten, ten + 10 * minute, "desk"),
         session(ten, ten + 10 * minute, "desk")}},
       {600, 0, 0, {{"desk", 300'000}, {"phone", 300'000}}, 0}},
      {"a total session has no device; one that ends before it starts is dropped",
       {{session(ten, ten + hour, "kobo", false, false, true), session(ten + hour, ten, "phone")}},
       {3600, 0, 0, {}, 0}},
      {"a session over New Year's Eve counts in full for the year it starts",
       {{session(jan_1_2026 - 30 * minute, jan_1_2026 + 30 * minute, "phone"),
         session(start_of_year(2027) - 30 * minute, start_of_year(2027) + 30 * minute, "desk")}},
       {3600, 0, 0, {{"desk", 3'600'000}}, 0}},
      {"a device under a second is still listed; half a millisecond rounds up",
       {{session(ten, ten + 1, "phone"), session(ten, ten + 1, "desk"), session(ten + hour, ten + hour + 250, "kobo")}},
       {0, 0, 0, {{"kobo", 250}, {"desk", 1}, {"phone", 1}}, 0}},
      {"a book finished twice counts once; a year-only date counts for that year",
       {{finished(jan_1_2026 + hour), finished(jan_1_2026 + 2 * hour)},
        {finished(format::PartialDate{2026, std::nullopt, std::nullopt, std::nullopt})},
        {finished(format::PartialDate{2025, 12, 31, format::TimeOfDay{23, 59}})}},
       {0, 0, 0, {}, 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(figures_of(c.histories), c.expected) << c.name;
}

TEST(Insights, YearsBeforeTheEpochHoldNothing) {
  const std::vector<std::vector<HistoryEntry>> histories{{session(0, hour, "phone"), finished(TimeMs{0})}};
  EXPECT_EQ(figures_of(histories, 1970), (Figures{3600, 0, 0, {{"phone", 3'600'000}}, 1}));
  for (std::int32_t year : {1969, 0, -1}) EXPECT_EQ(figures_of(histories, year), (Figures{0, 0, 0, {}, 0})) << year;
}

TEST(Insights, DurationTexts) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0m"}, {59, "0m"}, {60, "1m"}, {3'599, "59m"}, {3'600, "1h"}, {3'659, "1h"}, {3'660, "1h 1m"}, {7'260, "2h 1m"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(duration_text(seconds), text) << seconds;
}

TEST(Insights, LabelledValuesLeaveOutAnEmptyDeviceList) {
  YearInsights insights;
  insights.year.year = 2026;
  insights.previous.year = 2025;
  insights.previous.reading = 3'600'000;
  insights.previous.finished = 1;
  EXPECT_EQ(labelled_values_text(OutputMode::Table, insights_values(insights)),
            "Year            2026\n"
            "Time read       0m\n"
            "Reading         0m\n"
            "Listening       0m\n"
            "Reading along   0m\n"
            "Books finished  0\n"
            "Year before     1h, 1 finished\n");
  insights.year.devices = {{"Pocket Phone", 6'000'000}, {"Reading Desk", 499.5}};
  EXPECT_EQ(labelled_values_text(OutputMode::Plain, insights_values(insights)),
            "Year\t2026\nTime read\t0m\nReading\t0m\nListening\t0m\nReading along\t0m\nBooks finished\t0\n"
            "Devices\tPocket Phone 1h 40m, Reading Desk 0m\nYear before\t1h, 1 finished\n");
}

}  // namespace
}  // namespace quelp::cli
