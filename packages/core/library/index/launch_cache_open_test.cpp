// Opening a library leaves the launch cache of what it found, whatever
// changed since the last run: the cache is never left as the run before
// wrote it when the library gives another.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/library/index/launch_cache.h"
#include "core/library/open/load.h"
#include "core/library/open/pending_imports.h"
#include "core/library/open/refresh_test_support.h"

namespace quelp::core {
namespace {

using namespace testing;

class OpeningWritesTheLaunchCache : public LibraryOnDisk {
 protected:
  std::string cache = dir / "launch.json";

  // Opens the library and gives the cache file's text, which must be the
  // text of the opened library's cache; then lets the library go.
  std::string open_and_release() {
    auto library = load_library(root, LibraryOpenOptions{this_device, cache});
    EXPECT_TRUE(library);
    if (!library) return {};
    const std::string text = read_file(cache);
    EXPECT_EQ(text, launch_cache_text(launch_cache_of(*library)).value());
    drop_library_saving_caches(std::move(*library));
    return text;
  }
};

TEST_F(OpeningWritesTheLaunchCache, AfterEveryKindOfChange) {
  const BookId book_1 = format::parse_book_id("01j00000000000000000000b01").value();
  const BookId book_2 = format::parse_book_id("01j00000000000000000000b02").value();
  const BookId book_3 = format::parse_book_id("01j00000000000000000000b03").value();
  ebook_folder("A/B", book_1, format::parse_edition_id("01j00000000000000000000e01").value(), "One");
  ebook_folder("A/C", book_2, format::parse_edition_id("01j00000000000000000000e02").value(), "Two");
  ebook_folder("D/E", book_3, format::parse_edition_id("01j00000000000000000000e03").value(), "Three");
  std::string last = open_and_release();
  EXPECT_EQ(open_and_release(), last);  // nothing changed

  struct Case {
    const char *what;
    std::function<void()> change;
    bool cache_changes;
  };
  for (const Case &c : std::vector<Case>{
           {"a file added to a book folder", [&] { file("A/B/notes.txt", "x"); }, true},
           {"a file of an edition folder changed", [&] { file("A/C/Ebook/Title.epub", small_epub("Two again")); },
            true},
           {"the index gone", [&] { std::filesystem::remove(path(".quelp/cache/library.json")); }, false},
           {"the covers gone", [&] { std::filesystem::remove_all(path(".quelp/cache/covers")); }, false},
           {"a book gone", [&] { std::filesystem::remove_all(path("D")); }, true},
           {"the settings of a newer version", [&] { file(".quelp/quelp.json", "{\"version\": 2}\n"); }, false},
       }) {
    c.change();
    const std::string text = open_and_release();
    if (c.cache_changes) EXPECT_NE(text, last) << c.what;
    EXPECT_EQ(open_and_release(), text) << c.what;
    last = text;
  }
}

// An open whose caller lets the library go writing its caches leaves the
// launch cache as it found it, and the let-go writes the one the open would
// have, which the next open keeps.
TEST_F(OpeningWritesTheLaunchCache, AnOpenThatLeavesTheCacheToItsLetGo) {
  ebook_folder("A/B", format::parse_book_id("01j00000000000000000000b01").value(),
               format::parse_edition_id("01j00000000000000000000e01").value(), "One");
  const std::string before = open_and_release();
  file("A/B/notes.txt", "x");
  auto library = load_library(root, LibraryOpenOptions{this_device, cache, {}, true});
  ASSERT_TRUE(library);
  EXPECT_EQ(read_file(cache), before);
  EXPECT_FALSE(library->launch_cache_matched);
  const std::string expected = launch_cache_text(launch_cache_of(*library)).value();
  EXPECT_NE(expected, before);
  leave_library_saving_caches(std::move(*library));
  EXPECT_EQ(read_file(cache), expected);
  EXPECT_EQ(open_and_release(), expected);
}

// A library that nothing changed since it was opened keeps the launch cache
// the open wrote; one whose open could not write it still has it written.
TEST_F(OpeningWritesTheLaunchCache, ALibraryLeftUnchangedIsLeftWithTheCacheOfWhatItHolds) {
  ebook_folder("A/B", format::parse_book_id("01j00000000000000000000b01").value(),
               format::parse_edition_id("01j00000000000000000000e01").value(), "One");
  const std::string written = open_and_release();
  {
    auto library = load_library(root, LibraryOpenOptions{this_device, cache});
    ASSERT_TRUE(library);
    EXPECT_TRUE(library->launch_cache_matched);
    leave_unchanged_library_saving_caches(std::move(*library));
    EXPECT_EQ(read_file(cache), written);
  }
  {
    auto library = load_library(root, LibraryOpenOptions{this_device, cache});
    ASSERT_TRUE(library);
    write_launch_cache(*library, false);  // put off: too soon after the last
    EXPECT_FALSE(library->launch_cache_matched);
    leave_library_saving_caches(std::move(*library));
  }

  // The cache's folder is a file while the library is opened, and gone before
  // it is let go.
  const std::string blocked = dir / "blocked";
  const std::string elsewhere = blocked + "/launch.json";
  write_file(blocked, "in the way");
  auto library = load_library(root, LibraryOpenOptions{this_device, elsewhere});
  ASSERT_TRUE(library);
  EXPECT_FALSE(library->launch_cache_matched);
  const std::string expected = launch_cache_text(launch_cache_of(*library)).value();
  std::filesystem::remove(blocked);
  leave_unchanged_library_saving_caches(std::move(*library));
  EXPECT_EQ(read_file(elsewhere), expected);
}

}  // namespace
}  // namespace quelp::core
