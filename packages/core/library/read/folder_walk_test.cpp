#include "core/library/read/folder_walk.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/library/index/cache_test_support.h"
#include "core/library/disk/path_spelling.h"
#include "core/platform/clock.h"

namespace quelp::core {
namespace {

using namespace testing;

std::vector<std::string> names(const std::vector<Entry> &entries) {
  std::vector<std::string> out;
  for (const Entry &entry : entries) out.push_back(entry.name);
  return out;
}

TEST(ListBookFolder, ListsTheFolderItsAppFolderAndEditionFoldersSorted) {
  TempDir dir;
  write_file(dir / "B/Book.md", "book");
  write_file(dir / "B/.quelp/dev.jsonl", "");
  write_file(dir / "B/Ebook/Title.epub", "epub");
  // Not descended into: hidden and .sdr folders, and a link to a folder.
  write_file(dir / "B/.hidden/x", "");
  write_file(dir / "B/notes.sdr/x", "");
  std::filesystem::create_directory_symlink(dir / "B/Ebook", dir / "B/Link");
  // A name that is not UTF-8 is shown with U+FFFD and still listed.
  write_file(dir / "B/Audio\xFF/t.mp3", "");

  auto entries = list_book_folder(dir / "B");
  ASSERT_TRUE(entries);
  EXPECT_EQ(names(*entries),
            (std::vector<std::string>{".hidden", ".quelp", "/dev.jsonl", "Audio\xEF\xBF\xBD", "Audio\xEF\xBF\xBD/t.mp3",
                                      "Book.md", "Ebook", "Ebook/Title.epub", "Link", "notes.sdr"}));
  const Entry &epub = (*entries)[7];
  struct stat st;
  ASSERT_EQ(::lstat((dir / "B/Ebook/Title.epub").c_str(), &st), 0);
  EXPECT_EQ(epub.size, 4u);
  EXPECT_EQ(epub.id, (std::pair<std::uint64_t, std::uint64_t>{st.st_ino, st.st_blocks}));
  EXPECT_EQ(epub.modified, (FileTime{st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)}));
}

TEST(ListBookFolder, AFolderWithoutAppFolderOrThatIsMissingHasNoListing) {
  TempDir dir;
  write_file(dir / "B/Book.md", "book");
  EXPECT_FALSE(list_book_folder(dir / "B"));
  EXPECT_FALSE(list_book_folder(dir / "missing"));
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST(ListBookFolder, AnAppFolderLinkIsFollowedAndEveryOutcomeClosesItsFolders) {
  TempDir dir;
  write_file(dir / "Linked/Book.md", "book");
  write_file(dir / "Elsewhere/dev.jsonl", "");
  write_file(dir / "Elsewhere/other.jsonl", "");
  std::filesystem::create_directory_symlink(dir / "Elsewhere", dir / "Linked/.quelp");
  write_file(dir / "AppFile/.quelp", "not a folder");
  write_file(dir / "Plain", "not a folder");
  write_file(dir / "Full/.quelp/dev.jsonl", "");
  write_file(dir / "Full/Ebook/T.epub", "e");
  write_file(dir / "Full/Audio/t.mp3", "a");
  std::filesystem::create_directory_symlink(dir / "Full", dir / "Via link");

  const std::size_t before = open_descriptors();
  auto linked = list_book_folder(dir / "Linked");
  ASSERT_TRUE(linked);
  EXPECT_EQ(names(*linked), (std::vector<std::string>{".quelp", "/dev.jsonl", "/other.jsonl", "Book.md"}));
  auto full = list_book_folder(dir / "Full");
  ASSERT_TRUE(full);
  EXPECT_EQ(names(*full), (std::vector<std::string>{".quelp", "/dev.jsonl", "Audio", "Audio/t.mp3", "Ebook",
                                                    "Ebook/T.epub"}));
  // A book folder reached through a link lists as the folder itself.
  auto via_link = list_book_folder(dir / "Via link");
  ASSERT_TRUE(via_link);
  EXPECT_EQ(*via_link, *full);
  EXPECT_FALSE(list_book_folder(dir / "AppFile"));
  EXPECT_FALSE(list_book_folder(dir / "Plain"));
  EXPECT_FALSE(list_book_folder(dir / "missing"));
  EXPECT_EQ(open_descriptors(), before);
}

TEST(WalkLibraryFolders, OneWorkerAndSixteenGiveTheSameListingsInInputOrder) {
  TempDir dir;
  std::vector<std::string> folders;
  for (int i = 0; i < 40; ++i) {
    std::string folder = dir / ("Author/Book " + std::to_string(i));
    write_file(folder + "/Book.md", std::string(static_cast<std::size_t>(i), 'x'));
    if (i % 7 != 3) write_file(folder + "/.quelp/dev.jsonl", "");
    if (i % 2 == 0) write_file(folder + "/Ebook/T.epub", "e");
    folders.push_back(folder);
  }
  auto one = walk_library_folders_in_threads(folders, 1);
  auto many = walk_library_folders_in_threads(folders, 16);
  ASSERT_EQ(one.size(), folders.size());
  EXPECT_EQ(one, many);
  for (std::size_t i = 0; i < folders.size(); ++i) {
    EXPECT_EQ(many[i].index, i);
    EXPECT_EQ(many[i].folder, folders[i]);
    EXPECT_EQ(many[i].files.has_value(), i % 7 != 3) << i;
  }
  EXPECT_TRUE(walk_library_folders_in_threads({}, 16).empty());
}

TEST(ReadBookLogs, GathersEventsIssuesAndLatestTimes) {
  TempDir dir;
  const TimeMs now = now_epoch_millis();
  const TimeMs ahead = now + 2 * 86'400'000;
  format::DeviceRegistered registered{"Phone", "ios", std::nullopt, std::nullopt};
  std::string own = log_text({started(1000, "dev", 1, book_1), imported(2000, "dev", 2, book_1),
                              line<format::EventKind::StatusUpdated>(ahead, "dev", 9, format::StatusUpdated{})});
  std::string other = log_text({started(1500, "phone", 1, book_1),
                                line<format::EventKind::StatusUpdated>(3000, "phone", 2, format::StatusUpdated{}),
                                line<format::EventKind::DeviceRegistered>(5000, "phone", 3, registered)});
  write_file(dir / "B/.quelp/dev.jsonl", own + "not an event\n");
  write_file(dir / "B/.quelp/phone.jsonl", other);

  LogReadState state;
  auto events = read_book_logs_traced(dir.path(), device("dev"), dir / "B", state);
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].timestamp, 1000u);  // log by log, line by line
  EXPECT_EQ(events[3].device, device("phone"));
  // The event two days ahead raises the sequence but not the latest time.
  EXPECT_EQ(state.own_latest, 2000u);
  EXPECT_EQ(state.own_sequence, 9u);
  EXPECT_EQ(state.others_latest, 5000u);
  // log.started and device.registered say nothing of a device's activity.
  EXPECT_EQ(state.device_activity,
            (std::vector<std::pair<DeviceId, TimeMs>>{{device("dev"), ahead}, {device("phone"), 3000}}));
  ASSERT_EQ(state.issues.size(), 1u);
  EXPECT_EQ(state.issues[0].kind, LibraryIssueKind::UnreadableLine);
  EXPECT_EQ(state.issues[0].path, "B/.quelp/dev.jsonl");
  EXPECT_EQ(state.issues[0].line, 4u);
}

TEST(ReadBookLogs, AnUnreadableLogIsAnIssueRelativeToTheRoot) {
  TempDir dir;
  write_file(dir / "B/.quelp/ok.jsonl", log_text({started(1000, "ok", 1, book_1)}));
  std::filesystem::create_directories(dir / "B/.quelp/dev.jsonl");  // a folder in its place
  LogReadState state;
  auto events = read_book_logs_traced(dir.path(), device("dev"), dir / "B", state);
  EXPECT_EQ(events.size(), 1u);
  ASSERT_EQ(state.issues.size(), 1u);
  EXPECT_EQ(state.issues[0].kind, LibraryIssueKind::Unreadable);
  EXPECT_EQ(state.issues[0].path, "B/.quelp/dev.jsonl");
}

TEST(ReadBookLogs, WorkersFoldEachFolderIntoABookInInputOrder) {
  TempDir dir;
  std::vector<LogWorkItem> items;
  for (int i = 0; i < 20; ++i) {
    std::string folder = dir / ("B" + std::to_string(i));
    // Logged twice (a sync-conflict copy): the repeat is dropped.
    std::string text = log_text({started(1000, "dev", 1, book_1), imported(2000, "dev", 2, book_1),
                                 edition_added(3000, "dev", 3, edition_1, "Ebook/T.epub", hash_a)});
    write_file(folder + "/.quelp/dev.jsonl", text);
    write_file(folder + "/.quelp/dev 2.jsonl", text);
    items.push_back({folder, "B" + std::to_string(i), i % 2 ? std::optional<std::string>("odd") : std::nullopt});
  }
  auto one = read_book_logs_in_threads(items, dir.path(), device("dev"), 1);
  auto many = read_book_logs_in_threads(items, dir.path(), device("dev"), 16);
  ASSERT_EQ(many.size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(many[i].index, i);
    EXPECT_EQ(many[i].name, items[i].name);
    EXPECT_EQ(many[i].text, items[i].text);
    EXPECT_EQ(many[i].book, one[i].book);
    EXPECT_EQ(many[i].state, one[i].state);
    ASSERT_EQ(many[i].book.editions.size(), 1u);
    EXPECT_EQ(many[i].book.editions.begin()->second.file, "Ebook/T.epub");
  }
}

// One worker's reading of folder after folder, its logs read into the room
// of logs read before: each book is what a reading of its own gives, and a
// line a book keeps (an event waiting for its record) keeps its text while
// the folders after it are read.
TEST(ReadBookFolder, FolderAfterFolderReadsAsEachAloneAndKeptLinesStay) {
  TempDir dir;
  format::AnnotationUpdated note;
  note.id = annotation_1;
  note.body = "waits for its annotation";
  const EventLine waiting = line<format::EventKind::AnnotationUpdated>(4000, "dev", 3, note);
  // The waiting line first, where a shorter log read into the same room
  // would begin.
  write_file(dir / "A/.quelp/dev.jsonl", log_text({waiting, started(1000, "dev", 1, book_1),
                                                   imported(2000, "dev", 2, book_1)}));
  std::vector<EventLine> long_log = {started(1000, "dev", 1, book_2), imported(2000, "dev", 2, book_2)};
  for (std::uint64_t i = 0; i < 40; ++i)
    long_log.push_back(line<format::EventKind::StatusUpdated>(3000 + i, "dev", 3 + i, format::StatusUpdated{}));
  for (const char *folder : {"B", "D"})
    write_file(dir / (std::string(folder) + "/.quelp/dev.jsonl"), log_text(long_log));
  write_file(dir / "B/.quelp/phone.jsonl", log_text({started(1500, "phone", 1, book_2)}));
  write_file(dir / "C/.quelp/dev.jsonl", log_text({started(1000, "dev", 1, book_1)}));
  write_file(dir / "C/.quelp/phone.jsonl", log_text({imported(2500, "phone", 1, book_1)}));

  FolderReadScratch scratch;
  std::vector<FolderReading> readings;
  for (const char *folder : {"A", "C", "B", "D", "C"}) {
    FolderReading &reading = readings.emplace_back();
    read_book_folder(dir.path(), device("dev"), dir / folder, reading, scratch);
    FolderReading alone;
    FolderReadScratch fresh;
    read_book_folder(dir.path(), device("dev"), dir / folder, alone, fresh);
    EXPECT_EQ(reading.book, alone.book) << folder;
    EXPECT_EQ(reading.state, alone.state) << folder;
    EXPECT_EQ(reading.snapshot, alone.snapshot) << folder;
  }
  ASSERT_EQ(readings[0].book.deferred.size(), 1u);
  const std::vector<EventLine> &kept = readings[0].book.deferred.begin()->second;
  ASSERT_EQ(kept.size(), 1u);
  ASSERT_TRUE(kept[0].line);
  EXPECT_EQ(*kept[0].line, format::write_event_line(waiting).value());
}

TEST(BookFilesPresent, EditionFilesPlaceholdersAndKindFolders) {
  TempDir dir;
  Book book = empty_book("A/B");
  Edition ebook;
  ebook.file = "T.epub";
  book.editions.emplace(edition_1, ebook);
  std::filesystem::create_directories(dir / "A/B");
  EXPECT_FALSE(book_files_present(dir.path(), book));
  write_file(dir / "A/B/.T.epub.icloud", "");
  EXPECT_TRUE(book_files_present(dir.path(), book));

  Book print = empty_book("A/P");
  Edition paper;
  paper.kind = EditionKind::Print;
  print.editions.emplace(edition_2, paper);
  write_file(dir / "A/P/Book.md", "");
  EXPECT_FALSE(book_files_present(dir.path(), print));  // no subfolders at all
  std::filesystem::create_directories(dir / "A/P/Printed");
  EXPECT_FALSE(book_files_present(dir.path(), print));
  std::filesystem::create_directories(dir / "A/P/Print (Hardcover)");
  EXPECT_TRUE(book_files_present(dir.path(), print));
}

// The listing answers only where it shows the edition; where it cannot
// tell, it says no and the disk decides. It never says yes where the disk
// says no.
TEST(BookFilesListed, ShowsWhatTheListingHoldsAndLeavesTheRestToTheDisk) {
  TempDir dir;
  write_file(dir / "B/Book.md", "");
  write_file(dir / "B/T.epub", "");
  write_file(dir / "B/.Evicted.epub.icloud", "");
  write_file(dir / "B/Ebook/T.epub", "");
  write_file(dir / "B/Ebook/.Gone.epub.icloud", "");
  write_file(dir / "B/.quelp/dev.jsonl", "");
  write_file(dir / "B/Deep/A/x.epub", "");
  write_file(dir / "B/Bad\xFF/t.mp3", "");
  std::filesystem::create_directories(dir / "B/Print (Hardcover)");
  std::filesystem::create_directories(dir / "B/.Ebook");
  std::filesystem::create_directory_symlink(dir / "B/Ebook", dir / "B/Link");
  std::filesystem::create_directory_symlink(dir / "B/Print (Hardcover)", dir / "B/Audiobook");
  const auto entries = list_book_folder(dir / "B");
  ASSERT_TRUE(entries);

  struct Case {
    std::optional<std::string> file;
    EditionKind kind;
    bool listed;
    bool present;
  };
  const std::vector<Case> cases{
      {"T.epub", EditionKind::Ebook, true, true},
      {"Ebook/T.epub", EditionKind::Ebook, true, true},
      {"Evicted.epub", EditionKind::Ebook, true, true},
      {"Ebook/Gone.epub", EditionKind::Ebook, true, true},
      {"Missing.epub", EditionKind::Ebook, false, false},
      {"Ebook/Missing.epub", EditionKind::Ebook, false, false},
      {"dev.jsonl", EditionKind::Ebook, false, false},
      {"/dev.jsonl", EditionKind::Ebook, false, false},
      {"Ebook/", EditionKind::Ebook, false, true},
      {"Link/T.epub", EditionKind::Ebook, false, true},
      {"Deep/A/x.epub", EditionKind::Ebook, false, true},
      {"Bad\xFF/t.mp3", EditionKind::Audiobook, false, true},
      {std::nullopt, EditionKind::Print, true, true},
      {std::nullopt, EditionKind::Ebook, true, true},
      {std::nullopt, EditionKind::Audiobook, false, true},
  };
  for (const Case &c : cases) {
    Book book = empty_book("B");
    Edition edition;
    edition.kind = c.kind;
    edition.file = c.file;
    book.editions.emplace(edition_1, edition);
    SCOPED_TRACE(c.file.value_or("no file"));
    EXPECT_EQ(book_files_listed(*entries, book), c.listed);
    EXPECT_EQ(book_files_present(dir.path(), book), c.present);
  }
  EXPECT_FALSE(book_files_listed(*entries, empty_book("B")));
}

TEST(ResolvePathSpelling, FindsTheStoredSpellingOfADecomposedName) {
  TempDir dir;
  const std::string composed = "Caf\xC3\xA9";     // é as one character
  const std::string decomposed = "Cafe\xCC\x81";  // e and a combining acute accent
  write_file(dir / (composed + "/Book.md"), "");
  EXPECT_EQ(resolve_path_spelling(dir.path(), decomposed + "/Book.md"), dir / (composed + "/Book.md"));
  EXPECT_EQ(resolve_path_spelling(dir.path(), "/" + decomposed + "//Book.md/"), dir / (composed + "/Book.md"));
  // Past a missing piece the rest is appended as given.
  EXPECT_EQ(resolve_path_spelling(dir.path(), "Gone/" + decomposed), dir / ("Gone/" + decomposed));
}

}  // namespace
}  // namespace quelp::core
