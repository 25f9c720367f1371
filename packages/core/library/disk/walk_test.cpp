#include "core/library/disk/walk.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/library/read/folder_walk.h"
#include "core/platform/path.h"
#include "core/platform/test_support.h"

namespace quelp::core {
namespace {

using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

TEST(WalkLibraryTree, FindsBookFoldersEpubsAndFoldersThatLostTheirAppFolder) {
  TempDir dir;
  std::string r = dir / "lib";
  fs::create_directories(r + "/A/B/.quelp");
  write_file(r + "/A/B/Book.md", "");
  write_file(r + "/A/B/Ebook/in-book.epub", "");  // inside a book folder: never seen
  write_file(r + "/C/Book.md", "");
  write_file(r + "/C/Ebook/x.epub", "");
  fs::create_directories(r + "/F/Audiobook (Unabridged)");
  fs::create_directories(r + "/G/Ebook 2");
  fs::create_directories(r + "/G/ebook");
  write_file(r + "/Book.md", "");  // in the root: marks nothing
  write_file(r + "/Ebook/root.epub", "");
  write_file(r + "/D/Novel.EPUB", "");
  write_file(r + "/D/.epub", "");
  write_file(r + "/D/x.epub.part", "");
  write_file(r + "/D/x.epub/inner.epub", "");  // a folder named x.epub is entered
  write_file(r + "/Thing.sdr/z.epub", "");
  write_file(r + "/.hidden/h.epub", "");
  write_file(dir / "outside/o.epub", "");
  fs::create_symlink(dir / "outside", r + "/link");
  fs::create_directories(dir / "app");
  fs::create_directories(r + "/E");
  fs::create_symlink(dir / "app", r + "/E/.quelp");

  LibraryTree tree = walk_library_tree(r);
  EXPECT_EQ(tree.book_folders, (std::vector<std::string>{r + "/A/B", r + "/E"}));
  EXPECT_EQ(tree.epub_files, (std::vector<std::string>{r + "/C/Ebook/x.epub", r + "/D/Novel.EPUB",
                                                       r + "/D/x.epub/inner.epub", r + "/Ebook/root.epub"}));
  EXPECT_EQ(tree.folders_without_app_folder, (std::vector<std::string>{r + "/C", r + "/F"}));
  EXPECT_TRUE(tree.unreadable_folders.empty());
}

TEST(WalkLibraryTree, ReadsSevenLevelsDownAndExaminesTheEighth) {
  TempDir dir;
  std::string seventh = dir / "1/2/3/4/5/6/7";
  write_file(seventh + "/kept.epub", "");
  write_file(seventh + "/8/lost.epub", "");
  fs::create_directories(seventh + "/book/.quelp");
  write_file(seventh + "/8/9/deeper.epub", "");
  LibraryTree tree = walk_library_tree(dir.path());
  EXPECT_EQ(tree.epub_files, std::vector<std::string>{seventh + "/kept.epub"});
  EXPECT_EQ(tree.book_folders, std::vector<std::string>{seventh + "/book"});
}

TEST(WalkLibraryTree, AFolderThatCannotBeOpenedIsReported) {
  TempDir dir;
  LibraryTree tree = walk_library_tree(dir / "missing");
  ASSERT_EQ(tree.unreadable_folders.size(), 1u);
  EXPECT_EQ(tree.unreadable_folders[0].path, dir / "missing");
  EXPECT_EQ(tree.unreadable_folders[0].error.os_error, ENOENT);
}

// Removes `name` below the open folder and everything in it, whatever the
// length of the paths.
void remove_tree_at(int parent, const std::string &name) {
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    DIR *dir = ::fdopendir(fd);
    std::vector<std::string> names;
    while (struct dirent *entry = ::readdir(dir))
      if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..")
        names.push_back(entry->d_name);
    for (const std::string &inner : names)
      if (::unlinkat(::dirfd(dir), inner.c_str(), 0) != 0) remove_tree_at(::dirfd(dir), inner);
    ::closedir(dir);
  }
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// A folder whose path is nearly as long as a path may be, so that a folder
// with a long name inside it cannot be opened by its path (while its entry
// can still be looked at from the open folder): an unreadable folder even
// for a user whom permissions do not stop.
class LongRoot {
 public:
  // The root's length: a name of 250 bytes more is too long a path, while
  // the short names of a library's folders and files below it are not.
  static constexpr std::size_t length = 3900;

  explicit LongRoot(const std::string &base) : base_(base) {
    path_ = base;
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string piece(200, 'n');
    while (path_.size() < length) {
      if (path_.size() + 1 + piece.size() > length) piece.resize(length - path_.size() - 1);
      ::mkdirat(fd, piece.c_str(), 0755);
      int inner = ::openat(fd, piece.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = inner;
      path_ += "/" + piece;
    }
    fd_ = fd;
  }
  ~LongRoot() {
    ::close(fd_);
    int fd = ::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    remove_tree_at(fd, std::string(200, 'n'));
    ::close(fd);
  }
  const std::string &path() const { return path_; }
  // Makes a folder below the root too long a path to open.
  std::string unopenable(const std::string &parent, char letter) {
    std::string name(250, letter);
    std::string relative = parent.empty() ? name : parent + "/" + name;
    EXPECT_EQ(::mkdirat(fd_, relative.c_str(), 0755), 0) << relative;
    return path_ + "/" + relative;
  }

 private:
  std::string base_, path_;
  int fd_ = -1;
};

TEST(WalkLibraryTree, OneWorkerAndSixteenFindTheSameOnAnAwkwardTree) {
  TempDir dir;
  LongRoot long_root(dir.path());
  const std::string r = long_root.path();
  auto folder = [&](const std::string &relative) { fs::create_directories(r + "/" + relative); };
  std::vector<std::string> books, epubs, lost, unreadable;
  for (int author = 0; author < 40; ++author) {
    const std::string a = "Author " + std::to_string(author);
    for (int book = 0; book < 3; ++book) {
      const std::string b = a + "/Book " + std::to_string(book);
      folder(b + "/.quelp");
      folder(b + "/Ebook");
      write_file(r + "/" + b + "/Ebook/in-book.epub", "");  // inside a book folder: never seen
      books.push_back(r + "/" + b);
    }
    if (author % 7 == 0) {
      write_file(r + "/" + a + "/stray " + std::to_string(author) + ".epub", "");
      epubs.push_back(r + "/" + a + "/stray " + std::to_string(author) + ".epub");
    }
    if (author % 9 == 0) unreadable.push_back(long_root.unopenable(a, 'u'));
    if (author % 11 == 0) {
      write_file(r + "/" + a + "/Lost/Book.md", "");
      folder(a + "/Lost/Ebook (2)");
      write_file(r + "/" + a + "/Lost/Ebook (2)/kept.epub", "");
      lost.push_back(r + "/" + a + "/Lost");
      epubs.push_back(r + "/" + a + "/Lost/Ebook (2)/kept.epub");
    }
  }
  unreadable.push_back(long_root.unopenable("", 'x'));
  unreadable.push_back(long_root.unopenable("", 'y'));
  // Deep nesting: a book folder and an EPUB at every level the walk reads.
  std::string deep = "Deep";
  for (int level = 1; level <= 9; ++level) {
    folder(deep + "/b/.quelp");
    write_file(r + "/" + deep + "/e.epub", "");
    if (level <= 7) {
      books.push_back(r + "/" + deep + "/b");
      epubs.push_back(r + "/" + deep + "/e.epub");
    }
    deep += "/" + std::to_string(level);
  }
  // Links: to a folder, to an EPUB, a `.quelp` that is a link to a folder,
  // one that goes nowhere and one that loops; a `.quelp` that is a file.
  fs::create_directories(dir / "outside/.quelp");
  write_file(dir / "outside/o.epub", "");
  fs::create_symlink(dir / "outside", r + "/Author 1/linked");
  fs::create_symlink(dir / "outside/o.epub", r + "/Author 2/linked.epub");
  folder("Author 3/Linked App");
  fs::create_symlink(dir / "outside/.quelp", r + "/Author 3/Linked App/.quelp");
  books.push_back(r + "/Author 3/Linked App");
  folder("Author 4/Dangling");
  fs::create_symlink(dir / "nowhere", r + "/Author 4/Dangling/.quelp");
  folder("Author 5/Looping");
  fs::create_symlink(r + "/Author 5/Looping/.quelp", r + "/Author 5/Looping/.quelp");
  folder("Author 6/App File");
  write_file(r + "/Author 6/App File/.quelp", "");
  write_file(r + "/Author 6/App File/Book.md", "");
  lost.push_back(r + "/Author 6/App File");
  // A name that goes on past another's end: by component it sorts after it.
  folder("Author 1 Extra/Book/.quelp");
  books.push_back(r + "/Author 1 Extra/Book");
  write_file(r + "/Author 8/Thing.sdr/z.epub", "");
  write_file(r + "/Author 8/.hidden/h.epub", "");
  write_file(r + "/caf\xe9.EPUB", "");
  epubs.push_back(r + "/caf\xe9.EPUB");
  write_file(r + "/Book.md", "");  // in the root: marks nothing
  folder("Ebook");                  // nor does an edition folder there

  set_scan_workers(1);
  const LibraryTree one = walk_library_tree(r);
  set_scan_workers(16);
  const LibraryTree sixteen = walk_library_tree(r);
  set_scan_workers(0);

  auto sorted = [](std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end(), [](const std::string &a, const std::string &b) { return path_less(a, b); });
    return paths;
  };
  EXPECT_EQ(one.book_folders, sorted(books));
  EXPECT_EQ(one.epub_files, sorted(epubs));
  EXPECT_EQ(one.folders_without_app_folder, sorted(lost));
  std::vector<std::string> unreadable_met;
  for (const UnreadableFolder &folder : one.unreadable_folders) {
    unreadable_met.push_back(folder.path);
    EXPECT_EQ(folder.error.os_error, ENAMETOOLONG) << folder.path;
  }
  EXPECT_EQ(sorted(unreadable_met), sorted(unreadable));
  EXPECT_EQ(sixteen.book_folders, one.book_folders);
  EXPECT_EQ(sixteen.epub_files, one.epub_files);
  EXPECT_EQ(sixteen.folders_without_app_folder, one.folders_without_app_folder);
  EXPECT_EQ(sixteen.unreadable_folders, one.unreadable_folders);  // in the order met, too
}

TEST(EditionFolderName, Cases) {
  for (const char *name : {"Ebook", "Audiobook", "Ebook (2)", "Audiobook (Unabridged)", "Ebook ()"})
    EXPECT_TRUE(is_edition_folder_name(name)) << name;
  for (const char *name : {"Ebook 2", "ebook", "Ebooks", "Ebook (", "Ebook(2)", "Print"})
    EXPECT_FALSE(is_edition_folder_name(name)) << name;
}

}  // namespace
}  // namespace quelp::core
