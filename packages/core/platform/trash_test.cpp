#include "core/platform/trash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "core/library/disk/fs.h"
#include "core/platform/test_support.h"

namespace quelp::core {
namespace {

using testing::exists;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

class Trash : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *name : {"HOME", "XDG_DATA_HOME"}) {
      const char *value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "home/data").c_str(), 1);
    trash_ = dir_ / "home/data/Trash";
  }
  void TearDown() override {
    for (auto &[name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  std::string real(const std::string &path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? resolved : path;
  }

  TempDir dir_;
  std::string trash_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(Trash, MovesTheItemAndWritesItsInfo) {
  write_file(dir_ / "lib/a b.txt", "one");
  auto moved = move_to_trash(dir_ / "lib/a b.txt");
  ASSERT_TRUE(moved) << format::display_io_error(moved.error());
  EXPECT_EQ(*moved, trash_ + "/files/a b.txt");
  EXPECT_EQ(read_file(*moved), "one");
  EXPECT_FALSE(exists(dir_ / "lib/a b.txt"));
  std::string info = read_file(trash_ + "/info/a b.txt.trashinfo");
  std::string encoded = std::regex_replace(real(dir_ / "lib"), std::regex(" "), "%20") + "/a%20b.txt";
  EXPECT_TRUE(std::regex_match(
      info, std::regex("\\[Trash Info\\]\nPath=(.*)\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n")))
      << info;
  EXPECT_NE(info.find("Path=" + encoded + "\n"), std::string::npos) << info;
}

TEST_F(Trash, TakesTheNextFreeNameAndLeavesNoStrayReservation) {
  for (int i = 0; i < 2; ++i) {
    write_file(dir_ / "lib/Book.md", std::to_string(i));
    ASSERT_TRUE(move_to_trash(dir_ / "lib/Book.md"));
  }
  EXPECT_EQ(read_file(trash_ + "/files/Book.md"), "0");
  EXPECT_EQ(read_file(trash_ + "/files/Book.md.2"), "1");
  // files/Book.md.3 without its info file: a leftover that must not be replaced.
  write_file(trash_ + "/files/Book.md.3", "leftover");
  write_file(dir_ / "lib/Book.md", "2");
  auto moved = move_to_trash(dir_ / "lib/Book.md");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, trash_ + "/files/Book.md.4");
  EXPECT_EQ(read_file(trash_ + "/files/Book.md.3"), "leftover");
  EXPECT_FALSE(exists(trash_ + "/info/Book.md.3.trashinfo"));
  EXPECT_TRUE(exists(trash_ + "/info/Book.md.4.trashinfo"));
}

TEST_F(Trash, MovesALinkNotItsTarget) {
  write_file(dir_ / "lib/target/kept.txt", "kept");
  fs::create_symlink(dir_ / "lib/target", dir_ / "lib/link");
  fs::create_symlink(dir_ / "lib", dir_ / "alias");
  // The parent is resolved (alias -> lib); the last part is kept as a link.
  auto moved = move_to_trash(dir_ / "alias/link");
  ASSERT_TRUE(moved);
  EXPECT_TRUE(fs::is_symlink(*moved));
  EXPECT_EQ(read_file(dir_ / "lib/target/kept.txt"), "kept");
  EXPECT_NE(read_file(trash_ + "/info/link.trashinfo").find("Path=" + real(dir_ / "lib") + "/link\n"),
            std::string::npos);
}

TEST_F(Trash, AFailedRenameRemovesTheReservation) {
  write_file(dir_ / "lib/locked/Book.md", "x");
  fs::create_directories(trash_);
  // An immutable folder refuses to let the file be renamed out of it.
  int fd = ::open((dir_ / "lib/locked").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  bool immutable = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags |= FS_IMMUTABLE_FL;
  immutable = immutable && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  if (!immutable) {
    ::close(fd);
    GTEST_SKIP() << "this file system or user cannot make a folder immutable";
  }
  auto moved = move_to_trash(dir_ / "lib/locked/Book.md");
  flags &= ~FS_IMMUTABLE_FL;
  ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  ::close(fd);
  EXPECT_FALSE(moved);
  EXPECT_EQ(read_file(dir_ / "lib/locked/Book.md"), "x");
  EXPECT_FALSE(exists(trash_ + "/info/Book.md.trashinfo"));
  EXPECT_FALSE(exists(trash_ + "/files/Book.md"));
}

TEST_F(Trash, AnotherFileSystemUsesItsOwnTopFolderTrash) {
  struct stat home, shm;
  if (::stat(dir_.path().c_str(), &home) != 0 || ::stat("/dev/shm", &shm) != 0 || home.st_dev == shm.st_dev ||
      ::access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no second writable file system at /dev/shm";
  std::string own = "/dev/shm/.Trash-" + std::to_string(::getuid());
  bool made_trash = !exists(own);
  std::string item = "/dev/shm/quelp-trash-test-" + std::to_string(::getpid());
  write_file(item, "x");
  auto moved = move_to_trash(item);
  ASSERT_TRUE(moved) << format::display_io_error(moved.error());
  std::string name = fs::path(item).filename().string();
  EXPECT_EQ(*moved, own + "/files/" + name);
  EXPECT_NE(read_file(own + "/info/" + name + ".trashinfo").find("\nPath=" + name + "\n"), std::string::npos);
  fs::remove(own + "/files/" + name);
  fs::remove(own + "/info/" + name + ".trashinfo");
  if (made_trash) fs::remove_all(own);
}

TEST_F(Trash, TheCommandLineFileOperationsTrashWhatRemovePathRemoves) {
  write_file(dir_ / "lib/Ebook/x.epub", "epub");
  TrashLibraryFs trashing;
  ASSERT_TRUE(trashing.remove_path(dir_ / "lib/Ebook"));
  EXPECT_FALSE(exists(dir_ / "lib/Ebook"));
  EXPECT_EQ(read_file(trash_ + "/files/Ebook/x.epub"), "epub");
}

}  // namespace
}  // namespace quelp::core
