// The history and insights commands, run as the built program on a copy of
// the fixture library tests/fixtures/library/history (made by its
// make-fixtures script): two devices reading an ebook with its audiobook in
// 2026, and a book read in 2025.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "frontend_support.h"

namespace quelp::testing {
namespace {

using ::testing::HasSubstr;

namespace fs = std::filesystem;

class HistoryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(std::string(QUELP_FIXTURES) + "/library/history", library(), fs::copy_options::recursive);
  }
  std::string library() const { return home / "history"; }
  QuelpRun command(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--library", library()});
    return QuelpRun{std::move(args), home.path(), home.env(), {}};
  }
  Outcome quelp(std::vector<std::string> args) const { return run_quelp(command(std::move(args))); }
  // Plain lines of a run that must succeed without a word on standard error.
  std::vector<std::string> lines(std::vector<std::string> args) const {
    Outcome o = quelp(std::move(args));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    return lines_of(o.out);
  }

  Home home;
};

const std::string lantern = "The Lantern Keeper";

TEST_F(HistoryCommands, APeriodIncludesAllOfTheMonthItEndsWithAndNothingAfter) {
  EXPECT_EQ(lines({"--plain", "history", "--from", "2026", "--to", "2026-03"}),
            (std::vector<std::string>{
                "2026-03-31T23:59:59Z\tpaused\t" + lantern + "\t\t",
                "2026-03-20T09:00:00Z\tsession\t" + lantern + "\t12% to 50%\tPocket Phone",
                "2026-03-14T00:00:00Z\tstarted\t" + lantern + "\t\t",
                "2026-02-01T09:00:00Z\tsession\t" + lantern + "\t\t",
            }));
  // The run of progress updates from 2026-04-01T00:00:00Z on is April's.
  EXPECT_EQ(lines({"--plain", "history", "--from", "2026-04"}),
            (std::vector<std::string>{
                "2026-05-02T20:00:00Z\tsession\t" + lantern + "\t\tReading Desk",
                "2026-04-01T00:00:00Z\tsession\t" + lantern + "\t55% to 60%\tPocket Phone",
            }));
}

TEST_F(HistoryCommands, ADayIncludesItsFirstMillisecondAndATimeOfDayItsMinute) {
  const std::vector<std::string> started{"2026-03-14T00:00:00Z\tstarted\t" + lantern + "\t\t"};
  EXPECT_EQ(lines({"--plain", "history", "--from", "2026-03-14", "--to", "2026-03-14"}), started);
  EXPECT_EQ(lines({"--plain", "history", "--from", "2026-03-13", "--to", "2026-03-14 00:00"}), started);
  EXPECT_EQ(lines({"--plain", "history", "--from", "2026-03-14 00:01", "--to", "2026-03-14"}), std::vector<std::string>{});
  // A start after the end is an empty history.
  EXPECT_EQ(lines({"--plain", "history", "--from", "2026-05", "--to", "2026-04"}), std::vector<std::string>{});
}

TEST_F(HistoryCommands, JsonRowsOfASessionReadAlongAndATotalSession) {
  Outcome o = quelp({"--json", "history", "--from", "2026-02", "--to", "2026-03-20"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "[\n"
            "  {\n"
            "    \"book\": \"01j00000000000000000000b01\",\n"
            "    \"title\": \"The Lantern Keeper\",\n"
            "    \"kind\": \"session\",\n"
            "    \"at\": \"2026-03-20T09:00:00Z\",\n"
            "    \"ended\": \"2026-03-20T10:30:00Z\",\n"
            "    \"device\": \"Pocket Phone\",\n"
            "    \"from\": 0.123,\n"
            "    \"to\": 0.5,\n"
            "    \"highlights\": 1,\n"
            "    \"notes\": 0,\n"
            "    \"listening\": false,\n"
            "    \"readingAlong\": true,\n"
            "    \"readthrough\": null\n"
            "  },\n"
            "  {\n"
            "    \"book\": \"01j00000000000000000000b01\",\n"
            "    \"title\": \"The Lantern Keeper\",\n"
            "    \"kind\": \"started\",\n"
            "    \"at\": \"2026-03-14T00:00:00Z\",\n"
            "    \"ended\": null,\n"
            "    \"device\": null,\n"
            "    \"from\": null,\n"
            "    \"to\": null,\n"
            "    \"highlights\": 0,\n"
            "    \"notes\": 0,\n"
            "    \"listening\": false,\n"
            "    \"readingAlong\": false,\n"
            "    \"readthrough\": \"01j00000000000000000000r01\"\n"
            "  },\n"
            "  {\n"
            "    \"book\": \"01j00000000000000000000b01\",\n"
            "    \"title\": \"The Lantern Keeper\",\n"
            "    \"kind\": \"session\",\n"
            "    \"at\": \"2026-02-01T09:00:00Z\",\n"
            "    \"ended\": \"2026-02-01T09:00:00Z\",\n"
            "    \"device\": null,\n"
            "    \"from\": null,\n"
            "    \"to\": null,\n"
            "    \"highlights\": 0,\n"
            "    \"notes\": 0,\n"
            "    \"listening\": false,\n"
            "    \"readingAlong\": false,\n"
            "    \"readthrough\": null\n"
            "  }\n"
            "]\n");
}

TEST_F(HistoryCommands, OneBooksWholeHistoryWithItsPartialDates) {
  EXPECT_EQ(lines({"--plain", "history", "Salt and Iron"}),
            (std::vector<std::string>{
                "2025-12-31T23:30:00Z\tsession\tSalt and Iron\t\tPocket Phone",
                "2025-06-20\tfinished\tSalt and Iron\t\t",
                "2025-06-10\tstarted\tSalt and Iron\t\t",
                "2025-06\tfinished\tSalt and Iron\t\t",
                "2025-05\tstarted\tSalt and Iron\t\t",
                "2025-01-01T00:19:00Z\tadded\tSalt and Iron\t\t",
            }));
  EXPECT_EQ(lines({"--plain", "history", "Salt and Iron", "--from", "2025-06", "--to", "2025-06"}),
            (std::vector<std::string>{
                "2025-06-20\tfinished\tSalt and Iron\t\t",
                "2025-06-10\tstarted\tSalt and Iron\t\t",
                "2025-06\tfinished\tSalt and Iron\t\t",
            }));
}

TEST_F(HistoryCommands, AnEmptyHistoryInEachModeAndABadDate) {
  const std::vector<std::string> period{"history", "--from", "2030"};
  auto with = [&](std::string mode) {
    std::vector<std::string> args{std::move(mode)};
    args.insert(args.end(), period.begin(), period.end());
    return args;
  };
  Outcome plain = quelp(with("--plain"));
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out + plain.err, "");
  Outcome json = quelp(with("--json"));
  EXPECT_EQ(json.out, "[]\n");
  EXPECT_EQ(json.err, "");
  Outcome table = run_quelp_on_terminal(command(period), 100);
  EXPECT_EQ(table.status, 0);
  EXPECT_EQ(table.out, "Nothing was read then.\n");

  Outcome bad = quelp({"history", "--to", "soon"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err,
            "error: \u201csoon\u201d isn't a date for --to\n"
            "hint: Give a year, a month, or a day, such as 2026, 2026-03, or 2026-03-14.\n");
}

TEST_F(HistoryCommands, ATableOnATerminal) {
  Outcome table = run_quelp_on_terminal(command({"history", "--from", "2026-05"}), 100);
  EXPECT_EQ(table.status, 0);
  EXPECT_EQ(table.out,
            "WHEN                  WHAT     BOOK                PROGRESS  DEVICE\n"
            "2026-05-02T20:00:00Z  session  The Lantern Keeper            Reading Desk\n");
}

TEST_F(HistoryCommands, InsightsOfAYearBesideTheYearBefore) {
  Outcome o = quelp({"--json", "insights", "--year", "2026"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "{\n"
            "  \"year\": 2026,\n"
            "  \"total\": 13200,\n"
            "  \"reading\": 4200,\n"
            "  \"listening\": 3600,\n"
            "  \"readingAlong\": 5400,\n"
            "  \"devices\": [\n"
            "    {\n"
            "      \"device\": \"Pocket Phone\",\n"
            "      \"seconds\": 6000\n"
            "    },\n"
            "    {\n"
            "      \"device\": \"Reading Desk\",\n"
            "      \"seconds\": 3600\n"
            "    }\n"
            "  ],\n"
            "  \"finished\": 0,\n"
            "  \"previous\": {\n"
            "    \"year\": 2025,\n"
            "    \"total\": 3600,\n"
            "    \"reading\": 3600,\n"
            "    \"listening\": 0,\n"
            "    \"readingAlong\": 0,\n"
            "    \"devices\": [\n"
            "      {\n"
            "        \"device\": \"Pocket Phone\",\n"
            "        \"seconds\": 3600\n"
            "      }\n"
            "    ],\n"
            "    \"finished\": 1\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(lines({"--plain", "insights", "--year", "2026", "--author", "  ADA quill "}),
            (std::vector<std::string>{"Year\t2026", "Time read\t3h 40m", "Reading\t1h 10m", "Listening\t1h",
                                      "Reading along\t1h 30m", "Books finished\t0",
                                      "Devices\tPocket Phone 1h 40m, Reading Desk 1h", "Year before\t0m, 0 finished"}));
  EXPECT_EQ(lines({"--plain", "insights", "--year", "2025", "--book", "Salt and Iron"})[5], "Books finished\t1");
}

TEST_F(HistoryCommands, InsightsOfYearZeroAndOfNoBooks) {
  Outcome zero = quelp({"--json", "insights", "--year", "0"});
  EXPECT_EQ(zero.status, 0) << zero.err;
  EXPECT_THAT(zero.out, HasSubstr("  \"year\": 0,\n  \"total\": 0,"));
  EXPECT_THAT(zero.out, HasSubstr("    \"year\": -1,\n    \"total\": 0,"));

  Outcome none = quelp({"insights", "--series", "Nowhere"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "error: No books match\nhint: See the names with quelp authors or quelp series.\n");

  const std::string empty = home / "empty";
  ASSERT_EQ(run_quelp(QuelpRun{{"init", empty}, home.path(), home.env(), {}}).status, 0);
  Outcome o = run_quelp(QuelpRun{{"--library", empty, "--plain", "insights", "--year", "2026"}, home.path(), home.env(), {}});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "Year\t2026\nTime read\t0m\nReading\t0m\nListening\t0m\nReading along\t0m\nBooks finished\t0\n"
            "Year before\t0m, 0 finished\n");
}

// A listing opens the library without its sessions, and still gives each
// book the latest reading they hold, as `show` does: The Lantern Keeper's is
// a session on 2 May (its progress updates end in April), Salt and Iron's
// its session over New Year's Eve.
TEST_F(HistoryCommands, AListingGivesTheLatestReadingOfTheSessions) {
  EXPECT_EQ(lines({"--plain", "books", "--sort", "read"}),
            (std::vector<std::string>{lantern + "\tAda Quill, Bo Reed\tTidewater #2.5\t\t\t01j00000000000000000000b01",
                                      "Salt and Iron\tCorin Vale\t\tread\t\t01j00000000000000000000b02"}));
  Outcome listed = quelp({"--json", "books"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("\"lastRead\": \"2026-05-02\""));
  EXPECT_THAT(listed.out, HasSubstr("\"lastRead\": \"2026-01-01\""));
  EXPECT_THAT(quelp({"--json", "show", lantern}).out, HasSubstr("\"lastRead\": \"2026-05-02\""));
}

}  // namespace
}  // namespace quelp::testing
