#include "core/library/read/folder_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "core/library/open/refresh_test_support.h"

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
  EXPECT_TRUE(result.states.at(RelPath::from_text("A/One")).book().editions.contains(testing::edition_1));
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

// Reading every folder lists each one and reads its logs in one go; it
// must give what listing every folder and then reading the logs of every
// changed one gives when none has a record yet (so all are changed and read
// in two passes), for every kind of folder and log.
TEST_F(ChangedFolderReading, ReadingEverythingInOnePassGivesWhatTheTwoPassesGive) {
  ebook_folder("A/Plain", book_1, testing::edition_1);
  ebook_folder("A/Copies", book_2, testing::edition_2);
  // A sync-conflict copy, a resource fork, a name that is not UTF-8, a file
  // that is no log, a line that can't be read, a link, a folder and a pipe
  // as logs (the pipe, opened without waiting, is found to be no file).
  const std::string own = testing::read_file(path("A/Copies/.quelp/this-dev.jsonl"));
  file("A/Copies/.quelp/this-dev 2.jsonl", own);
  file("A/Copies/.quelp/._this-dev.jsonl", "not read");
  file("A/Copies/.quelp/\xFF-dev.jsonl", own + "not an event\n");
  file("A/Copies/.quelp/notes.txt", "");
  std::filesystem::create_symlink(path("A/Copies/.quelp/this-dev.jsonl"), path("A/Copies/.quelp/link.jsonl"));
  std::filesystem::create_directories(path("A/Copies/.quelp/folder.jsonl"));
  ASSERT_EQ(::mkfifo(path("A/Copies/.quelp/pipe.jsonl").c_str(), 0600), 0);
  // A `.quelp` that links elsewhere is listed and read through the link.
  ebook_folder("Elsewhere/Logs", book_1, testing::edition_1);
  std::filesystem::create_directories(path("A/Linked"));
  std::filesystem::create_directory_symlink(path("Elsewhere/Logs/.quelp"), path("A/Linked/.quelp"));
  // Folders whose listing fails: no `.quelp`, a `.quelp` that is a file, a
  // folder that is missing, and one that can be passed through but not
  // listed, whose logs are read all the same (where permissions are
  // enforced: not for the superuser).
  file("A/Bare/Book.md", "");
  file("A/AppFile/.quelp", "");
  file("A/AppFile/Book.md", "");
  ebook_folder("A/Locked", book_2, testing::edition_2);
  std::filesystem::permissions(path("A/Locked"), std::filesystem::perms::owner_exec);
  const bool locked = !list_book_folder(path("A/Locked"));
  const std::vector<std::string> folders = {path("A/Plain"), path("A/Copies"),  path("A/Linked"), path("A/Bare"),
                                            path("A/AppFile"), path("A/Missing"), path("A/Locked")};

  LibraryModel one_pass = model(), two_passes = model();
  std::map<RelPath, FolderRecord> none_one, none_two;
  ChangedFolders one = read_changed_folders_in_threads(one_pass, folders, none_one, true);
  ChangedFolders two = read_changed_folders_in_threads(two_passes, folders, none_two, false);
  EXPECT_EQ(one.changed, two.changed);
  EXPECT_EQ(one.changed.size(), folders.size());
  EXPECT_EQ(one.states, two.states);
  EXPECT_EQ(one_pass.folder_records, two_passes.folder_records);
  EXPECT_EQ(one_pass.last_timestamp, two_passes.last_timestamp);
  EXPECT_EQ(one_pass.active_devices, two_passes.active_devices);

  // What the folders gave, so that the comparison is not between two nothings.
  const FolderRecord &copies = one_pass.folder_records.at(RelPath::from_text("A/Copies"));
  EXPECT_TRUE(copies.entries);
  EXPECT_EQ(copies.book, book_2);
  std::vector<std::pair<LibraryIssueKind, std::string>> issues;
  for (const LibraryIssue &issue : copies.logs.issues) issues.emplace_back(issue.kind, issue.path);
  EXPECT_EQ(issues, (std::vector<std::pair<LibraryIssueKind, std::string>>{
                        {LibraryIssueKind::Unreadable, "A/Copies/.quelp/folder.jsonl"},
                        {LibraryIssueKind::Unreadable, "A/Copies/.quelp/link.jsonl"},
                        {LibraryIssueKind::Unreadable, "A/Copies/.quelp/pipe.jsonl"},
                        {LibraryIssueKind::UnreadableLine, "A/Copies/.quelp/\xFF-dev.jsonl"}}));
  EXPECT_EQ(one_pass.folder_records.at(RelPath::from_text("A/Linked")).book, book_1);
  EXPECT_TRUE(one_pass.folder_records.at(RelPath::from_text("A/Linked")).complete);
  for (const char *unlisted : {"A/Bare", "A/AppFile", "A/Missing"})
    EXPECT_FALSE(one_pass.folder_records.at(RelPath::from_text(unlisted)).entries) << unlisted;
  const FolderRecord &locked_record = one_pass.folder_records.at(RelPath::from_text("A/Locked"));
  EXPECT_EQ(locked_record.entries.has_value(), !locked);
  EXPECT_EQ(locked_record.book, book_2);
  std::filesystem::permissions(path("A/Locked"), std::filesystem::perms::owner_all);
}

// A folder that lists as the launch cache saw it takes the cache's listing
// (the library keeps one listing of it, not two) with the kinds just listed;
// one that changed keeps its own, and its cache listing stays for the checks.
TEST_F(ChangedFolderReading, FoldersListedAsAtLaunchTakeTheLaunchListingWithTheKindsJustListed) {
  ebook_folder("A/One", book_1, testing::edition_1);
  ebook_folder("A/Two", book_2, testing::edition_2);
  LibraryModel library = model();
  const std::map<RelPath, FolderRecord> listed = first_read(library, {path("A/One"), path("A/Two")});
  const RelPath one = RelPath::from_text("A/One"), two = RelPath::from_text("A/Two");
  for (const auto &[folder, record] : listed) {
    std::vector<Entry> cached = *record.entries;
    for (Entry &entry : cached) entry.kind = Entry::Kind::Unknown;  // as a cache gives them back
    library.launch_folders[folder] = cached;
  }
  file("A/One/Ebook/Other.epub", "x");
  // Two is given twice: its second reading finds the listing gone to the first.
  const std::vector<std::string> folders = {path("A/One"), path("A/Two"), path("A/Two")};
  LibraryModel plain = model();
  std::map<RelPath, FolderRecord> none, none_plain;
  ChangedFolders result = read_changed_folders_in_threads(library, folders, none, true);
  ChangedFolders expected = read_changed_folders_in_threads(plain, folders, none_plain, true);

  EXPECT_EQ(result.changed, expected.changed);
  EXPECT_EQ(result.states, expected.states);
  ASSERT_EQ(library.folder_records.size(), 2u);
  EXPECT_FALSE(library.folder_records.at(one).listed_as_at_launch);
  EXPECT_TRUE(library.folder_records.at(two).listed_as_at_launch);
  for (const RelPath &folder : {one, two}) {
    FolderRecord record = library.folder_records.at(folder);
    ASSERT_TRUE(record.entries);
    for (std::size_t i = 0; i < record.entries->size(); ++i)
      EXPECT_EQ((*record.entries)[i].kind, (*plain.folder_records.at(folder).entries)[i].kind) << i;
    record.listed_as_at_launch = false;
    EXPECT_EQ(record, plain.folder_records.at(folder)) << folder.text();
  }
  EXPECT_EQ(library.launch_folders.size(), 1u);
  EXPECT_TRUE(library.launch_folders.contains(one));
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
