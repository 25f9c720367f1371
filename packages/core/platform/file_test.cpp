#include "core/platform/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/platform/test_support.h"

namespace quelp::core {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(ReadRegularFile, ReadsOnlyRegularFilesWithinTheCap) {
  TempDir dir;
  write_file(dir / "a.json", "{}");
  EXPECT_EQ(read_regular_file(dir / "a.json", 16).value(), "{}");
  std::filesystem::create_symlink(dir / "a.json", dir / "link.json");
  EXPECT_EQ(read_regular_file(dir / "link.json", 16).error().os_error, ELOOP);
  std::filesystem::create_directory(dir / "folder");
  EXPECT_FALSE(read_regular_file(dir / "folder", 16));
  // A FIFO neither blocks the read nor counts as a file.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(read_regular_file(dir / "fifo", 16));
  write_file(dir / "big", std::string(2 * 1024 * 1024 + 1, 'x'));
  auto too_big = read_regular_file(dir / "big", 2 * 1024 * 1024);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(format::display_io_error(too_big.error()), "the file is larger than 2 MiB");
  EXPECT_EQ(read_regular_file(dir / "missing", 16).error().os_error, ENOENT);
  // Of a file that grew after its size was taken (as /proc's files, whose
  // size shows as 0), everything is read, within the cap.
  std::ifstream version("/proc/version", std::ios::binary);
  if (version) {
    const std::string expected((std::istreambuf_iterator<char>(version)), std::istreambuf_iterator<char>());
    ASSERT_GT(expected.size(), 4u);
    EXPECT_EQ(read_regular_file("/proc/version", 1024 * 1024).value(), expected);
    EXPECT_FALSE(read_regular_file("/proc/version", expected.size() - 1));
  }
}

TEST(MakeFolders, MakesParentsAndAcceptsExisting) {
  TempDir dir;
  EXPECT_EQ(make_folders(dir / "a/b/c", 0777), 0);
  EXPECT_EQ(make_folders(dir / "a/b/c", 0777), 0);
  write_file(dir / "file", "x");
  EXPECT_EQ(make_folders(dir / "file", 0777), ENOTDIR);
  EXPECT_NE(make_folders(dir / "file/sub", 0777), 0);
}

}  // namespace
}  // namespace quelp::core
