#include "core/kobo/library_books.h"

#include <gtest/gtest.h>

#include "core/library/open/refresh.h"
#include "core/library/open/refresh_test_support.h"

namespace quelp::core {
namespace {

const EditionId edition_3 = testing::id<EditionId>("01j00000000000000000000e03");
const EditionId edition_4 = testing::id<EditionId>("01j00000000000000000000e04");

format::Event collection_added(std::string name) {
  return format::make_event<format::EventKind::CollectionAdded>(format::CollectionNamed{std::move(name)});
}

class KoboBooksFromTheLibrary : public testing::LibraryOnDisk {
 protected:
  const format::DeviceId kobo = testing::device("kobo-1");
  LibraryModel library = model();

  // The library as a command's open leaves it: read whole once, then by a
  // later refresh of what changed.
  void open() {
    ASSERT_TRUE(refresh_library(library, RefreshScope::Everything));
    ASSERT_TRUE(refresh_library(library, RefreshScope::Changed));
  }

  // Every folder a fresh walk finds, its editions and collections as the
  // books taken from the library give them and as a fresh reading does.
  void expect_as_read_afresh(KoboLibraryBooks &taken) {
    KoboLibraryBooks fresh(root, kobo);
    fresh.read_books();
    taken.read_books();
    ASSERT_EQ(taken.book_folders(), fresh.book_folders());
    for (const std::string &folder : fresh.book_folders()) {
      const KoboFolderBook *mine = taken.book(folder);
      const KoboFolderBook *theirs = fresh.book(folder);
      ASSERT_EQ(mine == nullptr, theirs == nullptr) << folder;
      if (mine == nullptr) continue;
      EXPECT_EQ(mine->editions, theirs->editions) << folder;
      EXPECT_EQ(mine->collections, theirs->collections) << folder;
    }
  }
};

TEST_F(KoboBooksFromTheLibrary, GiveWhatAFreshReadingGivesAfterAKoboLineAndAHandChange) {
  ebook_folder("A/One", testing::book_1, testing::edition_1, "One");
  log("A/One", "this-dev", {collection_added("Shelf")});
  ebook_folder("B/Two", testing::book_2, testing::edition_2, "Two");
  // One book in two folders that both hold its files: the library's book
  // is settled from both, so each folder is read on its own.
  ebook_folder("C/Three", testing::book_3, edition_3, "Three");
  log("C/Three", "this-dev", {collection_added("Here")});
  ebook_folder("D/Three", testing::book_3, edition_4, "Three", "other-dev");
  log("D/Three", "other-dev", {collection_added("There")});
  open();
  ASSERT_EQ(library.books.at(testing::book_3).collections.size(), 2u);
  ASSERT_TRUE(testing::exists(path("D/Three/.quelp")));

  // A folder changed by hand between two commands: the next open reads it.
  log("B/Two", "other-dev", {collection_added("By hand")});
  ASSERT_TRUE(refresh_library(library, RefreshScope::Changed));
  // A line the Kobo's log brought in after the open.
  log("A/One", "kobo-1", {collection_added("On the Kobo")});

  KoboLibraryBooks taken(root, kobo);
  // Named as the log's path gave it, not necessarily as the walk does.
  ASSERT_TRUE(taken.take_from(library, {path("A/./One")}));
  // The folder a book is in alone is the library's book, without reading.
  EXPECT_EQ(&taken.book(path("B/Two"))->collections, &library.books.at(testing::book_2).collections);
  EXPECT_EQ(taken.book(path("B/Two"))->collections.size(), 1u);
  EXPECT_EQ(taken.book(path("A/One"))->collections.size(), 2u);
  EXPECT_EQ(taken.book(path("C/Three"))->editions.size(), 1u);
  EXPECT_EQ(taken.book(path("C/Three"))->collections.size(), 1u);
  expect_as_read_afresh(taken);

  // Written by the sync later: read again.
  log("B/Two", "kobo-1", {collection_added("Later")});
  taken.written({path("B/Two")});
  expect_as_read_afresh(taken);
}

TEST_F(KoboBooksFromTheLibrary, WalkedWhereTheLibraryCantStandForTheWalk) {
  ebook_folder("A/One", testing::book_1, testing::edition_1, "One");
  open();
  // A log brought into a folder the open didn't find, or into the root.
  log("N/New", "kobo-1", {testing::log_started(testing::book_2), collection_added("Shelf")});
  for (const std::string &changed : {path("N/New"), root}) {
    KoboLibraryBooks taken(root, kobo);
    EXPECT_FALSE(taken.take_from(library, {changed})) << changed;
    expect_as_read_afresh(taken);
  }
  // Once the folders were walked, nothing is taken.
  KoboLibraryBooks walked(root, kobo);
  walked.book_folders();
  EXPECT_FALSE(walked.take_from(library, {}));
}

}  // namespace
}  // namespace quelp::core
