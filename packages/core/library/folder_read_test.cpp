#include "core/library/folder_read.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "core/library/refresh_test_support.h"

namespace quelp::core {
namespace {

using testing::book_1;
using testing::book_2;

TEST(RunInThreads, ResultsInInputOrderOnAtMostSixteenThreads) {
  for (std::size_t n : {0u, 1u, 40u}) {
    std::vector<int> items(n);
    for (std::size_t i = 0; i < n; ++i) items[i] = static_cast<int>(i);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::vector<int> results = run_in_threads(items, [&](const int &item) {
      // Early items take longest, so later ones finish first.
      std::this_thread::sleep_for(std::chrono::milliseconds(item < 4 ? 20 : 1));
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
      return item * 10;
    });
    ASSERT_EQ(results.size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(results[i], static_cast<int>(i) * 10);
    EXPECT_LE(threads.size(), std::min<std::size_t>(n, 16));
    if (n == 1) {
      EXPECT_EQ(threads.size(), 1u);
    }
  }
}

class ChangedFolderReading : public testing::LibraryOnDisk {
 protected:
  // Reads the folders once into `library` and gives the records it kept.
  std::map<RelPath, FolderRecord> first_read(LibraryModel &library, const std::vector<std::string> &folders) {
    std::map<RelPath, FolderRecord> none;
    read_changed_folders_in_threads(library, folders, none, true);
    return std::exchange(library.folder_records, {});
  }
};

TEST_F(ChangedFolderReading, UnchangedFoldersKeepTheirRecordsUnlessEverythingIsRead) {
  ebook_folder("A/One", book_1, testing::edition_1);
  ebook_folder("A/Two", book_2, testing::edition_2);
  const std::vector<std::string> folders = {path("A/One"), path("A/Two")};
  LibraryModel library = model();
  std::map<RelPath, FolderRecord> previous = first_read(library, folders);
  ASSERT_EQ(previous.size(), 2u);
  EXPECT_EQ(previous.at(RelPath::from_text("A/One")).book, book_1);
  EXPECT_TRUE(previous.at(RelPath::from_text("A/One")).complete);

  // A new file in One; Two unchanged; a record for a folder that is gone.
  file("A/One/Ebook/Other.epub", "x");
  std::map<RelPath, FolderRecord> held = previous;
  held[RelPath::from_text("A/Gone")] = FolderRecord{};
  FolderRecord marked = held.at(RelPath::from_text("A/Two"));
  marked.logs.own_latest = 1;  // shows that the old record is kept as it was
  held[RelPath::from_text("A/Two")] = marked;

  ChangedFolders result = read_changed_folders_in_threads(library, folders, held, false);
  EXPECT_EQ(result.changed, std::set<RelPath>{RelPath::from_text("A/One")});
  EXPECT_EQ(result.states.size(), 1u);
  EXPECT_TRUE(result.states.at(RelPath::from_text("A/One")).editions.contains(testing::edition_1));
  EXPECT_EQ(library.folder_records.at(RelPath::from_text("A/Two")), marked);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(held.contains(RelPath::from_text("A/Gone")));

  // Everything read again: both are read, neither is changed.
  held = std::exchange(library.folder_records, {});
  result = read_changed_folders_in_threads(library, folders, held, true);
  EXPECT_TRUE(result.changed.empty());
  EXPECT_EQ(result.states.size(), 2u);
  EXPECT_NE(library.folder_records.at(RelPath::from_text("A/Two")), marked);
}

TEST_F(ChangedFolderReading, AnyDifferenceOfAnEntryIsAChange) {
  ebook_folder("A/One", book_1, testing::edition_1);
  LibraryModel library = model();
  const FolderRecord base = first_read(library, {path("A/One")}).begin()->second;
  ASSERT_TRUE(base.entries && !base.entries->empty());
  struct Case {
    const char *what;
    void (*change)(std::vector<Entry> &);
    bool changed;
  };
  const std::vector<Case> cases = {
      {"equal", [](std::vector<Entry> &) {}, false},
      {"one entry fewer", [](std::vector<Entry> &e) { e.pop_back(); }, true},
      {"size", [](std::vector<Entry> &e) { e[0].size += 1; }, true},
      {"time", [](std::vector<Entry> &e) { e[0].modified = std::nullopt; }, true},
      {"identity", [](std::vector<Entry> &e) { e[0].id.first += 1; }, true},
  };
  for (const Case &c : cases) {
    FolderRecord record = base;
    c.change(*record.entries);
    std::map<RelPath, FolderRecord> previous = {{RelPath::from_text("A/One"), record}};
    library.folder_records.clear();
    ChangedFolders result = read_changed_folders_in_threads(library, {path("A/One")}, previous, false);
    EXPECT_EQ(result.changed.size(), c.changed ? 1u : 0u) << c.what;
  }
  std::map<RelPath, FolderRecord> none;
  EXPECT_EQ(read_changed_folders_in_threads(library, {path("A/One")}, none, false).changed.size(), 1u)
      << "a folder without a record";
}

TEST_F(ChangedFolderReading, UnlistableFolderIsReadAndRecordedWithoutEntries) {
  testing::write_file(path("A/Bare/Book.md"), "");  // no `.quelp`: the listing fails
  LibraryModel library = model();
  std::map<RelPath, FolderRecord> none;
  ChangedFolders result = read_changed_folders_in_threads(library, {path("A/Bare")}, none, false);
  EXPECT_EQ(result.changed.size(), 1u);
  EXPECT_EQ(result.states.size(), 1u);
  const FolderRecord &record = library.folder_records.at(RelPath::from_text("A/Bare"));
  EXPECT_FALSE(record.entries);
  EXPECT_FALSE(record.book);
  EXPECT_FALSE(record.complete);
}

TEST_F(ChangedFolderReading, RecordNamesTheSmallestImportedBook) {
  log("A/Two", "this-dev", {testing::book_imported(book_2), testing::book_imported(book_1)});
  LibraryModel library = model();
  first_read(library, {path("A/Two")});
  std::map<RelPath, FolderRecord> none;
  read_changed_folders_in_threads(library, {path("A/Two")}, none, true);
  EXPECT_EQ(library.folder_records.at(RelPath::from_text("A/Two")).book, book_1);
}

TEST_F(ChangedFolderReading, WatermarksRiseFromEveryRecordAndNeverFall) {
  LibraryModel library = model();
  library.folder_records[RelPath::from_text("A")].logs.own_latest = 5;
  library.folder_records[RelPath::from_text("B")].logs.own_latest = 9;
  library.last_timestamp = 7;
  std::map<RelPath, FolderRecord> none;
  ChangedFolders result = read_changed_folders_in_threads(library, {}, none, false);
  EXPECT_TRUE(result.changed.empty() && result.states.empty());
  EXPECT_EQ(library.last_timestamp, 9u);
  library.last_timestamp = 12;
  read_changed_folders_in_threads(library, {}, none, false);
  EXPECT_EQ(library.last_timestamp, 12u);
}

}  // namespace
}  // namespace quelp::core
