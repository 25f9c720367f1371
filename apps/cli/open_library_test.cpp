#include "cli/open_library.h"

#include <gtest/gtest.h>

namespace quelp::cli {
namespace {

TEST(OpenLibrary, LaunchCacheNames) {
  const std::string name = launch_cache_file_name("/home/ann/Books");
  ASSERT_EQ(name.size(), std::string("launch-0123456789abcdef.json").size());
  EXPECT_EQ(name.substr(0, 7), "launch-");
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 7), 23u);
  EXPECT_EQ(launch_cache_file_name("/home/ann/./Books/"), name);
  EXPECT_NE(launch_cache_file_name("/home/ann/a/bc"), launch_cache_file_name("/home/ann/ab/c"));
  EXPECT_NE(launch_cache_file_name("/home/ann/Books2"), name);
}

}  // namespace
}  // namespace quelp::cli
