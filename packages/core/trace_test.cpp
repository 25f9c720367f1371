#include "core/trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <thread>

namespace quelp::core {
namespace {

// Tracing is decided once per process; this test program turns it on with an
// empty value before anything asks.
const bool kTraceSet = [] { return ::setenv("QUELP_TRACE", "", 1) == 0; }();

TEST(Trace, SwitchIsDecidedOnceFromPresence) {
  ASSERT_TRUE(kTraceSet);
  EXPECT_TRUE(trace_enabled());
  ::unsetenv("QUELP_TRACE");
  EXPECT_TRUE(trace_enabled());
  ::setenv("QUELP_TRACE", "", 1);
}

TEST(Trace, ReportLines) {
  struct Case {
    std::uint64_t millis;
    bool evicted;
    std::uint64_t size;
    const char* line;  // nullptr: no line
  };
  const Case cases[] = {
      {49, false, 5000, nullptr},
      {50, false, 1023, "quelp: reading /b/x.epub took 50 ms (0 KB)\n"},
      {51, false, 1024, "quelp: reading /b/x.epub took 51 ms (1 KB)\n"},
      {3, true, 4096, "quelp: reading /b/x.epub took 3 ms (4 KB, its contents in the cloud)\n"},
  };
  for (const Case& c : cases) {
    auto line = traced_read_line("reading", "/b/x.epub", c.millis, c.evicted, c.size);
    if (c.line == nullptr) EXPECT_FALSE(line) << c.millis;
    else EXPECT_EQ(line, c.line);
  }
  EXPECT_EQ(traced_read_line("hashing", "/b/\xFF.mp3", 60, false, 0), "quelp: hashing /b/\xEF\xBF\xBD.mp3 took 60 ms (0 KB)\n");
}

TEST(Trace, ElapsedMilliseconds) {
  EXPECT_EQ(elapsed_millis({5, 0}, {4, 0}), 0u);
  EXPECT_EQ(elapsed_millis({5, 0}, {5, 999'999}), 0u);
  EXPECT_EQ(elapsed_millis({5, 900'000'000}, {7, 0}), 1100u);
}

TEST(Trace, TracedReadsAndSpans) {
  char path[] = "/tmp/quelp-trace-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, std::string(2048, 'x').data(), 2048), 2048);
  close(fd);

  ::testing::internal::CaptureStderr();
  auto quick = traced_read("reading", path, [] { return 7; });
  auto slow = traced_read("indexing", path, [&]() -> std::expected<int, std::string> {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    return std::unexpected("broken");
  });
  auto removed = traced_read("hashing", path, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(55));
    unlink(path);
    return 1;
  });
  finish_trace_span(start_trace_span([] { return "opening /lib"; }));
  finish_trace_span(std::nullopt);
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(quick, 7);
  EXPECT_EQ(slow.error(), "broken");
  EXPECT_EQ(removed, 1);
  const std::string p(path);
  EXPECT_NE(err.find("quelp: indexing " + p + " took "), std::string::npos) << err;
  EXPECT_NE(err.find(" ms (2 KB)\nquelp: hashing " + p + " took "), std::string::npos) << err;
  EXPECT_NE(err.find(" ms (0 KB)\nquelp: opening /lib took 0 ms\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("quelp: reading"), std::string::npos) << err;
}

}  // namespace
}  // namespace quelp::core
