#include "core/platform/file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <utility>

#include "core/platform/test_support.h"

namespace quelp::core {
namespace {

using testing::TempDir;
using testing::write_file;

// Both readers: into a text, and into a mapping of its own.
using Reader = std::function<std::expected<std::string, format::IoError>(const std::string &, std::size_t)>;

const std::pair<const char *, Reader> readers[] = {
    {"text", [](const std::string &path, std::size_t cap) { return read_regular_file(path, cap); }},
    {"mapped",
     [](const std::string &path, std::size_t cap) -> std::expected<std::string, format::IoError> {
       auto read = read_regular_file_mapped(path, cap);
       if (!read) return std::unexpected(read.error());
       return std::string(read->view());
     }},
};

TEST(ReadRegularFile, ReadsOnlyRegularFilesWithinTheCap) {
  TempDir dir;
  write_file(dir / "a.json", "{}");
  write_file(dir / "empty", "");
  std::string large;
  for (int i = 0; large.size() < 3 * 1024 * 1024 + 5; ++i) large += std::to_string(i) + ',';
  write_file(dir / "large", large);
  std::filesystem::create_symlink(dir / "a.json", dir / "link.json");
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  write_file(dir / "big", std::string(2 * 1024 * 1024 + 1, 'x'));
  for (const auto &[name, read] : readers) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read(dir / "a.json", 16).value(), "{}");
    EXPECT_EQ(read(dir / "empty", 16).value(), "");
    EXPECT_EQ(read(dir / "large", large_file_cap).value(), large);
    EXPECT_EQ(read(dir / "link.json", 16).error().os_error, ELOOP);
    EXPECT_FALSE(read(dir / "folder", 16));
    // A FIFO neither blocks the read nor counts as a file.
    EXPECT_FALSE(read(dir / "fifo", 16));
    auto too_big = read(dir / "big", 2 * 1024 * 1024);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(format::display_io_error(too_big.error()), "the file is larger than 2 MiB");
    EXPECT_EQ(read(dir / "missing", 16).error().os_error, ENOENT);
    // Of a file that grew after its size was taken (as /proc's files, whose
    // size shows as 0), everything is read, within the cap.
    std::ifstream version("/proc/version", std::ios::binary);
    if (version) {
      const std::string expected((std::istreambuf_iterator<char>(version)), std::istreambuf_iterator<char>());
      ASSERT_GT(expected.size(), 4u);
      EXPECT_EQ(read("/proc/version", 1024 * 1024).value(), expected);
      EXPECT_FALSE(read("/proc/version", expected.size() - 1));
    }
  }
}

TEST(MappedBytes, GrowsAndShrinksKeepingItsBytes) {
  MappedBytes bytes;
  EXPECT_EQ(bytes.view(), "");
  ASSERT_TRUE(bytes.resize(5));
  std::memcpy(bytes.data(), "hello", 5);
  // Past the first page and the first mapping: the bytes before stay.
  ASSERT_TRUE(bytes.resize(3 * 1024 * 1024));
  EXPECT_EQ(bytes.view().substr(0, 5), "hello");
  EXPECT_EQ(bytes.view()[3 * 1024 * 1024 - 1], '\0');
  ASSERT_TRUE(bytes.resize(2));
  EXPECT_EQ(bytes.view(), "he");
  // Taken up again, the bytes let go read as zero.
  ASSERT_TRUE(bytes.resize(4));
  EXPECT_EQ(bytes.view(), std::string_view("he\0\0", 4));
  MappedBytes moved = std::move(bytes);
  EXPECT_EQ(moved.view(), std::string_view("he\0\0", 4));
  EXPECT_EQ(bytes.size(), 0u);
  moved = MappedBytes();
  EXPECT_EQ(moved.size(), 0u);
}

TEST(MakeFolders, MakesParentsAndAcceptsExisting) {
  TempDir dir;
  EXPECT_EQ(make_folders(dir / "a/b/c", 0777), 0);
  EXPECT_EQ(make_folders(dir / "a/b/c", 0777), 0);
  write_file(dir / "file", "x");
  EXPECT_EQ(make_folders(dir / "file", 0777), ENOTDIR);
  EXPECT_NE(make_folders(dir / "file/sub", 0777), 0);
}

TEST(ForEachTypedEntry, GivesKindsAsTheEntriesOwnStatusWithoutFollowingLinks) {
  TempDir dir;
  write_file(dir / "top/file", "x");
  std::filesystem::create_directories(dir / "top/folder");
  std::filesystem::create_symlink(dir / "top/folder", dir / "top/link to folder");
  std::filesystem::create_symlink(dir / "top/file", dir / "top/link to file");
  std::filesystem::create_symlink(dir / "top/nowhere", dir / "top/dangling");
  ASSERT_EQ(::mkfifo((dir / "top/fifo").c_str(), 0600), 0);
  std::map<std::string, EntryKind> kinds;
  for_each_typed_entry(::open((dir / "top").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC),
                       [&](int, const char *name, EntryKind kind) { kinds[name] = kind; });
  const std::map<std::string, EntryKind> expected{
      {"file", EntryKind::Regular},         {"folder", EntryKind::Folder},     {"link to folder", EntryKind::Other},
      {"link to file", EntryKind::Other},   {"dangling", EntryKind::Other},    {"fifo", EntryKind::Other},
  };
  EXPECT_EQ(kinds, expected);
  // A descriptor that isn't an open folder lists nothing and is closed.
  int file_fd = ::open((dir / "top/file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file_fd, 0);
  bool visited = false;
  for_each_typed_entry(file_fd, [&](int, const char *, EntryKind) { visited = true; });
  EXPECT_FALSE(visited);
  EXPECT_EQ(::fcntl(file_fd, F_GETFD), -1);
}

}  // namespace
}  // namespace quelp::core
