#include "format/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "format/collections.h"

namespace quelp::format {
namespace {

namespace fs = std::filesystem;

constexpr TimeMs t0 = 1765800000000;

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "quelp-event-log-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    fs::create_directories(path_ / ".quelp");
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path log(std::string_view name) const { return path_ / ".quelp" / name; }
  void write(std::string_view name, std::string_view bytes) const {
    std::ofstream(log(name), std::ios::binary) << bytes;
  }

 private:
  fs::path path_;
};

std::string line(TimeMs ts, std::string_view device, std::uint64_t seq, std::string_view type = "log.started",
                 std::string_view data = "{}") {
  return "{\"timestamp\":" + std::to_string(ts) + ",\"offset\":0,\"device\":\"" + std::string(device) +
         "\",\"sequence\":" + std::to_string(seq) + ",\"type\":\"" + std::string(type) +
         "\",\"data\":" + std::string(data) + "}";
}

DeviceId device(std::string_view text) { return *parse_device_id(text); }

// A stand-in for the library model's state: the events in the order they
// were folded, and the collection entries as folding keeps them.
struct RecordingState {
  std::vector<EventLine> folded;
  CollectionEntries collections;
};

void fold_into(RecordingState& state, const EventLine& line) {
  state.folded.push_back(line);
  if (const CollectionNamed* named = event_record_if<CollectionNamed>(line.event)) {
    const bool added = event_kind(line.event) == EventKind::CollectionAdded;
    state.collections[collection_key(named->name)] =
        CollectionEntry{named->name, added, EventRef{line.device, line.sequence}};
  }
}

auto read_folder(const fs::path& folder, std::string_view own = "cli-abc", std::uint64_t floor = 0) {
  return read_and_replay_event_logs<RecordingState>(folder, device(own), floor, fold_into);
}

std::vector<std::string> file_names(const std::vector<fs::path>& paths) {
  std::vector<std::string> names;
  for (const fs::path& p : paths) names.push_back(p.filename().string());
  return names;
}

TEST(EventLogFixture, TwoDevicesACopyAndBadLinesReadIntoOneOrderedRun) {
  const fs::path folder = fs::path(QUELP_FIXTURES) / "event_logs" / "book";
  auto files = list_event_log_files(folder);
  ASSERT_TRUE(files);
  EXPECT_EQ(file_names(*files),
            (std::vector<std::string>{"cli-abc 2.jsonl", "cli-abc.jsonl", "kobo-1.jsonl"}));

  auto journal = read_folder(folder);
  ASSERT_TRUE(journal);
  struct Expected {
    TimeMs timestamp;
    const char* device;
    std::uint64_t sequence;
    EventKind kind;
  };
  const Expected expected[] = {
      {t0, "cli-abc", 1, EventKind::LogStarted},
      {t0 + 10, "cli-abc", 2, EventKind::CollectionAdded},  // also in the copy: once
      {t0 + 10, "kobo-1", 1, EventKind::LogStarted},        // same time: device bytes decide
      {t0 + 30, "cli-abc", 4, EventKind::StatusUpdated},
      {t0 + 30, "kobo-1", 2, EventKind::Unknown},
      // The copy's sequence 5 sorts before the log's own sequence 5, which is dropped.
      {t0 + 35, "cli-abc", 5, EventKind::CollectionAdded},
      {t0 + 60, "kobo-1", 4, EventKind::RatingUpdated},  // the last line has no line feed
  };
  const auto& folded = journal->state.folded;
  ASSERT_EQ(folded.size(), std::size(expected));
  for (std::size_t i = 0; i < folded.size(); ++i) {
    EXPECT_EQ(folded[i].timestamp, expected[i].timestamp) << i;
    EXPECT_EQ(folded[i].device.text(), expected[i].device) << i;
    EXPECT_EQ(folded[i].sequence, expected[i].sequence) << i;
    EXPECT_EQ(event_kind(folded[i].event), expected[i].kind) << i;
  }
  // The unknown type keeps its type text; its x- member is gone.
  EXPECT_EQ(std::get<UnknownEvent>(folded[4].event).type, "shelf.painted");
  EXPECT_EQ(to_canonical_json(std::get<UnknownEvent>(folded[4].event).data), R"({"colour":"teal"})");

  const fs::path app = folder / ".quelp";
  EXPECT_EQ(journal->issues,
            (std::vector<LogIssue>{
                {app / "cli-abc.jsonl", "trailing characters at line 1 column 125", 3},
                {app / "kobo-1.jsonl", "invalid utf-8 sequence of 1 bytes from index 113", 3},
            }));
  EXPECT_TRUE(journal->unreadable.empty());
  // Counters are taken before repeats are removed.
  EXPECT_EQ(journal->latest_own_time, t0 + 40);
  EXPECT_EQ(journal->highest_own_sequence, 5u);
  EXPECT_EQ(journal->latest_other_time, t0 + 60);
  EXPECT_EQ(journal->folder, folder);
  EXPECT_EQ(journal->device.text(), "cli-abc");
  EXPECT_FALSE(journal->floor_given);
  EXPECT_EQ(current_collections(journal->state.collections),
            (std::map<std::string, std::string>{{"Fantasy", "Fantasy"}, {"Sci-Fi", "Sci-Fi"}}));
}

TEST(EventLogListing, KeepsLogsAndCopiesOnly) {
  TempFolder t;
  for (const char* name : {"dev.jsonl", "dev 2.jsonl", "._dev.jsonl", "dev.JSONL", "notes.txt", ".jsonl",
                           "dev.jsonl.bak"})
    t.write(name, "");
  fs::create_directory(t.log("folder.jsonl"));  // the kind of entry is not looked at
  auto files = list_event_log_files(t.path());
  ASSERT_TRUE(files);
  EXPECT_EQ(file_names(*files), (std::vector<std::string>{"dev 2.jsonl", "dev.jsonl", "folder.jsonl"}));
  EXPECT_EQ((*files)[0], t.log("dev 2.jsonl"));

  TempFolder no_logs;
  fs::remove(no_logs.path() / ".quelp");
  EXPECT_EQ(list_event_log_files(no_logs.path()), std::vector<fs::path>{});
  auto journal = read_folder(no_logs.path(), "a", 12);
  ASSERT_TRUE(journal);
  EXPECT_TRUE(journal->state.folded.empty());
  EXPECT_EQ(journal->highest_own_sequence, 12u);
  EXPECT_EQ(journal->latest_own_time, 0u);
  EXPECT_EQ(journal->latest_other_time, 0u);
  EXPECT_TRUE(journal->floor_given);
}

TEST(EventLogReading, LinesAndLineEnds) {
  TempFolder t;
  t.write("a.jsonl", line(1, "a", 1) + "\r\n\n  \n" + line(2, "a", 2) + "  ");
  auto contents = read_event_log_file(t.log("a.jsonl"));
  ASSERT_TRUE(contents);
  ASSERT_EQ(contents->events.size(), 2u);
  EXPECT_TRUE(contents->issues.empty());
  // Each record keeps its own line, its line end and trailing blanks removed.
  EXPECT_EQ(*contents->events[0].line, line(1, "a", 1));
  EXPECT_EQ(*contents->events[1].line, line(2, "a", 2));

  t.write("b.jsonl", line(1, "a", 1) + "\n" + "{\"cut" + "\n" + line(2, "a", 2) + "\n");
  contents = read_event_log_file(t.log("b.jsonl"));
  ASSERT_TRUE(contents);
  EXPECT_EQ(contents->events.size(), 2u);
  ASSERT_EQ(contents->issues.size(), 1u);
  EXPECT_EQ(contents->issues[0].line, 2u);
  EXPECT_FALSE(contents->issues[0].file);

  // Nothing of a longer log read before is read again with a shorter one.
  t.write("c.jsonl", line(3, "a", 3));
  contents = read_event_log_file(t.log("c.jsonl"));
  ASSERT_TRUE(contents);
  EXPECT_EQ(contents->events.size(), 1u);
  EXPECT_TRUE(contents->issues.empty());
  t.write("d.jsonl", "");
  contents = read_event_log_file(t.log("d.jsonl"));
  ASSERT_TRUE(contents);
  EXPECT_TRUE(contents->events.empty() && contents->issues.empty());

  auto missing = read_event_log_file(t.log("missing.jsonl"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->events.empty() && missing->issues.empty());
}

// Only regular files are read, never through a link, and never past the
// size cap; none of these hangs or fails the others.
TEST(EventLogReading, RefusesWhatIsNotARegularFileWithinTheCap) {
  TempFolder outside;
  outside.write("secret.jsonl", line(1, "x", 1));
  TempFolder t;
  t.write("good.jsonl", line(5, "a", 1));
  fs::create_symlink(outside.log("secret.jsonl"), t.log("link.jsonl"));
  ASSERT_EQ(::mkfifo(t.log("pipe.jsonl").c_str(), 0600), 0);
  fs::create_directory(t.log("dir.jsonl"));
  {
    int fd = ::open(t.log("huge.jsonl").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(max_event_log_bytes + 1)), 0);
    ::close(fd);
  }
  auto message = [&](std::string_view name) {
    auto r = read_event_log_file(t.log(name));
    EXPECT_FALSE(r) << name;
    return r ? std::string() : display_format_error(r.error());
  };
  EXPECT_NE(message("link.jsonl").find("(os error 40)"), std::string::npos);
  EXPECT_EQ(message("pipe.jsonl"), "I/O error at " + t.log("pipe.jsonl").string() + ": not a regular file");
  EXPECT_EQ(message("dir.jsonl"), "I/O error at " + t.log("dir.jsonl").string() + ": not a regular file");
  EXPECT_NE(message("huge.jsonl").find("256 MiB"), std::string::npos);

  // The folder reads its good log; the others are named as unreadable and
  // leave no line issue.
  auto journal = read_folder(t.path(), "a");
  ASSERT_TRUE(journal);
  ASSERT_EQ(journal->state.folded.size(), 1u);
  EXPECT_TRUE(journal->issues.empty());
  std::vector<std::string> unreadable;
  for (const UnreadableLog& u : journal->unreadable) unreadable.push_back(u.file.filename().string());
  EXPECT_EQ(unreadable, (std::vector<std::string>{"dir.jsonl", "huge.jsonl", "link.jsonl", "pipe.jsonl"}));
  EXPECT_EQ(journal->latest_own_time, 5u);
}

TEST(EventLogReplay, CountersIgnoreFarFutureTimesAndHugeSequences) {
  TempFolder t;
  const TimeMs now = static_cast<TimeMs>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  const TimeMs two_days = 2 * 86'400'000ull;
  const std::uint64_t huge = std::uint64_t{1} << 53;
  t.write("a.jsonl", line(1000, "a", 3) + "\n" + line(now + two_days, "a", huge) + "\n" +
                         line(now + two_days, "b", 1) + "\n" + line(2000, "b", 2) + "\n");
  auto journal = read_folder(t.path(), "a");
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->latest_own_time, 1000u);
  EXPECT_EQ(journal->highest_own_sequence, 3u);
  EXPECT_EQ(journal->latest_other_time, 2000u);
  // Far-future events still sort and fold by their timestamps.
  ASSERT_EQ(journal->state.folded.size(), 4u);
  EXPECT_EQ(journal->state.folded[2].timestamp, now + two_days);

  EXPECT_EQ(read_folder(t.path(), "a", 9)->highest_own_sequence, 9u);
  EXPECT_EQ(read_folder(t.path(), "a", huge + 1)->highest_own_sequence, 3u);
}

TEST(EventOrder, KeysAndRepeats) {
  auto parsed = [](const std::string& text) { return **parse_event_line(text); };
  // Equal times: device bytes, then sequence; the line text decides last.
  EventLine b1 = parsed(line(5, "b", 1));
  EventLine a2 = parsed(line(5, "a", 2));
  EventLine a1 = parsed(line(5, "a", 1));
  EventLine ab = parsed(line(5, "a-b", 1));
  EventLine a1_review = parsed(line(5, "a", 1, "review.updated", R"({"text":"x"})"));
  EventLine early = parsed(line(4, "z", 9));
  std::vector<EventLine> events{b1, a1_review, a2, ab, a1, early, b1};
  order_and_remove_repeats(events);
  std::vector<std::string> order;
  for (const EventLine& e : events) order.push_back(e.device.text() + ":" + std::to_string(e.sequence));
  EXPECT_EQ(order, (std::vector<std::string>{"z:9", "a:1", "a:2", "a-b:1", "b:1"}));
  // Of two different events with one (device, sequence), the one whose line
  // sorts first stays: "log.started" before "review.updated" in the text.
  EXPECT_EQ(event_kind(events[1].event), EventKind::LogStarted);

  // An event made in memory compares by the line it would be written as;
  // one that cannot be written comes first.
  EventLine in_memory = a1;
  in_memory.line.reset();
  EXPECT_FALSE(event_order(in_memory, a1));
  EXPECT_FALSE(event_order(a1, in_memory));
  EXPECT_TRUE(event_order(in_memory, a1_review));
  EventLine unwritable = in_memory;
  unwritable.event = make_event<EventKind::EditionAdded>({{}, {}, {}, EditionKind::Other, {}});
  EXPECT_TRUE(event_order(unwritable, a1));
  EXPECT_FALSE(event_order(a1, unwritable));
}

}  // namespace
}  // namespace quelp::format
