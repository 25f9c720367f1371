#include "cli/version.h"

#include <gtest/gtest.h>

TEST(ProgramVersion, IsASemanticVersion) {
  std::string_view v = quelp::cli::program_version();
  int dots = 0;
  for (char c : v) {
    if (c == '.') ++dots;
    else EXPECT_TRUE(c >= '0' && c <= '9') << v;
  }
  EXPECT_EQ(dots, 2) << v;
}
