#include "core/kobo/drive_listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/library/open/refresh.h"
#include "core/library/open/refresh_test_support.h"
#include "core/platform/test_support.h"

namespace quelp::core {
namespace {

using testing::TempDir;

TEST(DriveListing, AFilteredListingKeepsTheWalksOrderOfTheFilesKept) {
  TempDir dir;
  for (const char *rel : {"top.jsonl", ".quelp/root.jsonl", ".quelp/._root.jsonl", "A/One/.quelp/kobo.jsonl",
                          "A/One/Ebook/One.kepub.epub", "A/One/.quelp/laptop.jsonl", "A/Two/.quelp/sub/deep.jsonl",
                          "B/.DS_Store", "B/.quelp/.DS_Store"})
    testing::write_file(dir / rel, "x");
  ASSERT_EQ(::symlink((dir / "A").c_str(), (dir / "B/.quelp/link.jsonl").c_str()), 0);

  const std::vector<std::string> all = list_tree_files(dir.path());
  EXPECT_EQ(all.size(), 9u);
  std::vector<std::string> expected;
  std::ranges::copy_if(all, std::back_inserter(expected), is_device_log_candidate);
  EXPECT_EQ(list_tree_files(dir.path(), is_device_log_candidate), expected);
  std::ranges::sort(expected);
  EXPECT_EQ(expected, (std::vector<std::string>{".quelp/root.jsonl", "A/One/.quelp/kobo.jsonl",
                                                "A/One/.quelp/laptop.jsonl", "A/Two/.quelp/sub/deep.jsonl"}));
}

class LibraryCopyFiles : public testing::LibraryOnDisk {
 protected:
  LibraryModel library = model();

  std::vector<std::string> sorted(std::vector<std::string> files) {
    std::ranges::sort(files);
    return files;
  }
  // What a walk of the whole library finds for the copy.
  std::vector<std::string> walked() {
    return sorted(list_tree_files(root, [](std::string_view rel) {
      return is_device_log_candidate(rel) && !in_library_cache_folder(rel);
    }));
  }
  std::vector<std::string> taken(const std::set<std::string> &rewritten = {}) {
    return sorted(list_library_copy_files(root, &library, rewritten));
  }
};

// The book folders' listings of an opened library stand for listing them,
// and the folders they don't go into are listed: the files are those of a
// walk of the whole library.
TEST_F(LibraryCopyFiles, TakenFromTheOpenedLibraryAreTheWalksFiles) {
  ebook_folder("A/One", testing::book_1, testing::edition_1, "One");
  ebook_folder("B/Two", testing::book_2, testing::edition_2, "Two");
  ebook_folder("C/Three", testing::book_3, testing::id<EditionId>("01j00000000000000000000e03"), "Three");
  for (const char *rel : {"A/One/.quelp/other.jsonl", "A/One/.quelp/._other.jsonl", "A/One/.quelp/.DS_Store",
                          "A/One/.quelp/sub/deep.jsonl", "A/One/.hidden/.quelp/hidden.jsonl",
                          "A/One/Ebook/.quelp/edition.jsonl", "A/One/Ebook/deeper/.quelp/deeper.jsonl",
                          "A/One/notes.sdr/.quelp/sdr.jsonl", "Misc/.hidden/.quelp/elsewhere.jsonl",
                          ".quelp/cache/cached.jsonl", ".quelp/root.jsonl"})
    file(rel, "x\n");
  ASSERT_EQ(::symlink(path("A/One/.quelp/other.jsonl").c_str(), path("B/Two/.quelp/link.jsonl").c_str()), 0);
  ASSERT_TRUE(refresh_library(library, RefreshScope::Everything));
  ASSERT_TRUE(refresh_library(library, RefreshScope::Changed));
  const std::vector<std::string> all = walked();
  ASSERT_EQ(all.size(), 12u);
  EXPECT_EQ(taken(), all);

  // A log that came, one that went, and a book folder the open didn't
  // find: their folders are listed.
  file("B/Two/.quelp/came.jsonl", "x\n");
  ::unlink(path("A/One/.quelp/other.jsonl").c_str());
  ebook_folder("D/Four", testing::id<BookId>("01j00000000000000000000b04"),
               testing::id<EditionId>("01j00000000000000000000e04"), "Four");
  EXPECT_EQ(taken(), walked());
  EXPECT_EQ(walked().size(), all.size() + 1);

  // A log that came to a folder whose `.quelp` still shows the time it was
  // listed at is found where the folder is among those written since.
  struct stat app;
  ASSERT_EQ(::stat(path("C/Three/.quelp").c_str(), &app), 0);
  file("C/Three/.quelp/kobo-1.jsonl", "x\n");
  const struct timespec times[2] = {app.st_atim, app.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path("C/Three/.quelp").c_str(), times, 0), 0);
  EXPECT_EQ(std::ranges::count(taken(), "C/Three/.quelp/kobo-1.jsonl"), 0);
  EXPECT_EQ(taken({path("C/Three")}), walked());
}

}  // namespace
}  // namespace quelp::core
