#include "core/library/model/journal.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "core/library/model/apply.h"
#include "core/library/files/book_file.h"
#include "core/library/disk/lock.h"
#include "core/library/model/model_test_support.h"
#include "core/platform/test_support.h"

namespace quelp::core {
namespace {

using format::Event;
using format::EventKind;
using testing::exists;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

Event review(std::string text) { return format::make_event<EventKind::ReviewUpdated>(format::Review{std::move(text)}); }

std::vector<EventLine> read_log(const std::string &path) {
  auto contents = format::read_event_log_file(path);
  EXPECT_TRUE(contents && contents->issues.empty()) << path;
  return contents ? contents->events : std::vector<EventLine>{};
}

std::string message(const format::FormatError &error) { return format::display_format_error(error); }

// A library at {tmp}/lib with one book, book_1, in Author/Title; this device
// is dev-a. Locks live in the temporary folder, also for the paths that
// open their own (XDG_STATE_HOME).
class Journal : public ::testing::Test {
 protected:
  TempDir dir;
  std::string root = dir / "lib";
  std::string book_folder = root + "/Author/Title";
  std::string log = book_folder + "/.quelp/dev-a.jsonl";
  LibraryModel model = empty_library_model(root, testing::device("dev-a"));
  std::vector<TimeMs> ticks;  // the clock's readings, taken from the front; then 5000

  void SetUp() override {
    const char *state = std::getenv("XDG_STATE_HOME");
    old_state_ = state ? std::optional<std::string>(state) : std::nullopt;
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    write_file(root + "/.quelp/quelp.json", "{\"version\": 1}\n");
    model.clock = [this] {
      if (ticks.empty()) return TimeMs{5000};
      TimeMs now = ticks.front();
      ticks.erase(ticks.begin());
      return now;
    };
    model.books.emplace(testing::book_1, empty_book("Author/Title"));
    fs::create_directories(book_folder);
  }
  void TearDown() override {
    if (old_state_)
      ::setenv("XDG_STATE_HOME", old_state_->c_str(), 1);
    else
      ::unsetenv("XDG_STATE_HOME");
  }

  // A writer of the book folder as the Kobo sync makes one.
  BookLogWriter writer() {
    auto journal = format::read_and_replay_event_logs<Book>(
        book_folder, testing::device("dev-a"), 0, [](Book &book, const EventLine &event) { apply_book_event(book, event); });
    EXPECT_TRUE(journal);
    return std::move(*journal);
  }

 private:
  std::optional<std::string> old_state_;
};

TEST_F(Journal, TheFirstChangeStartsTheLogAndStampsInOrder) {
  model.held_back.insert(testing::book_1);
  // Two changes in one millisecond, then a clock that went back.
  ticks = {1000, 1000, 1000, 900};
  ASSERT_TRUE(record_book_event(model, testing::book_1, review("one")));
  ASSERT_TRUE(record_book_event(model, testing::book_1, review("two")));
  ASSERT_TRUE(record_book_event(model, testing::book_1, review("three")));

  std::vector<EventLine> events = read_log(log);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(format::event_kind(events[0].event), EventKind::LogStarted);
  EXPECT_EQ(std::get<format::LogStarted>(events[0].event).book, testing::book_1);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].sequence, i + 1);
    EXPECT_EQ(events[i].timestamp, 1000 + i);
    EXPECT_EQ(events[i].device.text(), "dev-a");
  }
  EXPECT_EQ(model.wall_times, (std::map<TimeMs, TimeMs>{{1001, 1000}, {1002, 1000}, {1003, 900}}));
  const Book &book = model.books.at(testing::book_1);
  EXPECT_EQ(book.review, "three");
  EXPECT_TRUE(book.own_ids.contains(testing::book_1));
  EXPECT_TRUE(model.held_back.empty());
}

// The changes of a Book.md or Edition.md are stamped from the file's time,
// never later than the clock, even where this device's or another's events
// seen already are later; the next line of the device still comes after
// every line it wrote.
TEST_F(Journal, AFilesChangesAreStampedFromItsTime) {
  ticks = {1000, 1000};
  ASSERT_TRUE(record_book_event(model, testing::book_1, review("before")));  // log.started 1000, review 1001
  struct Case {
    std::int64_t modified;
    TimeMs others;  // the latest timestamp of another device's events seen
    TimeMs stamp;
    std::optional<TimeMs> change_time;  // in wall_times
  };
  const std::vector<Case> cases{
      {3000, 0, 3000, std::nullopt},  // the clock reads 5000
      {2000, 0, 2000, std::nullopt},  // not after this device's later events
      {2500, 4000, 2500, std::nullopt},  // nor after another device's lines read since
      {9000, 0, 5000, std::nullopt},  // a file time ahead of the clock
      {-1, 0, 5001, 5000},            // no file time: the reading's, after every event
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.modified);
    model.others_timestamp = std::max(model.others_timestamp, c.others);
    {
      const ChangesMadeAt made(model, c.modified);
      ASSERT_TRUE(record_book_event(model, testing::book_1, review(std::to_string(c.modified))));
    }
    EXPECT_EQ(read_log(log).back().timestamp, c.stamp);
    auto wall = model.wall_times.find(c.stamp);
    EXPECT_EQ(wall == model.wall_times.end() ? std::nullopt : std::optional(wall->second), c.change_time);
  }
  EXPECT_FALSE(model.changes_made_at);
  ticks = {6000};
  ASSERT_TRUE(record_book_event(model, testing::book_1, review("after")));
  EXPECT_EQ(read_log(log).back().timestamp, 6000u);
}

// The first append of a process continues after the greatest sequence this
// device left anywhere in the library, unless that number is beyond 2^53.
TEST_F(Journal, TheFirstAppendContinuesTheDevicesSequence) {
  for (auto [found, next] : {std::pair<std::uint64_t, std::uint64_t>{41, 42}, {9007199254740992ull, 1}}) {
    SCOPED_TRACE(found);
    TempDir other;
    ::setenv("XDG_STATE_HOME", (other / "state").c_str(), 1);
    LibraryModel fresh = empty_library_model(other / "lib", testing::device("dev-a"));
    fresh.clock = [] { return TimeMs{5000}; };
    fresh.books.emplace(testing::book_1, empty_book("New"));
    write_file(other / "lib/.quelp/quelp.json", "{}");
    write_file(other / "lib/Old/.quelp/dev-a.jsonl",
               "{\"timestamp\":10,\"offset\":0,\"device\":\"dev-a\",\"sequence\":" + std::to_string(found) +
                   ",\"type\":\"log.started\",\"data\":{}}\n");
    ASSERT_TRUE(record_book_event(fresh, testing::book_1, review("x")));
    std::vector<EventLine> events = read_log(other / "lib/New/.quelp/dev-a.jsonl");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].sequence, next);
    EXPECT_EQ(events[1].sequence, next + 1);
    EXPECT_TRUE(fresh.sequence_known);
  }
}

TEST_F(Journal, ALogEndingInsideALineGetsALineFeedFirst) {
  struct Case {
    const char *name;
    std::optional<std::string> before;
    std::string prefix;  // what the log holds in front of the new line
  };
  const std::string cut = "{\"timestamp\":1,\"offset\":0,\"dev";
  for (const Case &c : {Case{"cut line", cut, cut + "\n"}, Case{"empty", "", ""}, Case{"ended", "\n", "\n"}}) {
    SCOPED_TRACE(c.name);
    write_file(log, *c.before);
    ASSERT_TRUE(record_book_event(model, testing::book_1, review(c.name)));
    std::string text = read_file(log);
    ASSERT_TRUE(text.starts_with(c.prefix + "{\"timestamp\":")) << text;
    EXPECT_EQ(text.find('\n', c.prefix.size()), text.size() - 1) << "one new line";
  }
}

TEST_F(Journal, RefusalsLeaveEverythingAsItWas) {
  ASSERT_TRUE(record_book_event(model, testing::book_1, review("kept")));
  std::string before = read_file(log);
  std::uint64_t sequence = model.last_sequence;
  Book book = model.books.at(testing::book_1);

  auto bad = record_book_event(model, testing::book_1,
                               format::make_event<EventKind::RatingUpdated>(format::RatingUpdated{format::Rating{9}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), format::FormatErrorKind::Invalid);

  model.writable = false;
  model.settings.version = 2;
  auto newer = record_book_event(model, testing::book_1, review("newer"));
  ASSERT_FALSE(newer);
  EXPECT_EQ(message(newer.error()), "invalid change to a library from a newer version: 2");

  EXPECT_EQ(read_file(log), before);
  EXPECT_EQ(model.last_sequence, sequence);
  EXPECT_EQ(model.books.at(testing::book_1), book);
}

// A write that fails after stamping keeps its number used: the next event,
// in this process or another, takes the one after.
TEST_F(Journal, AFailedWriteUsesUpItsSequence) {
  ASSERT_TRUE(record_book_event(model, testing::book_1, review("a")));  // sequences 1 and 2
  std::string kept = read_file(log);
  fs::remove(log);
  fs::create_directories(log);  // nothing can be appended to a folder
  auto failed = record_book_event(model, testing::book_1, review("b"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), format::FormatErrorKind::Io);
  EXPECT_EQ(model.last_sequence, 3u);
  EXPECT_EQ(model.books.at(testing::book_1).review, "a");
  fs::remove(log);
  write_file(log, kept);

  LibraryModel other = empty_library_model(root, testing::device("dev-a"));
  other.books.emplace(testing::book_1, empty_book("Author/Title"));
  other.sequence_known = true;  // as if it had learnt its numbers before the failure
  ASSERT_TRUE(record_book_event(other, testing::book_1, review("c")));
  ASSERT_TRUE(record_book_event(model, testing::book_1, review("d")));
  std::vector<std::uint64_t> sequences;
  for (const EventLine &event : read_log(log)) sequences.push_back(event.sequence);
  EXPECT_EQ(sequences, (std::vector<std::uint64_t>{1, 2, 4, 5}));
}

TEST_F(Journal, ConflictCopiesAreFoldedBeforeTheNewLine) {
  ASSERT_TRUE(record_book_event(model, testing::book_1, review("a")));  // 1 and 2
  std::string copy_line =
      "{\"timestamp\":3000,\"offset\":0,\"device\":\"dev-a\",\"sequence\":2,\"type\":\"review.updated\","
      "\"data\":{\"text\":\"lost\"}}\n";
  write_file(book_folder + "/.quelp/dev-a (conflicted copy).jsonl", copy_line);
  // This one also holds a line of a device whose log lacks it: it stays.
  std::string foreign = book_folder + "/.quelp/dev-a (other copy).jsonl";
  write_file(foreign, copy_line +
                          "{\"timestamp\":3001,\"offset\":0,\"device\":\"dev-b\",\"sequence\":1,"
                          "\"type\":\"review.updated\",\"data\":{\"text\":\"b\"}}\n");
  ASSERT_TRUE(record_book_event(model, testing::book_1, review("b")));

  std::vector<EventLine> events = read_log(log);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(std::get<format::Review>(events[2].event).text, "lost");
  EXPECT_EQ(events[2].sequence, 3u);
  EXPECT_EQ(events[3].sequence, 4u);
  EXPECT_FALSE(exists(book_folder + "/.quelp/dev-a (conflicted copy).jsonl"));
  EXPECT_TRUE(exists(foreign));
  ASSERT_EQ(model.issues.size(), 1u);
  EXPECT_EQ(model.issues[0].kind, LibraryIssueKind::UnresolvedConflict);
  EXPECT_EQ(model.issues[0].path, "Author/Title/.quelp/dev-a (other copy).jsonl");
  ASSERT_TRUE(record_book_event(model, testing::book_1, review("c")));
  EXPECT_EQ(model.issues.size(), 1u) << "reported once";
  EXPECT_EQ(read_log(log).size(), 5u);
}

// Lines folded from a conflict copy with no line after them still take
// their numbers for good: the next process, writing another book's log,
// continues after them.
TEST_F(Journal, FoldedLinesTakeTheirNumbersWithNoLineAfterThem) {
  ASSERT_TRUE(record_book_event(model, testing::book_1, review("a")));  // 1 and 2
  write_file(book_folder + "/.quelp/dev-a (conflicted copy).jsonl",
             "{\"timestamp\":3000,\"offset\":0,\"device\":\"dev-a\",\"sequence\":2,\"type\":\"review.updated\","
             "\"data\":{\"text\":\"lost\"}}\n");
  ASSERT_TRUE(record_book_events(model, testing::book_1, {}));
  ASSERT_EQ(read_log(log).back().sequence, 3u);

  LibraryModel next = empty_library_model(root, testing::device("dev-a"));
  next.clock = [] { return TimeMs{6000}; };
  next.last_sequence = 2;  // as the launch cache of the first process had it
  next.sequence_known = true;
  next.books.emplace(testing::book_2, empty_book("Author/Other"));
  fs::create_directories(root + "/Author/Other");
  ASSERT_TRUE(record_book_event(next, testing::book_2, review("b")));
  EXPECT_EQ(read_log(root + "/Author/Other/.quelp/dev-a.jsonl").front().sequence, 4u);
}

TEST_F(Journal, AStatusForAMergedBookGoesToTheBookItWasMergedInto) {
  model.books.emplace(testing::book_2, empty_book("Other"));
  model.state.merge_redirects.emplace(testing::book_1, testing::book_2);
  ASSERT_TRUE(record_status_change(model, testing::book_1, format::ReadingStatus::Read));
  EXPECT_FALSE(exists(log));
  std::vector<EventLine> events = read_log(root + "/Other/.quelp/dev-a.jsonl");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(std::get<format::LogStarted>(events[0].event).book, testing::book_2);
  EXPECT_EQ(format::event_kind(events[1].event), EventKind::StatusUpdated);
  EXPECT_EQ(model.books.at(testing::book_2).status, format::ReadingStatus::Read);
}

TEST_F(Journal, TheWriterPathStartsTheLogWithTheSmallestOwnIdentifier) {
  BookLogWriter book = writer();
  book.state.own_ids = {testing::book_2, testing::book_1};
  book.offset = 60;
  auto first = append_event_to_library(book, review("one"), 1000);
  ASSERT_TRUE(first) << message(first.error());
  auto second = append_event_to_library(book, review("two"), 1000);
  ASSERT_TRUE(second);
  std::vector<EventLine> events = read_log(log);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<format::LogStarted>(events[0].event).book, testing::book_1);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].sequence, i + 1);
    EXPECT_EQ(events[i].timestamp, 1000 + i);
    EXPECT_EQ(events[i].offset, 60);
  }
  EXPECT_EQ(book.state.review, "two");
  EXPECT_EQ(second->sequence, 3u);

  // The settings are read on every call.
  write_file(root + "/.quelp/quelp.json", "{\"version\": 2}\n");
  auto newer = append_event_to_library(book, review("three"), 1000);
  ASSERT_FALSE(newer);
  EXPECT_EQ(message(newer.error()), "the library is format version 2, newer than this app's; update to change it");
  EXPECT_EQ(read_log(log).size(), 3u);
}

// Folding comes first on this path: a log the folded lines have just made
// is not started again.
TEST_F(Journal, TheWriterPathStartsNoLogThatFoldingMade) {
  write_file(book_folder + "/.quelp/dev-a (conflicted copy).jsonl",
             "{\"timestamp\":1,\"offset\":0,\"device\":\"dev-a\",\"sequence\":1,\"type\":\"log.started\","
             "\"data\":{}}\n");
  BookLogWriter book = writer();  // its reading counted the copy's sequence 1
  std::vector<LibraryIssue> issues;
  ASSERT_TRUE(append_event_to_library(book, review("x"), 1000, &issues));
  std::vector<EventLine> events = read_log(log);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(format::event_kind(events[0].event), EventKind::LogStarted);
  EXPECT_EQ(events[0].sequence, 2u);
  EXPECT_EQ(format::event_kind(events[1].event), EventKind::ReviewUpdated);
  EXPECT_EQ(events[1].sequence, 3u);
  EXPECT_FALSE(exists(book_folder + "/.quelp/dev-a (conflicted copy).jsonl"));
  EXPECT_TRUE(issues.empty());
}

// A book folder whose .quelp is a link to a folder outside the library is
// never written through, on either path.
TEST_F(Journal, ALinkedAppFolderOutsideTheLibraryIsNotWrittenThrough) {
  fs::create_directories(dir / "outside");
  fs::create_symlink(dir / "outside", book_folder + "/.quelp");
  auto recorded = record_book_event(model, testing::book_1, review("x"));
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().kind(), format::FormatErrorKind::Io);

  BookLogWriter book = writer();
  auto appended = append_event_to_library(book, review("x"), 1000);
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().kind(), format::FormatErrorKind::Io);
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

// Two processes of one device append to one book at once, each through its
// own writer or model learnt before the other wrote. No event is lost and
// no (device, sequence) pair repeats.
TEST_F(Journal, TwoProcessesAppendingAtOnceLoseNothing) {
  constexpr int per_process = 300;
  enum class Path { Writer, Model };
  for (auto paths : {std::pair{Path::Writer, Path::Writer}, std::pair{Path::Writer, Path::Model}}) {
    SCOPED_TRACE(paths.second == Path::Model ? "writer and model" : "two writers");
    fs::remove_all(book_folder + "/.quelp");
    fs::remove_all(dir / "state");
    pid_t children[2];
    for (int n = 0; n < 2; ++n) {
      Path path = n == 0 ? paths.first : paths.second;
      children[n] = ::fork();
      ASSERT_GE(children[n], 0);
      if (children[n] != 0) continue;
      int failures = 0;
      if (path == Path::Writer) {
        BookLogWriter book = writer();
        book.state.own_ids = {testing::book_1};
        for (int i = 0; i < per_process; ++i)
          if (!append_event_to_library(book, review(std::to_string(n) + "-" + std::to_string(i)), 1000)) ++failures;
      } else {
        for (int i = 0; i < per_process; ++i)
          if (!record_book_event(model, testing::book_1, review(std::to_string(n) + "-" + std::to_string(i))))
            ++failures;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::string text = read_file(log);
    std::vector<EventLine> events = read_log(log);
    std::set<std::uint64_t> sequences;
    std::set<std::string> reviews;
    std::size_t started = 0;
    for (const EventLine &event : events) {
      sequences.insert(event.sequence);
      if (const auto *r = format::event_if<EventKind::ReviewUpdated>(event.event)) reviews.insert(r->text);
      if (format::event_kind(event.event) == EventKind::LogStarted) ++started;
    }
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 * per_process + 1);
    EXPECT_EQ(events.size(), 2u * per_process + 1);
    EXPECT_EQ(started, 1u);
    EXPECT_EQ(reviews.size(), 2u * per_process);
    EXPECT_EQ(sequences.size(), events.size());
    EXPECT_EQ(*sequences.rbegin(), events.size());
  }
}

}  // namespace
}  // namespace quelp::core
