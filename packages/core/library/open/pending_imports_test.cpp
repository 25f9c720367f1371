#include "core/library/open/pending_imports.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/library/index/cache_test_support.h"
#include "core/library/read/folder_walk.h"
#include "core/library/index/index_write.h"
#include "core/platform/clock.h"

namespace quelp::core {
namespace {

using namespace testing;

// A library with book 1 in A/B (edition 1 at Ebook/T.epub) and a refresh
// that only counts its calls.
struct ImportLibrary : TestLibrary {
  int refreshes = 0;
  RefreshLibrary refresh = [this](LibraryModel &, bool) -> std::expected<void, format::FormatError> {
    ++refreshes;
    return {};
  };
  std::string cache_path = path("cache/launch.json");
  ImportLibrary() {
    add_book(book_1, "A/B", edition_1, "Ebook/T.epub", hash_a);
    write_file(path("A/B/Ebook/T.epub"), "old");
    model.launch_cache_path = cache_path;
  }
  // The book folder's record as the refresh leaves it: listed now.
  void list(std::string_view relative) {
    std::filesystem::create_directories(path(std::string(relative) + "/.quelp"));
    model.folder_records[RelPath::from_text(relative)].entries = list_book_folder(path(relative));
  }
  // A staging file written `age` seconds ago.
  std::string stage(std::string_view relative, std::int64_t age) {
    std::string file = path(relative);
    write_file(file, "new");
    set_mtime(file, static_cast<std::int64_t>(now_epoch_millis() / 1000) - age);
    return file;
  }
};

TEST(FinishPendingImports, MovesSettledStagingFilesIntoPlaceOrRemovesThem) {
  ImportLibrary lib;
  auto moved = lib.stage("A/B/Ebook/.T.epub.dev.quelp-import", 1200);
  auto unclaimed = lib.stage("A/B/.Stray.epub.dev.quelp-import", 1200);
  auto other_device = lib.stage("A/B/Ebook/.T.epub.phone.quelp-import", 1200);
  auto bare_suffix = lib.stage("A/B/.dev.quelp-import", 1200);
  // A copy another process may still be writing is left alone.
  auto fresh = lib.stage("A/B/Ebook/.U.epub.dev.quelp-import", 30);

  ASSERT_TRUE(finish_pending_imports(lib.model, lib.refresh));
  EXPECT_EQ(read_file(lib.path("A/B/Ebook/T.epub")), "new");
  EXPECT_FALSE(exists(moved));
  EXPECT_FALSE(exists(unclaimed));
  EXPECT_TRUE(exists(other_device));
  EXPECT_TRUE(exists(bare_suffix));
  EXPECT_TRUE(exists(fresh));
  EXPECT_TRUE(lib.model.issues.empty());
  EXPECT_EQ(lib.refreshes, 2);
  EXPECT_TRUE(exists(lib.cache_path));
}

TEST(FinishPendingImports, TheRefreshsListingOfABookFolderTellsWhereToLook) {
  ImportLibrary listed;
  auto moved = listed.stage("A/B/Ebook/.T.epub.dev.quelp-import", 1200);
  listed.list("A/B");
  ASSERT_TRUE(finish_pending_imports(listed.model, listed.refresh));
  EXPECT_FALSE(exists(moved));
  EXPECT_EQ(read_file(listed.path("A/B/Ebook/T.epub")), "new");

  // A staging file made after the listing waits for the next opening.
  ImportLibrary later;
  later.list("A/B");
  auto unseen = later.stage("A/B/Ebook/.T.epub.dev.quelp-import", 1200);
  ASSERT_TRUE(finish_pending_imports(later.model, later.refresh));
  EXPECT_TRUE(exists(unseen));

  // A folder linked into the book folder, which the listing does not enter,
  // is searched all the same.
  ImportLibrary linked;
  auto inside_link = linked.stage("C/.X.epub.dev.quelp-import", 1200);
  ASSERT_EQ(::symlink(linked.path("C").c_str(), linked.path("A/B/Linked").c_str()), 0);
  linked.list("A/B");
  ASSERT_TRUE(finish_pending_imports(linked.model, linked.refresh));
  EXPECT_FALSE(exists(inside_link));
  EXPECT_TRUE(linked.model.issues.empty());
}

TEST(FinishPendingImports, AStagingFileThatCannotBeMovedIsAnIssueAndStays) {
  ImportLibrary lib;
  auto staged = lib.stage("A/B/Ebook/.T.epub.dev.quelp-import", 1200);
  ReadRegistration being_read(lib.root());
  ASSERT_TRUE(finish_pending_imports(lib.model, lib.refresh));
  EXPECT_TRUE(exists(staged));
  ASSERT_EQ(lib.model.issues.size(), 1u);
  EXPECT_EQ(lib.model.issues[0].path, "A/B/Ebook/.T.epub.dev.quelp-import");
}

TEST(FinishPendingImports, AReadOnlyLibraryIsOnlyRefreshedAndCached) {
  ImportLibrary lib;
  lib.model.writable = false;
  auto staged = lib.stage("A/B/Ebook/.T.epub.dev.quelp-import", 1200);
  ASSERT_TRUE(finish_pending_imports(lib.model, lib.refresh));
  EXPECT_TRUE(exists(staged));
  EXPECT_EQ(lib.refreshes, 1);
  EXPECT_TRUE(exists(lib.cache_path));
}

TEST(FinishPendingImports, TakesOutABookWhoseImportStoppedAfterItWasRecorded) {
  struct Case {
    const char *name;
    std::string extra_line;
    const char *extra_file;
    bool removed;
    bool folder_left;
    std::int64_t age = 1200;  // of the log, in seconds
    bool locked = false;      // the lock that every change holds is held
    const char *extra_folder = nullptr;
  };
  const std::string third = log_text({edition_added(3, "dev", 3, edition_1, "x.epub", hash_a)});
  for (const Case &c : {Case{"abandoned", "", nullptr, true, false}, Case{"third event", third, nullptr, false, true},
                        Case{"Book.md beside", "", "Author/Title/Book.md", false, true},
                        // Hidden files do not keep the book, but they keep its folder.
                        Case{"hidden file beside", "", "Author/Title/.DS_Store", true, true},
                        Case{"other log", "", "Author/Title/.quelp/phone.jsonl", false, true},
                        // The edition folder the import made for its copy.
                        Case{"empty edition folder", "", nullptr, true, false, 1200, false, "Author/Title/Ebook"},
                        Case{"file in the edition folder", "", "Author/Title/Ebook/x.epub", false, true},
                        // An import may be running still, unless this process holds the lock.
                        Case{"just recorded", "", nullptr, false, true, 30},
                        Case{"just recorded, under the lock", "", nullptr, true, false, 30, true}}) {
    ImportLibrary lib;
    lib.model.books[book_2] = empty_book("Author/Title");
    const std::string log = lib.path("Author/Title/.quelp/dev.jsonl");
    write_file(log, log_text({started(1, "dev", 1, book_2), imported(2, "dev", 2, book_2)}) + c.extra_line);
    set_mtime(log, static_cast<std::int64_t>(now_epoch_millis() / 1000) - c.age);
    if (c.extra_file) write_file(lib.path(c.extra_file), "");
    if (c.extra_folder) std::filesystem::create_directories(lib.path(c.extra_folder));
    std::optional<LibraryLock> lock;
    if (c.locked) {
      std::filesystem::create_directories(lib.dir / "locks");
      lock.emplace(LibraryLock::open(lib.dir / "locks", lib.root(), "dev").value());
      lib.model.change_hold.emplace(std::move(*lock->hold_for_change(0).value()));
    }
    ASSERT_TRUE(finish_pending_imports(lib.model, lib.refresh)) << c.name;
    lib.model.change_hold.reset();
    EXPECT_EQ(!lib.model.books.contains(book_2), c.removed) << c.name;
    EXPECT_EQ(!exists(lib.path("Author/Title/.quelp")), c.removed) << c.name;
    EXPECT_EQ(lib.refreshes, c.removed ? 2 : 1) << c.name;
    // The author folder goes too when it is left empty.
    EXPECT_EQ(exists(lib.path("Author")), c.folder_left) << c.name;
  }
}

// The folders of a new book that a change cut short before its first line:
// a .quelp, empty or holding only this device's log as it was created,
// empty, beside an empty edition folder. A change takes them out; without
// its lock they stay until they are ten minutes old. Any other log, a log
// with a line, or anything more in .quelp keeps the folder.
TEST(FinishPendingImports, TakesOutTheFoldersOfABookNeverBegun) {
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> logs;  // in .quelp: name, bytes
    bool taken_out;                                         // by a change
  };
  const std::vector<Case> cases{
      {"an empty .quelp", {}, true},
      {"this device's log, empty", {{"dev.jsonl", ""}}, true},
      {"another device's log, empty", {{"phone.jsonl", ""}}, false},
      {"this device's log with a line", {{"dev.jsonl", "{}\n"}}, false},
      {"this device's log, empty, beside another device's", {{"dev.jsonl", ""}, {"phone.jsonl", ""}}, false},
      {"this device's further log, empty", {{"dev.2.jsonl", ""}}, false},
  };
  for (const Case &c : cases)
    for (bool locked : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (locked ? ", locked" : ""));
      ImportLibrary lib;
      std::filesystem::create_directories(lib.path("Author/New/.quelp"));
      std::filesystem::create_directories(lib.path("Author/New/Ebook"));
      for (const auto &[name, bytes] : c.logs) write_file(lib.path("Author/New/.quelp/" + name), bytes);
      std::filesystem::create_directories(lib.path("Author/Kept/.quelp"));
      write_file(lib.path("Author/Kept/notes.txt"), "mine");
      lib.model.folder_records[RelPath::from_text("Author/New")];
      lib.model.folder_records[RelPath::from_text("Author/Kept")];
      std::optional<LibraryLock> lock;
      if (locked) {
        std::filesystem::create_directories(lib.dir / "locks");
        lock.emplace(LibraryLock::open(lib.dir / "locks", lib.root(), "dev").value());
        lib.model.change_hold.emplace(std::move(*lock->hold_for_change(0).value()));
      }
      ASSERT_TRUE(finish_pending_imports(lib.model, lib.refresh));
      lib.model.change_hold.reset();
      EXPECT_EQ(exists(lib.path("Author/New")), !(locked && c.taken_out));
      for (const auto &[name, bytes] : c.logs)
        if (!c.taken_out) EXPECT_EQ(read_file(lib.path("Author/New/.quelp/" + name)), bytes);
      EXPECT_TRUE(exists(lib.path("Author/Kept/notes.txt")));
      EXPECT_TRUE(lib.model.issues.empty());
    }
}

// Files of this program's temporary naming left by a write cut short go
// once nothing has written them for ten minutes; younger ones may be a write
// in progress and stay, and so does everything else.
TEST(FinishPendingImports, RemovesTemporaryFilesLeftByAWriteCutShort) {
  ImportLibrary lib;
  const std::vector<std::pair<std::string, bool>> files{
      {"A/B/.Book.md.quelp-tmp", true},         {"A/B/Ebook/.T.epub.quelp-tmp", true},
      {"A/B/Ebook/.quelp-tags.t.mp3", true},    {"A/B/.quelp/.dev.jsonl.quelp-tmp", true},
      {".quelp/.quelp.json.quelp-tmp", true},   {".quelp/cache/.library.json.quelp-tmp", true},
      {".quelp/cache/covers/.x.jpg.quelp-tmp", true}, {"A/B/.Edition.md.quelp-tmp.keep", false},
      {"A/B/Ebook/.quelp-tmp-notes", false},
  };
  for (const auto &[file, stale] : files) lib.stage(file, 1200);
  const std::string fresh = lib.stage("A/B/Ebook/.Edition.md.quelp-tmp", 30);
  lib.stage(".quelp/cache/.covers.quelp-tmp/x.jpg", 1200);
  set_mtime(lib.path(".quelp/cache/.covers.quelp-tmp"), static_cast<std::int64_t>(now_epoch_millis() / 1000) - 1200);
  lib.list("A/B");
  ASSERT_TRUE(finish_pending_imports(lib.model, lib.refresh));
  for (const auto &[file, stale] : files) EXPECT_EQ(exists(lib.path(file)), !stale) << file;
  EXPECT_TRUE(exists(fresh));
  EXPECT_FALSE(exists(lib.path(".quelp/cache/.covers.quelp-tmp")));
  EXPECT_TRUE(exists(lib.path("A/B/Ebook/T.epub")));
}

TEST(FinishPendingImports, AFailedRefreshStopsItAndReleasingStillSavesTheCaches) {
  ImportLibrary lib;
  auto staged = lib.stage("A/B/Ebook/.T.epub.dev.quelp-import", 1200);
  RefreshLibrary failing = [](LibraryModel &, bool) -> std::expected<void, format::FormatError> {
    return std::unexpected(format::FormatError::message("refresh failed"));
  };
  auto result = finish_pending_imports(lib.model, failing);
  ASSERT_FALSE(result);
  EXPECT_EQ(format::display_format_error(result.error()), "refresh failed");
  EXPECT_TRUE(exists(staged));

  lib.model.index.version = 1;
  lib.model.index_dirty = true;
  drop_library_saving_caches(std::move(lib.model));
  EXPECT_TRUE(exists(index_file_path(lib.root())));
  EXPECT_TRUE(exists(lib.cache_path));
}

TEST(FinishPendingImports, AskForAFullCheckUnlessTheLastLiesLessThan600SecondsBack) {
  for (std::int64_t ago : {-1, 10, 600}) {
    ImportLibrary lib;
    if (ago >= 0) {
      MonotonicTime at = monotonic_now();
      at.seconds -= ago;
      lib.model.last_full_check = at;
    }
    std::vector<bool> asked;
    RefreshLibrary refresh = [&](LibraryModel &, bool recent) -> std::expected<void, format::FormatError> {
      asked.push_back(recent);
      return {};
    };
    ASSERT_TRUE(finish_pending_imports(lib.model, refresh));
    EXPECT_EQ(asked, std::vector<bool>{ago == 10}) << ago;
  }
}

}  // namespace
}  // namespace quelp::core
