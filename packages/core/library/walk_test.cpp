#include "core/library/walk.h"

#include <gtest/gtest.h>

#include <filesystem>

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

TEST(EditionFolderName, Cases) {
  for (const char *name : {"Ebook", "Audiobook", "Ebook (2)", "Audiobook (Unabridged)", "Ebook ()"})
    EXPECT_TRUE(is_edition_folder_name(name)) << name;
  for (const char *name : {"Ebook 2", "ebook", "Ebooks", "Ebook (", "Ebook(2)", "Print"})
    EXPECT_FALSE(is_edition_folder_name(name)) << name;
}

}  // namespace
}  // namespace quelp::core
