// The commands that change what a book shows, run as the built program on a
// small library written for each test: status with its read-through events,
// rate, review and the read-through corrections, their dry runs, and two
// processes changing one library at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/library/model/model_test_support.h"
#include "core/library/model/scan.h"
#include "core/library/files/test_epub.h"
#include "core/platform/test_support.h"
#include "format/event.h"
#include "format/event_line.h"
#include "format/json.h"
#include "frontend_support.h"

namespace quelp::testing {
namespace {

using core::testing::device;
using core::testing::id;
using format::EventKind;
using format::make_event;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

// The texts of the lines of the logs in `folder`/.quelp whose names begin
// with `prefix`.
std::vector<std::string> log_lines(const std::string& folder, std::string_view prefix) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder + "/.quelp", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".jsonl")) continue;
    for (std::string& line : lines_of(core::testing::read_file(entry.path().string())))
      lines.push_back(std::move(line));
  }
  return lines;
}

std::string book_text(int n) { return "01j00000000000000000000b" + std::string(n < 10 ? "0" : "") + std::to_string(n); }
std::string edition_text(int n) { return "01j00000000000000000000e" + std::string(n < 10 ? "0" : "") + std::to_string(n); }
// Three digits, so that read-throughs 101 and 102 share a start of 25 characters.
std::string readthrough_text(int n) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%03d", n);
  return "01j0000000000000000000r" + std::string(digits);
}

constexpr core::TimeMs may_12_2019 = 1'557'619'200'000;
constexpr core::TimeMs june_1_2019 = 1'559'347'200'000;
constexpr core::TimeMs jan_1_2020 = 1'577'836'800'000;
constexpr core::TimeMs feb_1_2020 = 1'580'515'200'000;

format::PartialDate day(std::uint16_t year, std::uint8_t month, std::uint8_t d) {
  format::PartialDate date;
  date.year = year;
  date.month = month;
  date.day = d;
  return date;
}

// A library whose books were written by another device: each book a folder
// "Author/{title}" with one EPUB edition whose package gives the title.
class ReadingLibrary : public ::testing::Test {
 protected:
  Home home;
  core::testing::TempDir dir;
  std::string root = dir / "lib";

  ReadingLibrary() { core::testing::write_file(root + "/.quelp/quelp.json", "{\"version\": 1}\n"); }

  std::string folder(int n) const { return root + "/Author/Book " + std::to_string(n); }
  std::string log_of(int n, std::string_view dev) const {
    return folder(n) + "/.quelp/" + std::string(dev) + ".jsonl";
  }

  // Book n titled `title`, imported with its edition, then `events`.
  void add_book(int n, const std::string& title, std::vector<format::Event> events = {}) {
    const core::BookId book = id<core::BookId>(book_text(n));
    const core::EditionId edition = id<core::EditionId>(edition_text(n));
    const std::string bytes = core::testing::small_epub(title, "Ann Author");
    core::testing::write_file(folder(n) + "/Ebook/Book.epub", bytes);
    format::EditionAdded added;
    added.id = edition;
    added.file = "Ebook/Book.epub";
    added.hash = core::sha256_hex(bytes);
    std::vector<format::Event> all{make_event<EventKind::LogStarted>(format::LogStarted{book}),
                                   make_event<EventKind::BookImported>(format::BookImported{book}),
                                   make_event<EventKind::EditionAdded>(std::move(added))};
    for (auto& event : events) all.push_back(std::move(event));
    std::string text;
    std::uint64_t sequence = 100 * static_cast<std::uint64_t>(n);
    core::TimeMs at = 1'600'000'000'000 + 10'000'000 * static_cast<core::TimeMs>(n);
    for (const auto& event : all) {
      at += 60'000;
      core::EventLine line{at, 0, device("other-dev"), ++sequence, event, nullptr};
      text += format::write_event_line(line).value() + "\n";
    }
    core::testing::write_file(log_of(n, "other-dev"), text);
  }

  static format::Event status(format::ReadingStatus s) {
    return make_event<EventKind::StatusUpdated>(format::StatusUpdated{s});
  }
  static format::ReadthroughId rt_id(int rt) { return id<format::ReadthroughId>(readthrough_text(rt)); }
  // A read-through started at an instant on the edition of book rt (below
  // 100) or rt / 100.
  static format::Event started(int rt, core::TimeMs at) {
    format::ReadthroughStarted record;
    record.id = rt_id(rt);
    record.edition = id<core::EditionId>(edition_text(rt >= 100 ? rt / 100 : rt));
    record.at = at;
    return make_event<EventKind::ReadthroughStarted>(std::move(record));
  }
  static format::Event marked(EventKind kind, int rt, core::TimeMs at) {
    format::ReadthroughMarked mark{rt_id(rt), at};
    switch (kind) {
      case EventKind::ReadthroughPaused: return make_event<EventKind::ReadthroughPaused>(mark);
      case EventKind::ReadthroughStopped: return make_event<EventKind::ReadthroughStopped>(mark);
      default: return make_event<EventKind::ReadthroughFinished>(mark);
    }
  }
  // A read-through entered with partial dates.
  static format::Event created(int rt, format::PartialDate start,
                               std::optional<format::PartialDate> finished = std::nullopt) {
    return make_event<EventKind::ReadthroughCreated>(
        format::ReadthroughCreated{rt_id(rt), start, finished, std::nullopt});
  }

  Outcome quelp(std::vector<std::string> args, std::string input = {}) {
    QuelpRun run;
    run.args = {"--library", root};
    for (auto& a : args) run.args.push_back(std::move(a));
    run.env = home.env();
    run.input = std::move(input);
    return run_quelp(run);
  }

  // Run on a terminal 100 columns wide (table mode): `out` holds what both
  // streams wrote.
  Outcome quelp_tty(std::vector<std::string> args) {
    QuelpRun run;
    run.args = {"--library", root};
    for (auto& a : args) run.args.push_back(std::move(a));
    run.env = home.env();
    return run_quelp_on_terminal(run, 100);
  }

  // The types of the lines of this machine's log of book n, but for
  // log.started and the records of the book's files (file.applied, and
  // file.deleted once a Book.md that shows nothing but defaults is gone).
  std::vector<std::string> own_event_types(int n) {
    std::vector<std::string> types;
    for (const std::string& line : log_lines(folder(n), "cli-")) {
      const std::string type = format::parse_json(line).value().find("type")->as_string();
      if (!type.starts_with("file.") && type != "log.started") types.push_back(type);
    }
    return types;
  }

  // Every file of the library with its bytes.
  std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
      if (entry.is_regular_file()) files[entry.path().string()] = core::testing::read_file(entry.path().string());
    return files;
  }
};

// ---------------------------------------------------------------- status

struct StatusCase {
  const char* state;  // "none", "open", "paused", "closed"
  format::ReadingStatus target;
  std::vector<std::string> events;  // empty: nothing recorded, "already" printed
};

TEST_F(ReadingLibrary, StatusRecordsTheReadthroughEventsOfEachTransition) {
  using S = format::ReadingStatus;
  const std::string su = "status.updated", rs = "readthrough.started", rf = "readthrough.finished",
                    rp = "readthrough.paused", rx = "readthrough.stopped", rr = "readthrough.reclassified";
  const std::vector<StatusCase> cases{
      {"none", S::Unread, {}},           {"none", S::Reading, {su, rs}},     {"none", S::Paused, {su, rs, rp}},
      {"none", S::Read, {su, rs, rf}},   {"none", S::Stopped, {su, rs, rx}}, {"open", S::Unread, {su}},
      {"open", S::Reading, {}},          {"open", S::Paused, {su, rp}},      {"open", S::Read, {su, rf}},
      {"open", S::Stopped, {su, rx}},    {"paused", S::Reading, {su}},       {"paused", S::Paused, {}},
      {"paused", S::Read, {su, rf}},     {"closed", S::Unread, {su}},        {"closed", S::Reading, {su, rs}},
      {"closed", S::Paused, {su, rr}},   {"closed", S::Read, {}},            {"closed", S::Stopped, {su, rr}},
  };
  int n = 0;
  for (const StatusCase& c : cases) {
    ++n;
    const std::string title = "Book " + std::to_string(n);
    std::vector<format::Event> events;
    const std::string state = c.state;
    if (state == "none") {
      events.push_back(status(S::Unread));
    } else {
      events.push_back(status(S::Reading));
      events.push_back(started(n, jan_1_2020));
      if (state == "paused") {
        events.push_back(status(S::Paused));
        events.push_back(marked(EventKind::ReadthroughPaused, n, feb_1_2020));
      } else if (state == "closed") {
        events.push_back(status(S::Read));
        events.push_back(marked(EventKind::ReadthroughFinished, n, feb_1_2020));
      }
    }
    add_book(n, title, std::move(events));
  }
  n = 0;
  for (const StatusCase& c : cases) {
    ++n;
    const std::string title = "Book " + std::to_string(n);
    const std::string word(format::reading_status_word(c.target));
    SCOPED_TRACE(std::string(c.state) + " -> " + word);
    Outcome run = quelp({"status", title, word});
    ASSERT_EQ(run.status, 0) << run.err;
    if (c.events.empty()) {
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, "\u201c" + title + "\u201d is already " + word + ".\n");
    } else {
      EXPECT_EQ(run.out, "status\t" + word + "\n");
      EXPECT_THAT(core::testing::read_file(folder(n) + "/Book.md"), HasSubstr("status: " + word));
    }
    EXPECT_THAT(own_event_types(n), ElementsAreArray(c.events));
  }
}

TEST_F(ReadingLibrary, StatusReportsInPlainAndJsonAndDryRunChangesNoFile) {
  add_book(1, "Dune", {status(format::ReadingStatus::Reading), started(1, jan_1_2020)});
  ASSERT_EQ(quelp({"books"}).status, 0);  // the first run makes the library's caches
  const auto before = snapshot();

  Outcome dry = quelp({"--json", "status", "dune", "read", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  auto report = format::parse_json(dry.out).value();
  EXPECT_EQ(report.find("title")->as_string(), "Dune");
  EXPECT_TRUE(report.find("changed")->as_bool());
  EXPECT_TRUE(report.find("dryRun")->as_bool());
  const auto& change = report.find("changes")->as_array().at(0);
  EXPECT_EQ(change.find("field")->as_string(), "status");
  EXPECT_EQ(change.find("before")->as_string(), "reading");
  EXPECT_EQ(change.find("after")->as_string(), "read");
  Outcome dry_table = quelp_tty({"status", "Dune", "read", "-n"});
  EXPECT_EQ(dry_table.out, "Would mark \u201cDune\u201d as read. Nothing changed.\n");
  EXPECT_EQ(snapshot(), before);

  EXPECT_EQ(quelp_tty({"status", "Dune", "reading"}).out, "\u201cDune\u201d is already reading.\n");
  Outcome plain = quelp({"--plain", "status", "Dune", "read"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, "status\tread\n");
  EXPECT_EQ(plain.err, "");
  Outcome again = quelp({"--plain", "status", "Dune", "read"});
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "\u201cDune\u201d is already read.\n");
}

// ---------------------------------------------------------------- rate

TEST_F(ReadingLibrary, RateSetsReplacesAndClearsWithItsMessages) {
  add_book(1, "Dune");
  struct Step {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  const std::vector<Step> steps{
      {{"rate", "Dune", "none"}, "\u201cDune\u201d isn't rated.\n", ""},
      {{"rate", "Dune", "1"}, "Rated \u201cDune\u201d 1 star.\n", ""},
      {{"rate", "Dune", "4"}, "Rated \u201cDune\u201d 4 stars.\n", ""},
      {{"rate", "Dune", "4"}, "\u201cDune\u201d is already rated 4 stars.\n", ""},
      {{"rate", "Dune", "none", "--dry-run"}, "Would remove the rating of \u201cDune\u201d. Nothing changed.\n", ""},
      {{"rate", "Dune", "none"}, "Removed the rating of \u201cDune\u201d.\n", ""},
      {{"--plain", "rate", "Dune", "none"}, "", "\u201cDune\u201d isn't rated.\n"},
  };
  for (const Step& step : steps) {
    // Table mode on a terminal, where both streams arrive together.
    Outcome run = step.args.front() == "--plain" ? quelp(step.args) : quelp_tty(step.args);
    SCOPED_TRACE(step.args.back());
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, step.out);
    EXPECT_EQ(run.err, step.err);
  }
  EXPECT_THAT(own_event_types(1), ElementsAreArray({"rating.updated", "rating.updated", "rating.updated"}));

  for (const char* bad : {"0", "6", "2.5"}) {
    Outcome run = quelp({"rate", "Dune", bad});
    EXPECT_EQ(run.status, 2) << bad;
    EXPECT_THAT(run.err, HasSubstr("give 1 to 5 stars, or none")) << bad;
  }

  Outcome json = quelp({"--json", "rate", "Dune", "5", "--dry-run"});
  auto report = format::parse_json(json.out).value();
  EXPECT_TRUE(report.find("changed")->as_bool());
  EXPECT_TRUE(report.find("dryRun")->as_bool());
  const auto& change = report.find("changes")->as_array().at(0);
  EXPECT_EQ(change.find("field")->as_string(), "rating");
  EXPECT_TRUE(change.find("before")->is_null());
  EXPECT_EQ(change.find("after")->as_u64(), 5u);
}

// ---------------------------------------------------------------- review

TEST_F(ReadingLibrary, ReviewIsSetReplacedReadAndTakenAway) {
  add_book(1, "Dune");
  Outcome none = quelp({"review", "Dune"});
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "\u201cDune\u201d has no review.\n");
  Outcome none_json = quelp({"--json", "review", "Dune"});
  EXPECT_TRUE(format::parse_json(none_json.out).value().find("review")->is_null());
  EXPECT_EQ(none_json.err, "");

  Outcome set = quelp_tty({"review", "Dune", "  Sand, and more sand.\n"});
  ASSERT_EQ(set.status, 0) << set.out;
  EXPECT_EQ(set.out, "review: none \u2192 \u201cSand, and more sand.\u201d\nSaved the review of \u201cDune\u201d.\n");
  EXPECT_EQ(quelp({"review", "Dune"}).out, "Sand, and more sand.\n");
  EXPECT_THAT(core::testing::read_file(folder(1) + "/Book.md"), HasSubstr("Sand, and more sand."));

  Outcome same = quelp_tty({"review", "Dune", "Sand, and more sand.  "});
  EXPECT_EQ(same.out, "Nothing to change in \u201cDune\u201d.\n");

  const std::string file = dir / "review.txt";
  core::testing::write_file(file, "A desert planet.\n");
  Outcome from_file = quelp({"--plain", "review", "Dune", "--file", file});
  EXPECT_EQ(from_file.out, "review\tA desert planet.\n");
  Outcome from_stdin = quelp({"--plain", "review", "Dune", "--file", "-"}, "Spice.\n");
  EXPECT_EQ(from_stdin.out, "review\tSpice.\n");
  EXPECT_EQ(quelp({"review", "Dune"}).out, "Spice.\n");

  core::testing::write_file(file, "caf\xe9\n");
  Outcome not_text = quelp({"review", "Dune", "--file", file});
  EXPECT_EQ(not_text.status, 1);
  EXPECT_THAT(not_text.err, HasSubstr("The review isn't UTF-8 text"));

  const auto before = snapshot();
  Outcome dry = quelp_tty({"review", "Dune", "Other.", "--dry-run"});
  EXPECT_THAT(dry.out, HasSubstr("Would change \u201cDune\u201d. Nothing changed."));
  EXPECT_EQ(snapshot(), before);

  Outcome blank = quelp_tty({"review", "Dune", " \n "});
  EXPECT_THAT(blank.out, HasSubstr("Took the review of \u201cDune\u201d away.\n"));
  Outcome cleared = quelp_tty({"review", "Dune", "--clear"});
  EXPECT_EQ(cleared.out, "Nothing to change in \u201cDune\u201d.\n");
  EXPECT_THAT(own_event_types(1), ElementsAreArray({"review.updated", "review.updated", "review.updated",
                                                    "review.updated"}));
  // Taking the review away records an empty text.
  std::string last_review;
  for (const std::string& line : log_lines(folder(1), "cli-"))
    if (line.find("\"review.updated\"") != std::string::npos) last_review = line;
  EXPECT_THAT(last_review, HasSubstr("\"text\":\"\""));
}

TEST_F(ReadingLibrary, ReviewWithCarriageReturnLineEndsReadsBackFromBookMd) {
  add_book(1, "Dune");
  const std::string file = dir / "review.txt";
  core::testing::write_file(file, "Sand.\r\nSpice.\r\r\nWorms, a\rb.\r\n");
  Outcome set = quelp({"--plain", "review", "Dune", "--file", file});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.err, "");
  EXPECT_EQ(quelp({"review", "Dune"}).out, "Sand.\nSpice.\nWorms, a\rb.\n");
  EXPECT_THAT(core::testing::read_file(folder(1) + "/Book.md"), HasSubstr("## Review\n\nSand.\nSpice.\nWorms, a\rb.\n"));
  // Book.md keeps taking the book's changes.
  Outcome rate = quelp({"--plain", "rate", "Dune", "3"});
  EXPECT_EQ(rate.err, "");
  EXPECT_THAT(core::testing::read_file(folder(1) + "/Book.md"), HasSubstr("rating: 3\n"));
  EXPECT_EQ(quelp({"check"}).status, 0);
}

TEST_F(ReadingLibrary, TitlesAndReviewsCannotSendControlsToTheTerminal) {
  // A title and a review another device synced, holding an escape sequence.
  format::MetadataChanges changes;
  changes.title = "Dune\x1b[2J";
  add_book(1, "Dune", {make_event<EventKind::MetadataUpdated>(format::MetadataUpdated{
                           id<core::EditionId>(edition_text(1)), changes}),
                       make_event<EventKind::ReviewUpdated>(format::Review{"Sand.\x1b[31m\nSpice."})});
  const std::string book = book_text(1);
  const std::string shown = "\u201c" "Dune\\u001b[2J\u201d";
  const std::vector<std::pair<std::vector<std::string>, std::string>> runs{
      {{"review", book}, "Sand.\\u001b[31m\nSpice.\n"},
      {{"rate", book, "2"}, "Rated " + shown + " 2 stars.\n"},
      {{"status", book, "unread"}, "Marked " + shown + " as unread.\n"},
      {{"readthroughs", book}, shown + " hasn't been read yet.\n"},
      {{"review", book, "--clear"}, "review: \u201cSand.\\u001b[31m Spice.\u201d \u2192 none\nTook the review of " +
                                        shown + " away.\n"},
      {{"review", book}, shown + " has no review.\n"},
  };
  for (const auto& [args, out] : runs) {
    Outcome run = quelp_tty(args);
    EXPECT_EQ(run.status, 0) << args.front();
    EXPECT_EQ(run.out, out) << args.front();
  }
}

// ---------------------------------------------------------------- read-throughs

TEST_F(ReadingLibrary, ReadthroughsListNewestFirstInEveryMode) {
  add_book(1, "Dune");
  EXPECT_EQ(quelp_tty({"readthroughs", "Dune"}).out, "\u201cDune\u201d hasn't been read yet.\n");
  EXPECT_EQ(quelp({"--plain", "readthroughs", "Dune"}).out, "");
  EXPECT_EQ(quelp({"--json", "readthroughs", "Dune"}).out, "[]\n");

  format::PartialDate y1965, y1966, m1968, m1968_4;
  y1965.year = 1965;
  y1966.year = 1966;
  m1968.year = m1968_4.year = 1968;
  m1968.month = 3;
  m1968_4.month = 4;
  // 204 and 205 start at the same minute: the greater identifier comes first.
  add_book(2, "Emma", {created(202, y1965, y1966), created(203, m1968, m1968_4), created(204, day(2019, 5, 12), day(2019, 6, 1)),
                       started(205, may_12_2019)});
  Outcome plain = quelp({"--plain", "readthroughs", "Emma"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, "2019-05-12\t\t\t" + readthrough_text(205) + "\n" +  //
                           "2019-05-12\t2019-06-01\t\t" + readthrough_text(204) + "\n" +
                           "1968-03\t1968-04\t\t" + readthrough_text(203) + "\n" +  //
                           "1965\t1966\t\t" + readthrough_text(202) + "\n");
  auto json = format::parse_json(quelp({"--json", "readthroughs", "Emma"}).out).value();
  const auto& second = json.as_array().at(1);
  EXPECT_EQ(second.find("finished")->as_string(), "2019-06-01");
  EXPECT_TRUE(second.find("stopped")->is_null());
  EXPECT_FALSE(second.find("undated")->as_bool());

  Outcome which = quelp({"readthroughs"});
  EXPECT_EQ(which.status, 1);
  EXPECT_THAT(which.err, HasSubstr("Which book?"));
}

TEST_F(ReadingLibrary, ReadthroughEditCorrectsDatesThatExist) {
  add_book(1, "Emma", {started(101, may_12_2019), marked(EventKind::ReadthroughStopped, 101, june_1_2019),
                       started(102, jan_1_2020), marked(EventKind::ReadthroughFinished, 102, feb_1_2020)});
  struct Refusal {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string prefix = "01J0000000000000000000R1";  // both read-throughs
  const std::vector<Refusal> refusals{
      {{"readthroughs", "edit", "Emma", prefix, "--started", "2019"}, "2 read-throughs have IDs starting with"},
      {{"readthroughs", "edit", "Emma", "zz"}, "There's no read-through with the ID zz"},
      {{"readthroughs", "edit", "Emma", "latest"}, "Nothing to change"},
      {{"readthroughs", "edit", "Emma", "latest", "--started", "May"}, "\u201cMay\u201d isn't a date for --started"},
      {{"readthroughs", "edit", "Emma", prefix + "01", "--finished", "2019-06"}, "That read-through wasn't finished"},
      {{"readthroughs", "edit", "Emma", "LATEST", "--stopped", "2020"}, "That read-through wasn't stopped"},
  };
  ASSERT_EQ(quelp({"books"}).status, 0);  // the first run makes the library's caches
  const auto before = snapshot();
  for (const Refusal& r : refusals) {
    Outcome run = quelp(r.args);
    SCOPED_TRACE(r.message);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr(r.message));
  }
  Outcome same = quelp_tty({"readthroughs", "edit", "Emma", "Latest", "--started", "2020-01-01"});
  EXPECT_EQ(same.out, "Nothing to change in \u201cEmma\u201d.\n");
  Outcome dry = quelp_tty({"readthroughs", "edit", "Emma", "latest", "--finished", "2020-03", "-n"});
  EXPECT_THAT(dry.out, HasSubstr("Would change \u201cEmma\u201d. Nothing changed."));
  EXPECT_EQ(snapshot(), before);

  Outcome edit = quelp({"--json", "readthroughs", "edit", "Emma", prefix + "02", "--started", "2020-01-01",
                        "--finished", "2020-03"});
  ASSERT_EQ(edit.status, 0) << edit.err;
  auto report = format::parse_json(edit.out).value();
  ASSERT_EQ(report.find("changes")->as_array().size(), 1u);
  EXPECT_EQ(report.find("changes")->as_array()[0].find("after")->as_string(), "2020-03");
  EXPECT_THAT(own_event_types(1), ElementsAreArray({"readthrough.updated"}));
  EXPECT_THAT(quelp({"--plain", "readthroughs", "Emma"}).out, HasSubstr("2020-01-01\t2020-03\t"));
}

// ---------------------------------------------------------------- two processes

TEST_F(ReadingLibrary, TwoProcessesChangingOneLibraryLoseNoEvent) {
  add_book(1, "Dune");
  add_book(2, "Emma");
  ASSERT_EQ(quelp({"books"}).status, 0);  // the index and this machine's identity exist before the race
  auto together = [&](std::vector<std::string> a, std::vector<std::string> b) {
    pid_t first = ::fork();
    if (first == 0) ::_exit(quelp(a).status);
    Outcome second = quelp(b);
    int raw = 0;
    ::waitpid(first, &raw, 0);
    EXPECT_EQ(WEXITSTATUS(raw), 0);
    EXPECT_EQ(second.status, 0) << second.err;
  };
  together({"status", "Dune", "reading"}, {"status", "Emma", "reading"});
  together({"rate", "Dune", "3"}, {"review", "Dune", "Sand."});
  // Each process's events are there. (The later Book.md writer may also take
  // the other's rating in again from the file it finds, as a hand edit.)
  EXPECT_THAT(own_event_types(1), ::testing::IsSupersetOf({"status.updated", "readthrough.started",
                                                           "rating.updated", "review.updated"}));
  EXPECT_THAT(own_event_types(2), ElementsAreArray({"status.updated", "readthrough.started"}));

  // No (device, sequence) pair is given out twice across the library.
  std::set<std::uint64_t> sequences;
  std::size_t lines = 0;
  for (int n : {1, 2}) {
    for (const std::string& line : log_lines(folder(n), "cli-")) {
      sequences.insert(format::parse_json(line).value().find("sequence")->as_u64());
      ++lines;
    }
  }
  EXPECT_EQ(sequences.size(), lines);
}

}  // namespace
}  // namespace quelp::testing
