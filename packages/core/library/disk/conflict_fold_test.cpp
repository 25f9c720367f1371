#include "core/library/disk/conflict_fold.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/library/disk/fs.h"
#include "core/platform/test_support.h"

namespace quelp::core {
namespace {

using testing::exists;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

const format::DeviceId dev_a = format::parse_device_id("dev-a").value();

// Lines as a device writes them: envelope first.
std::string own_line(int timestamp, int sequence, std::string_view text = "x") {
  return "{\"timestamp\":" + std::to_string(timestamp) + ",\"offset\":0,\"device\":\"dev-a\",\"sequence\":" +
         std::to_string(sequence) + ",\"type\":\"review.updated\",\"data\":{\"text\":\"" + std::string(text) + "\"}}";
}
std::string other_line(int timestamp, int sequence) {
  return "{\"timestamp\":" + std::to_string(timestamp) + ",\"offset\":0,\"device\":\"dev-b\",\"sequence\":" +
         std::to_string(sequence) + ",\"type\":\"review.updated\",\"data\":{\"text\":\"b\"}}";
}
// The same line folded in with sequence n: keys in byte order.
std::string folded_line(int timestamp, int sequence, std::string_view text = "x") {
  return "{\"data\":{\"text\":\"" + std::string(text) + "\"},\"device\":\"dev-a\",\"offset\":0,\"sequence\":" +
         std::to_string(sequence) + ",\"timestamp\":" + std::to_string(timestamp) + ",\"type\":\"review.updated\"}";
}

class ConflictFold : public ::testing::Test {
 protected:
  TempDir dir;
  std::string folder = dir / "lib/Book/.quelp";
  std::string log = folder + "/dev-a.jsonl";
  LibraryRoot library{dir / "lib", nullptr};

  std::string file(std::string_view name) const { return folder + "/" + std::string(name); }
};

TEST_F(ConflictFold, CopiesAreRecognisedByWhatTheyHold) {
  write_file(log, own_line(1, 1) + "\n");
  write_file(file("dev-a (conflicted copy).jsonl"), own_line(1, 1) + "\n");
  // Any line naming this device makes a copy, not only the first.
  write_file(file("b copy.jsonl"), other_line(1, 1) + "\n  " + own_line(2, 2) + "  \n");
  write_file(file("dev-b.jsonl"), other_line(1, 1) + "\n");           // only another device
  write_file(file("._dev-a.jsonl"), own_line(1, 1) + "\n");           // resource fork
  write_file(file("dev-a.json"), own_line(1, 1) + "\n");              // not jsonl
  write_file(file(".jsonl"), own_line(1, 1) + "\n");                  // no extension
  write_file(file("bad.jsonl"), own_line(1, 1) + "\n\xff\n");         // not UTF-8
  write_file(file("text.jsonl"), "\"device\":\"dev-a\"\n");            // no object
  // The device's name written with an escape still names it; a mention of
  // it in another device's line doesn't.
  write_file(file("escaped.jsonl"), "{\"device\":\"dev\\u002da\",\"sequence\":3}\n");
  write_file(file("mention.jsonl"), "{\"device\":\"dev-b\",\"note\":\"dev-a\"}\n");
  fs::create_directory(file("folder.jsonl"));
  fs::create_symlink(file("dev-a (conflicted copy).jsonl"), file("link.jsonl"));

  EXPECT_EQ(log_conflict_copies(log, dev_a),
            (std::vector<std::string>{file("b copy.jsonl"), file("dev-a (conflicted copy).jsonl"),
                                      file("escaped.jsonl")}));
  EXPECT_TRUE(log_conflict_copies(dir / "missing/.quelp/dev-a.jsonl", dev_a).empty());
}

TEST_F(ConflictFold, OnlyLinesTheLogLacksAreAppendedOnceAndCopiesRemoved) {
  write_file(log, own_line(1, 1) + "\n" + own_line(2, 2) + "\n");
  std::string first = file("dev-a (conflicted copy).jsonl");
  std::string second = file("dev-a 2.jsonl");
  // The copy's lines carry CR LF endings; the first two are the log's own.
  write_file(first, own_line(1, 1) + "\r\n" + own_line(2, 2) + "\r\n" + own_line(3, 3, "y") + "\r\n");
  write_file(second, own_line(3, 3, "y") + "\n");
  std::uint64_t last = 7;

  auto kept = fold_log_conflict_copies(library, log, dev_a, last);
  ASSERT_TRUE(kept) << format::display_format_error(kept.error());
  EXPECT_TRUE(kept->empty());
  EXPECT_EQ(last, 8u);
  EXPECT_EQ(read_file(log), own_line(1, 1) + "\n" + own_line(2, 2) + "\n" + folded_line(3, 8, "y") + "\n");
  EXPECT_FALSE(exists(first));
  EXPECT_FALSE(exists(second));
}

// After an interruption between appending and removing, the copy is found
// again; its line is in the log under another sequence number and with its
// keys sorted, and must not be appended a second time.
TEST_F(ConflictFold, AFoldedLineIsRecognisedUnderItsNewSequence) {
  write_file(log, own_line(1, 1) + "\n" + folded_line(3, 8, "y") + "\n");
  std::string copy = file("dev-a (conflicted copy).jsonl");
  write_file(copy, own_line(1, 1) + "\n" + own_line(3, 2, "y") + "\n");
  std::uint64_t last = 8;

  ASSERT_TRUE(fold_log_conflict_copies(library, log, dev_a, last));
  EXPECT_EQ(last, 8u);
  EXPECT_EQ(read_file(log), own_line(1, 1) + "\n" + folded_line(3, 8, "y") + "\n");
  EXPECT_FALSE(exists(copy));
}

TEST_F(ConflictFold, ALogEndingInsideALineGetsALineFeedFirst) {
  write_file(log, own_line(1, 1));
  write_file(file("copy.jsonl"), own_line(2, 2, "y"));
  std::uint64_t last = 1;
  ASSERT_TRUE(fold_log_conflict_copies(library, log, dev_a, last));
  EXPECT_EQ(read_file(log), own_line(1, 1) + "\n" + folded_line(2, 2, "y") + "\n");
}

// A copy that also holds another device's line is removed only when that
// device's own log has the line; otherwise it stays for the user, while
// this device's lines are folded in either way.
TEST_F(ConflictFold, ACopyWithAnotherDevicesUnsavedLinesStays) {
  struct Case {
    const char *name;
    std::string other_log;
    bool kept;
  };
  for (const Case &c : {Case{"other log lacks the line", other_line(1, 1) + "\n", true},
                        Case{"other log holds the line", other_line(1, 1) + "\n" + other_line(5, 2) + "\n", false},
                        Case{"no other log", "", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    write_file(log, own_line(1, 1) + "\n");
    if (!c.other_log.empty()) write_file(file("dev-b.jsonl"), c.other_log);
    std::string copy = file("dev-a (conflicted copy).jsonl");
    write_file(copy, own_line(1, 1) + "\n" + other_line(5, 2) + "\n" + own_line(6, 2, "y") + "\n");
    std::uint64_t last = 1;

    auto kept = fold_log_conflict_copies(library, log, dev_a, last);
    ASSERT_TRUE(kept);
    EXPECT_EQ(read_file(log), own_line(1, 1) + "\n" + folded_line(6, 2, "y") + "\n");
    EXPECT_EQ(exists(copy), c.kept);
    EXPECT_EQ(*kept, c.kept ? std::vector<std::string>{copy} : std::vector<std::string>{});
    // A second pass adds nothing.
    ASSERT_TRUE(fold_log_conflict_copies(library, log, dev_a, last));
    EXPECT_EQ(last, 2u);
  }
}

TEST_F(ConflictFold, EndsWithNewline) {
  write_file(file("empty"), "");
  write_file(file("ended"), "a\n");
  write_file(file("cut"), "a");
  fs::create_directory(file("folder"));
  EXPECT_EQ(ends_with_newline(file("missing")), true);
  EXPECT_EQ(ends_with_newline(file("empty")), true);
  EXPECT_EQ(ends_with_newline(file("ended")), true);
  EXPECT_EQ(ends_with_newline(file("cut")), false);
  auto failed = ends_with_newline(file("folder"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), format::FormatErrorKind::Io);
}

}  // namespace
}  // namespace quelp::core
