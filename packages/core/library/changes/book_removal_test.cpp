#include "core/library/changes/book_removal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/library/model/change_test_support.h"
#include "core/library/index/index_write.h"
#include "core/platform/clock.h"
#include "format/event.h"

namespace quelp::core {
namespace {

using testing::book_1;
using testing::book_2;
using testing::edition_1;
using testing::edition_2;

bool exists(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class BookRemoval : public testing::LibraryForChanges {
 protected:
  std::vector<EventLine> root_log() {
    auto contents = format::read_event_log_file(root + "/.quelp/dev-a.jsonl");
    return contents ? contents->events : std::vector<EventLine>{};
  }
};

TEST_F(BookRemoval, DeletingForGoodAMissingFolderFailsAndRecordsNothing) {
  std::filesystem::remove_all(folder);
  auto deleted = delete_book(model, book_1, true);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().kind(), format::FormatErrorKind::Io);
  EXPECT_TRUE(root_log().empty());
  EXPECT_TRUE(model.books.contains(book_1));
}

TEST_F(BookRemoval, PathsFromTheRecordsThatLeaveTheirFolderAreRefused) {
  testing::write_file(root + "/Other/Book/keep.txt", "keep");
  model.books.at(book_2).folder = "Author/../Other/Book";
  EXPECT_FALSE(delete_book(model, book_2, true));
  model.books.at(book_2).folder = "";
  EXPECT_FALSE(delete_book(model, book_2, true));
  EXPECT_TRUE(exists(root + "/Other/Book/keep.txt"));

  Edition outside;
  outside.file = "../../Other/Book/keep.txt";
  outside.hash = testing::hash_a;
  model.books.at(book_1).editions.emplace(edition_1, outside);
  model.books.at(book_1).editions.emplace(edition_2, outside);
  EXPECT_FALSE(remove_edition(model, book_1, edition_1, true));
  EXPECT_TRUE(exists(root + "/Other/Book/keep.txt"));
  EXPECT_TRUE(root_log().empty());
}

TEST_F(BookRemoval, ADeletionSoonAfterAnIndexWriteLeavesTheIndexToBeWrittenLater) {
  model.index.version = 1;
  model.last_index_write = monotonic_now();
  ASSERT_TRUE(delete_book(model, book_1, true));
  EXPECT_TRUE(model.index_dirty);
  EXPECT_FALSE(exists(root + "/.quelp/cache/library.json"));
  EXPECT_FALSE(exists(folder));
  EXPECT_FALSE(exists(root + "/Author"));
  EXPECT_TRUE(exists(root + "/Other/Book"));
  ASSERT_EQ(root_log().size(), 2u);  // log.started, book.deleted
}

TEST_F(BookRemoval, RemovingAnEditionTakesOnlyItsFolderAndNeverTheOnlyOne) {
  add_edition(edition_1, "Ebook/A.epub");
  testing::write_file(folder + "/Ebook/A.epub", "a");
  auto only = remove_edition(model, book_1, edition_1, true);
  ASSERT_FALSE(only);
  EXPECT_EQ(format::display_format_error(only.error()), "invalid edition to remove: the book's only edition");
  EXPECT_TRUE(exists(folder + "/Ebook/A.epub"));

  add_edition(edition_2, "B.epub");
  testing::write_file(folder + "/B.epub", "b");
  ASSERT_TRUE(remove_edition(model, book_1, edition_2, true));
  EXPECT_FALSE(exists(folder + "/B.epub"));
  EXPECT_TRUE(exists(folder + "/Ebook/A.epub"));
  EXPECT_TRUE(exists(folder + "/.quelp"));
  EXPECT_EQ(logged<format::EventKind::EditionRemoved>(folder).size(), 1u);
  EXPECT_FALSE(model.books.at(book_1).editions.contains(edition_2));
}

}  // namespace
}  // namespace quelp::core
