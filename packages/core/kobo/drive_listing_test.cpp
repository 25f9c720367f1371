#include "core/kobo/drive_listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/kobo/device_logs.h"
#include "core/library/disk/conflict_fold.h"
#include "core/kobo/library_copy.h"
#include "core/library/disk/folder_entry.h"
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

// The files the opened library's listings give come with those listings'
// statuses, which are the files' own; the others, and every file once this
// device recorded an event since the walk, come without. A log rewritten
// since with the same size shows changed in the next open's listing, and
// the copy takes it.
TEST_F(LibraryCopyFiles, TheListingsStatusesStandForTheFilesAndAChangedFileDefeatsTheRecord) {
  ebook_folder("A/One", testing::book_1, testing::edition_1, "One");
  file("A/One/.hidden/.quelp/hidden.jsonl", "x\n");
  ASSERT_TRUE(refresh_library(library, RefreshScope::Everything));
  ASSERT_TRUE(refresh_library(library, RefreshScope::Changed));
  auto statuses = [&] {
    std::vector<const Entry *> listed;
    const std::vector<std::string> files = list_library_copy_files(root, &library, {}, &listed);
    EXPECT_EQ(files.size(), listed.size());
    std::map<std::string, const Entry *> by_file;
    for (std::size_t i = 0; i < files.size() && i < listed.size(); ++i) by_file[files[i]] = listed[i];
    return by_file;
  };
  std::map<std::string, const Entry *> listed = statuses();
  ASSERT_EQ(listed.size(), 3u);
  const Entry *log = listed["A/One/.quelp/this-dev.jsonl"];
  ASSERT_NE(log, nullptr);
  struct stat st;
  ASSERT_EQ(::stat(path("A/One/.quelp/this-dev.jsonl").c_str(), &st), 0);
  EXPECT_EQ(log->size, static_cast<std::uint64_t>(st.st_size));
  EXPECT_EQ(log->modified, modification_time(st));
  EXPECT_EQ(log->id, (std::pair<std::uint64_t, std::uint64_t>{st.st_ino, st.st_blocks}));
  EXPECT_EQ(listed["A/One/.hidden/.quelp/hidden.jsonl"], nullptr);
  EXPECT_EQ(listed[".quelp/quelp.json"], nullptr);

  const std::string drive = dir / "KOBOeReader";
  ASSERT_EQ(::mkdir(drive.c_str(), 0777), 0);
  auto copy = [&] {
    auto copied = copy_library_state_to_kobo(root, drive, {}, {}, nullptr, LibraryCopyFrom{&library, {}, {}});
    EXPECT_TRUE(copied) << format::display_format_error(copied.error());
    return copied ? copied->copied : 0;
  };
  EXPECT_EQ(copy(), 3u);
  EXPECT_EQ(copy(), 0u);
  std::string text = testing::read_file(path("A/One/.quelp/this-dev.jsonl"));
  const std::size_t digit = text.rfind("\"timestamp\":1");
  ASSERT_NE(digit, std::string::npos);
  text[digit + 12] = '2';
  file("A/One/.quelp/this-dev.jsonl", text);
  ASSERT_TRUE(refresh_library(library, RefreshScope::Changed));
  EXPECT_EQ(copy(), 1u);
  EXPECT_EQ(testing::read_file(drive + "/quelp/A/One/.quelp/this-dev.jsonl"), text);

  ++library.last_sequence;
  for (const auto &[name, entry] : statuses()) EXPECT_EQ(entry, nullptr) << name;
}

// The Kobo log's conflict copies are looked for among the files the opened
// library's listing of a book folder names, but in the folders written
// since and once this device recorded an event since, which are listed
// again: a copy that came since is found there.
TEST_F(LibraryCopyFiles, KoboLogCopiesAreLookedForAsTheOpenedLibraryListedTheFolder) {
  ebook_folder("A/One", testing::book_1, testing::edition_1, "One");
  ebook_folder("B/Two", testing::book_2, testing::edition_2, "Two");
  const std::string line =
      "{\"timestamp\":1700000000000,\"offset\":0,\"device\":\"kobo-1\",\"sequence\":7,\"type\":\"log.started\","
      "\"data\":{}}\n";
  const std::string copy = "/.quelp/kobo-1 (conflicted copy).jsonl";
  file("A/One" + copy, line);
  ASSERT_TRUE(refresh_library(library, RefreshScope::Everything));
  ASSERT_TRUE(refresh_library(library, RefreshScope::Changed));
  file("B/Two" + copy, line);
  const std::string drive = dir / "KOBOeReader";
  ASSERT_EQ(::mkdir(drive.c_str(), 0777), 0);
  const std::vector<std::string> folders = {path("A/One"), path("B/Two")};
  auto fold = [&](const std::set<std::string> &changed) {
    std::set<std::string> folded;
    auto kept = fold_kobo_log_conflict_copies(LibraryRoot{root}, drive, testing::device("kobo-1"), folders, &folded,
                                              &library, changed);
    EXPECT_TRUE(kept) << format::display_format_error(kept.error());
    return folded;
  };
  EXPECT_EQ(fold({}), (std::set<std::string>{path("A/One")}));
  EXPECT_TRUE(std::filesystem::exists(path("B/Two") + copy));
  EXPECT_EQ(fold({path("B/Two")}), (std::set<std::string>{path("B/Two")}));

  const std::string second = "/.quelp/kobo-1 (conflicted copy 2).jsonl";
  file("A/One" + second, line);
  EXPECT_TRUE(fold({}).empty());
  ++library.last_sequence;
  EXPECT_EQ(fold({}), (std::set<std::string>{path("A/One")}));
  EXPECT_FALSE(std::filesystem::exists(path("A/One") + second));
}

// A book folder whose logs each held only the events of the device they are
// named for, as the open read them, holds no copy of the Kobo's log, and
// isn't looked into again; a folder with a log holding another device's
// line, or a line that isn't an event, is. A log that gains a Kobo line
// after one open is looked into after the next.
TEST_F(LibraryCopyFiles, KoboLogCopiesAreLookedForWhereALogHeldAnotherDevicesLines) {
  auto line = [](std::string_view device) {
    return "{\"timestamp\":1700000000000,\"offset\":0,\"device\":\"" + std::string(device) +
           "\",\"sequence\":7,\"type\":\"log.started\",\"data\":{}}\n";
  };
  const std::string laptop = line("laptop");
  struct Case {
    const char *what;
    std::string log;  // the laptop's log in the book folder
    bool copy;        // whether it is a copy of the Kobo's log
  };
  const Case cases[] = {
      {"its own events", laptop, false},
      {"an empty log", "", false},
      {"a Kobo line", laptop + line("kobo-1"), true},
      {"a Kobo line with an escape", laptop + line("k\\u006fbo-1"), true},
      {"another device's line", laptop + line("phone"), false},
      {"an object naming the Kobo that isn't an event", laptop + "{\"device\":\"kobo-1\"}\n", true},
      {"a Kobo event as an array", laptop + "[1700000000000,0,\"kobo-1\",7,\"log.started\",{}]\n", false},
      {"a Kobo line without its line end", laptop + line("kobo-1").substr(0, line("kobo-1").size() - 1), true},
  };
  std::vector<std::string> folders;
  std::set<std::string> copies;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string folder = "C" + std::to_string(i) + "/Book";
    const std::string digit = std::to_string(i);
    ebook_folder(folder, testing::id<BookId>("01j00000000000000000000b1" + digit),
                 testing::id<EditionId>("01j00000000000000000000e1" + digit), "Book " + digit);
    file(folder + "/.quelp/laptop.jsonl", cases[i].log);
    folders.push_back(path(folder));
    if (cases[i].copy) copies.insert(path(folder));
  }
  const std::string drive = dir / "KOBOeReader";
  ASSERT_EQ(::mkdir(drive.c_str(), 0777), 0);
  auto fold = [&](LibraryModel &opened) {
    EXPECT_TRUE(refresh_library(opened, RefreshScope::Everything));
    EXPECT_TRUE(refresh_library(opened, RefreshScope::Changed));
    std::set<std::string> folded;
    auto kept = fold_kobo_log_conflict_copies(LibraryRoot{root}, drive, testing::device("kobo-1"), folders, &folded,
                                              &opened, {});
    EXPECT_TRUE(kept) << format::display_format_error(kept.error());
    return folded;
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(!log_conflict_copies(folders[i] + "/.quelp/kobo-1.jsonl", testing::device("kobo-1")).empty(),
              cases[i].copy)
        << cases[i].what;
  EXPECT_EQ(fold(library), copies);

  const std::string first = folders[0] + "/.quelp/laptop.jsonl";
  testing::write_file(first, testing::read_file(first) + line("kobo-1"));
  LibraryModel next = model();
  EXPECT_EQ(fold(next), (std::set<std::string>{folders[0]}));
}

}  // namespace
}  // namespace quelp::core
