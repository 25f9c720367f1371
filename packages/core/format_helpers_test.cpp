#include "core/format_helpers.h"

#include <gtest/gtest.h>

#include "core/library/index/cache_test_support.h"

namespace quelp::core {
namespace {

using namespace testing;

TEST(FormatEpochMillisUtc, WritesTheUtcDateAndTimeWithoutMilliseconds) {
  struct Case {
    std::uint64_t millis;
    const char *text;
  };
  for (const Case &c : {Case{0, "1970-01-01T00:00:00Z"}, Case{951'782'400'000, "2000-02-29T00:00:00Z"},
                        Case{1'709'251'199'999, "2024-02-29T23:59:59Z"},
                        Case{253'402'300'800'000, "10000-01-01T00:00:00Z"}})
    EXPECT_EQ(format_epoch_millis_utc(c.millis), c.text) << c.millis;
}

TEST(ReadLibraryEventLogs, ReadsEveryLogInOrderAndPassesOverWhatCannotBeRead) {
  TempDir dir;
  write_file(dir / ".quelp/a.jsonl", log_text({started(2, "a", 1, book_1)}) + "not an event\n" +
                                         log_text({imported(1, "a", 2, book_1)}));
  write_file(dir / ".quelp/._a.jsonl", log_text({started(3, "x", 1, book_1)}));
  write_file(dir / ".quelp/b.json", log_text({started(4, "y", 1, book_1)}));
  write_file(dir / ".quelp/c.jsonl", log_text({started(0, "c", 1, book_1)}));
  auto events = read_library_event_logs(dir.path());
  ASSERT_EQ(events.size(), 3u);
  // Log after log, each in line order, nothing sorted.
  EXPECT_EQ(events[0].timestamp, 2u);
  EXPECT_EQ(events[1].timestamp, 1u);
  EXPECT_EQ(events[2].device, device("c"));
  EXPECT_TRUE(read_library_event_logs(dir / "missing").empty());
}

}  // namespace
}  // namespace quelp::core
