#include "cli/commands/history.h"

#include <gtest/gtest.h>

namespace quelp::cli {
namespace {

using core::TimeMs;

constexpr TimeMs day = 86'400'000;
const TimeMs jan_1_2026 = start_of_year(2026);

format::PartialDate date(std::string_view text) { return format::parse_partial_date(text).value(); }

TEST(History, ThePeriodOfTheOptions) {
  const TimeMs may_1_2026 = jan_1_2026 + 120 * day;
  struct Case {
    std::optional<std::string_view> from, to;
    bool one_book;
    TimeMs now;
    TimeMs start;
    std::optional<TimeMs> end;
  };
  const Case cases[] = {
      {{}, {}, false, may_1_2026, jan_1_2026, {}},        // this year's, by the clock
      {{}, {}, false, 0, 0, {}},                          // a clock before 1970 counts as 1970
      {{}, {}, true, may_1_2026, 0, {}},                  // one book: its whole history
      {"2026-03-14", {}, false, may_1_2026, jan_1_2026 + 72 * day, {}},
      {"2026-03-14 21:40", {}, true, 0, jan_1_2026 + 72 * day + (21 * 60 + 40) * 60'000, {}},
      {"1969", {}, false, 0, 0, {}},
      {{}, "2026", false, may_1_2026, jan_1_2026, start_of_year(2027)},
      {{}, "2026-12", false, may_1_2026, jan_1_2026, start_of_year(2027)},
      {{}, "2026-03", false, may_1_2026, jan_1_2026, jan_1_2026 + 90 * day},
      {{}, "2026-03-14", false, may_1_2026, jan_1_2026, jan_1_2026 + 73 * day},
      {{}, "2026-03-14 21:40", false, may_1_2026, jan_1_2026, jan_1_2026 + 72 * day + (21 * 60 + 41) * 60'000},
      {{}, "1969-12", false, may_1_2026, jan_1_2026, 0},
  };
  for (const Case& c : cases) {
    std::optional<format::PartialDate> from, to;
    if (c.from) from = date(*c.from);
    if (c.to) to = date(*c.to);
    const HistoryPeriod period = history_period(from, to, c.one_book, c.now);
    EXPECT_EQ(period.start, c.start) << c.from.value_or("-") << " " << c.to.value_or("-");
    EXPECT_EQ(period.end, c.end) << c.from.value_or("-") << " " << c.to.value_or("-");
  }
}

TEST(History, ProgressRoundsHalfToEvenAndNeedsBothEnds) {
  EXPECT_EQ(progress_cell(0.123, 0.5), "12% to 50%");
  EXPECT_EQ(progress_cell(0.125, 0.375), "12% to 38%");
  EXPECT_EQ(progress_cell(0.0, 1.0), "0% to 100%");
  EXPECT_EQ(progress_cell(std::nullopt, 0.5), "");
  EXPECT_EQ(progress_cell(0.5, std::nullopt), "");
}

TEST(History, ABadDateOption) {
  auto bad = parse_date_option("soon", "from");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "\u201csoon\u201d isn't a date for --from");
  EXPECT_EQ(bad.error().hint, "Give a year, a month, or a day, such as 2026, 2026-03, or 2026-03-14.");
  EXPECT_EQ(parse_date_option("2026-02-29", "to").has_value(), false);
  EXPECT_EQ(parse_date_option("2024-02-29", "to").value(), date("2024-02-29"));
}

}  // namespace
}  // namespace quelp::cli
