#include "core/platform/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace quelp::core {
namespace {

class LocalOffset : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) old_tz_ = tz;
  }
  void TearDown() override {
    if (had_tz_)
      ::setenv("TZ", old_tz_.c_str(), 1);
    else
      ::unsetenv("TZ");
  }
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(LocalOffset, FollowsTzAndStaysInRange) {
  ::setenv("TZ", "IST-5:30", 1);
  EXPECT_EQ(local_utc_offset_minutes(1700000000000ULL), 330);
  ::setenv("TZ", "NST3:30", 1);
  EXPECT_EQ(local_utc_offset_minutes(1700000000000ULL), -210);  // truncated toward zero, west
  ::setenv("TZ", "UTC0", 1);
  EXPECT_EQ(local_utc_offset_minutes(0), 0);
  // Further than any log reader takes: 0.
  ::setenv("TZ", "FAR-15", 1);
  EXPECT_EQ(local_utc_offset_minutes(1700000000000ULL), 0);
  ::setenv("TZ", "IST-5:30", 1);
  EXPECT_EQ(local_utc_offset_minutes(185480451503999999ULL + 1), 0);
}

TEST_F(LocalOffset, PinningTheZoneKeepsTheSystemZoneAndAGivenTz) {
  ::unsetenv("TZ");
  const std::int16_t system = local_utc_offset_minutes(1700000000000ULL);
  pin_local_time_zone();
  ASSERT_NE(std::getenv("TZ"), nullptr);
  EXPECT_EQ(std::string(std::getenv("TZ")), ":/etc/localtime");
  EXPECT_EQ(local_utc_offset_minutes(1700000000000ULL), system);

  ::setenv("TZ", "IST-5:30", 1);
  pin_local_time_zone();
  EXPECT_EQ(std::string(std::getenv("TZ")), "IST-5:30");
}

TEST(WallClock, ReadsUnixMilliseconds) {
  std::uint64_t now = now_epoch_millis();
  EXPECT_GT(now, 1600000000000ULL);
}

}  // namespace
}  // namespace quelp::core
