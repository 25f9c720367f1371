#include "core/library/changes/merge.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "core/library/disk/index_file.h"
#include "core/library/disk/lock.h"
#include "core/library/changes/file_write_back.h"
#include "core/library/index/index_write.h"
#include "core/library/model/change_test_support.h"
#include "core/library/model/journal.h"
#include "core/library/model/library_events.h"
#include "core/library/model/merge_note.h"
#include "core/library/open/load.h"
#include "core/library/open/pending_imports.h"
#include "core/library/open/refresh.h"
#include "core/library/open/refresh_test_support.h"
#include "core/library/model/scan.h"
#include "core/library/model/state.h"
#include "format/event.h"

namespace quelp::core {
namespace {

using testing::book_1;
using testing::book_2;
using testing::book_3;
using testing::edition_1;
using testing::edition_2;
using testing::id;

// The plain operations, but another device makes the folder at `clash`
// just before a rename to it; and once `left` operations are done, none is
// done any more, as when the process is killed after the last of them.
class InterferingFs : public PlainLibraryFs {
 public:
  IoResult write_atomic(const std::string &path, std::string_view bytes) override {
    return step([&] { return PlainLibraryFs::write_atomic(path, bytes); });
  }
  IoResult write_atomic_in_pieces(const std::string &path, const PieceFiller &fill) override {
    return step([&] { return PlainLibraryFs::write_atomic_in_pieces(path, fill); });
  }
  IoResult append(const std::string &path, std::string_view bytes) override {
    return step([&] { return PlainLibraryFs::append(path, bytes); });
  }
  IoResult rename(const std::string &from, const std::string &to) override {
    return step([&] { return PlainLibraryFs::rename(from, to); });
  }
  IoResult copy(const std::string &from, const std::string &to, CopyFlush flush) override {
    return step([&] { return PlainLibraryFs::copy(from, to, flush); });
  }
  IoResult remove_file(const std::string &path) override {
    return step([&] { return PlainLibraryFs::remove_file(path); });
  }
  IoResult remove_dir(const std::string &path) override {
    return step([&] { return PlainLibraryFs::remove_dir(path); });
  }
  IoResult remove_dir_all(const std::string &path) override {
    return step([&] { return PlainLibraryFs::remove_dir_all(path); });
  }
  IoResult create_dir_all(const std::string &path) override {
    return step([&] { return PlainLibraryFs::create_dir_all(path); });
  }
  IoResult remove_path(const std::string &path) override {
    return step([&] { return PlainLibraryFs::remove_path(path); });
  }
  IoResult rename_no_replace(const std::string &from, const std::string &to) override {
    return step([&] {
      if (to == clash) std::filesystem::create_directories(to);
      return PlainLibraryFs::rename_no_replace(from, to);
    });
  }

  std::string clash;
  std::optional<std::size_t> left;  // none: no end
  std::size_t done = 0;

 private:
  template <class Operation>
  IoResult step(Operation operation) {
    if (left && done >= *left) return std::unexpected(format::IoError::from_errno(EIO));
    ++done;
    return operation();
  }
};

InterferingFs *interfering_fs() {
  static std::shared_ptr<InterferingFs> fs = std::make_shared<InterferingFs>();
  install_library_fs(fs);
  return &library_fs() == fs.get() ? fs.get() : nullptr;
}

class MergePlanning : public testing::LibraryForChanges {
 protected:
  // book_2 (in Other/Book) holds one edition at `file`; the kept book's
  // folder (Author/Title) holds the entries named.
  MergePlan plan_for(const std::string &file, const std::vector<std::string> &kept_entries) {
    add_edition(edition_2, file, book_2);
    for (const std::string &entry : kept_entries) std::filesystem::create_directories(folder + "/" + entry);
    auto plan = plan_book_merge(model, book_2, book_1);
    EXPECT_TRUE(plan) << format::display_format_error(plan.error());
    return plan ? *plan : MergePlan{};
  }
};

TEST_F(MergePlanning, TakesTheFirstNameWhoseClashKeyIsFree) {
  const std::string long_name(98, 'x');
  struct Case {
    std::string file;
    std::vector<std::string> kept;
    std::string to;
  };
  const std::vector<Case> cases{
      {"Ebook/B.epub", {}, "Author/Title/Ebook/B.epub"},
      {"Ebook/B.epub", {"Ebook"}, "Author/Title/Ebook (2)/B.epub"},
      {"Ebook/B.epub", {"Ebook", "Ebook (2)"}, "Author/Title/Ebook (3)/B.epub"},
      // Case is kept: "ebook" doesn't clash with "Ebook".
      {"Ebook/B.epub", {"ebook"}, "Author/Title/Ebook/B.epub"},
      // A decomposed name clashes with the same name composed.
      {"Caf\u00e9/B.epub", {"Cafe\u0301"}, "Author/Title/Caf\u00e9 (2)/B.epub"},
      // Shortened so that the name and its suffix fit in 100 bytes.
      {long_name + "/B.epub", {long_name}, "Author/Title/" + std::string(96, 'x') + " (2)/B.epub"},
      // A folder of tracks keeps its trailing "/".
      {"Audiobook/", {"Audiobook"}, "Author/Title/Audiobook (2)/"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    model.books.erase(book_2);
    model.books.emplace(book_2, empty_book("Other/Book"));
    MergePlan plan = plan_for(c.file, c.kept);
    ASSERT_EQ(plan.moves.size(), 1u);
    EXPECT_EQ(plan.moves[0].from, "Other/Book/" + c.file);
    EXPECT_EQ(plan.moves[0].to, c.to);
    EXPECT_TRUE(plan.moves[0].has_file);
  }
}

TEST_F(MergePlanning, AFileInTheBookFolderMovesAloneIntoAnEditionFolder) {
  MergePlan plan = plan_for("Loose.epub", {"Ebook"});
  ASSERT_EQ(plan.moves.size(), 1u);
  EXPECT_EQ(plan.moves[0].from, "Other/Book/Loose.epub");
  EXPECT_EQ(plan.moves[0].from_folder, "");
  EXPECT_EQ(plan.moves[0].to, "Author/Title/Ebook (2)/Loose.epub");
  EXPECT_EQ(plan.moves[0].to_folder, "Author/Title/Ebook (2)");
}

TEST_F(MergePlanning, TwoEditionsOfTheMergedBookNeverTakeOneName) {
  add_edition(edition_1, "Ebook/A.epub", book_2);
  now += 1000;
  MergePlan plan = plan_for("Ebook (fr)/B.epub", {"Ebook"});
  ASSERT_EQ(plan.moves.size(), 2u);
  EXPECT_EQ(plan.moves[0].to, "Author/Title/Ebook (2)/A.epub");
  EXPECT_EQ(plan.moves[1].to, "Author/Title/Ebook (fr)/B.epub");
}

TEST_F(MergePlanning, ABookIsNeverMergedIntoItselfAlsoThroughAnEarlierMerge) {
  auto itself = plan_book_merge(model, book_1, book_1);
  ASSERT_FALSE(itself);
  EXPECT_EQ(format::display_format_error(itself.error()),
            "invalid merge of a book with itself: " + format::display_id(book_1));

  model.books.emplace(book_3, empty_book("Third/Book"));
  ASSERT_TRUE(record_library_event(
      model, format::make_event<format::EventKind::BookMerged>(format::BookMerged{book_3, book_1})));
  auto through = plan_book_merge(model, book_3, book_1);
  ASSERT_FALSE(through);
  EXPECT_EQ(format::display_format_error(through.error()),
            "invalid merge of a book with itself: " + format::display_id(book_1));
  EXPECT_FALSE(plan_book_merge(model, id<BookId>("01j00000000000000000000b09"), book_1));
}

TEST(RelativePathText, IsThePathBelowTheBase) {
  EXPECT_EQ(relative_path_text("A/B/Ebook/x.epub", "A/B"), "Ebook/x.epub");
  EXPECT_EQ(relative_path_text("A/B/Audiobook/", "A/B"), "Audiobook/");
  EXPECT_EQ(relative_path_text("C/x.epub", "A/B"), "C/x.epub");
  EXPECT_EQ(relative_path_text("/lib/A/x", "/lib"), "A/x");
}

TEST_F(MergePlanning, MergingPassesOverAnEditionFolderDeletedByHand) {
  add_edition(edition_1, "Ebook/A.epub", book_2);
  now += 1000;
  add_edition(edition_2, "Print/B.epub", book_2);
  testing::write_file(root + "/Other/Book/Print/B.epub", "b");
  // Ebook/ of the merged book was deleted by hand: its move is recorded and
  // its rename passed over.
  auto merged = merge_books(model, book_2, book_1);
  ASSERT_TRUE(merged) << format::display_format_error(merged.error());
  EXPECT_EQ(merged->moves.size(), 2u);
  EXPECT_EQ(testing::read_file(folder + "/Print/B.epub"), "b");
  EXPECT_EQ(model.state.merge_redirects.at(book_2), book_1);
}

TEST_F(MergePlanning, AMoveOntoANameTakenMeanwhileIsSkippedAndReported) {
  InterferingFs *fs = interfering_fs();
  if (fs == nullptr) GTEST_SKIP() << "another test's file operations are installed in this process";
  add_edition(edition_2, "Ebook/B.epub", book_2);
  testing::write_file(root + "/Other/Book/Ebook/B.epub", "b");
  fs->clash = folder + "/Ebook";
  auto merged = merge_books(model, book_2, book_1);
  fs->clash.clear();
  ASSERT_TRUE(merged) << format::display_format_error(merged.error());
  // Both stay: the folder that took the name, and the edition where it was.
  EXPECT_TRUE(std::filesystem::is_directory(folder + "/Ebook"));
  EXPECT_EQ(testing::read_file(root + "/Other/Book/Ebook/B.epub"), "b");
  EXPECT_FALSE(std::filesystem::exists(folder + "/Ebook/B.epub"));
  // Reported, naming both folders, after the refresh that follows.
  bool reported = false;
  for (const LibraryIssue &issue : model.issues)
    if (issue.kind == LibraryIssueKind::Unreadable && issue.path == "Other/Book/Ebook" && !issue.details.empty() &&
        issue.details[0].find(folder + "/Ebook") != std::string::npos)
      reported = true;
  EXPECT_TRUE(reported);
}


// A merge on disk, refreshed after it by the two books' folders alone or,
// its library's last walk set aside, by a Changed refresh of every folder.
class MergeRefresh : public testing::LibraryOnDisk {
 protected:
  const EditionId edition_3 = id<EditionId>("01j00000000000000000000e03");

  // Books 1 and 2 (to merge, both with "Ebook/Title.epub") and 3 beside
  // them, a stray EPUB and a folder with a Book.md but no logs, made anew
  // in the first library and copied to the second.
  void make_libraries() {
    root = first;
    for (const std::string &at : {first, second}) std::filesystem::remove_all(at);
    file(".quelp/quelp.json", "{\"version\": 1}\n");
    ebook_folder("Author/Kept", book_1, edition_1, "Kept");
    ebook_folder("Author/Merged", book_2, edition_2, "Merged", "other-dev");
    ebook_folder("Other/Third", book_3, edition_3, "Third");
    file("Loose.epub", "x");
    file("Stray/Book.md", "# Stray\n");
    std::filesystem::copy(first, second, std::filesystem::copy_options::recursive);
  }

  LibraryModel opened(const std::string &at) {
    root = at;
    LibraryModel library = model();
    EXPECT_TRUE(refresh_library(library, RefreshScope::Everything));
    return library;
  }

  // The library as a command that may change it opens it: this device's
  // lock held for the change, and what changes cut short left finished.
  LibraryModel opened_for_change(const std::string &at) {
    root = at;
    LibraryOpenOptions options{this_device, dir / "launch.json"};
    options.lock = std::make_shared<LibraryLock>(LibraryLock::open_for_user(at, this_device.view()).value());
    std::optional<LibraryLock::Hold> hold(std::move(*options.lock->hold_for_change(0).value()));
    options.change_hold = &hold;
    return std::move(load_library(at, options).value());
  }

  // Every file below `at` (relative path to bytes).
  static std::map<std::string, std::string> files_below(const std::string &at) {
    std::map<std::string, std::string> files;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(at))
      if (entry.is_regular_file())
        files.emplace(std::filesystem::relative(entry.path(), at).string(), testing::read_file(entry.path().string()));
    return files;
  }

  // The two libraries hold the same: books, records (listings by their
  // names and sizes: the copies' files differ in number and time), index,
  // issues, and every file; and, after refreshes that read the same, the
  // books they changed.
  static void expect_same(const LibraryModel &a, const LibraryModel &b, bool same_reads = true) {
    EXPECT_EQ(a.books, b.books);
    EXPECT_EQ(a.state, b.state);
    EXPECT_EQ(a.index, b.index);
    EXPECT_EQ(a.issues, b.issues);
    EXPECT_EQ(a.book_issues, b.book_issues);
    EXPECT_EQ(a.missing, b.missing);
    if (same_reads) {
      EXPECT_EQ(a.changed_books, b.changed_books);
    }
    EXPECT_EQ(a.held_back, b.held_back);
    EXPECT_EQ(a.books_found_in_several_folders, b.books_found_in_several_folders);
    auto records = [](const LibraryModel &library) {
      std::map<std::string, std::string> out;
      for (const auto &[folder, record] : library.folder_records) {
        std::string text = record.book ? format::display_id(*record.book) : "-";
        for (const BookId &further : record.further_books.get()) text += " " + format::display_id(further);
        text += record.complete ? " complete" : " incomplete";
        if (record.entries)
          for (const Entry &entry : *record.entries) text += " " + entry.name + ":" + std::to_string(entry.size);
        out.emplace(folder.text(), std::move(text));
      }
      return out;
    };
    EXPECT_EQ(records(a), records(b));
    EXPECT_EQ(files_below(a.root), files_below(b.root));
  }

  const std::string first = root;
  const std::string second = dir / "second";
};

TEST_F(MergeRefresh, TheTwoFoldersRefreshedGiveWhatEveryFolderRefreshedGives) {
  make_libraries();
  LibraryModel narrow = opened(first);
  LibraryModel whole = opened(second);
  ASSERT_EQ(narrow.issues.size(), 2u) << "the stray EPUB and the folder without logs";
  whole.kept_walk.reset();

  ASSERT_TRUE(merge_books(narrow, book_2, book_1));
  ASSERT_TRUE(merge_books(whole, book_2, book_1));
  EXPECT_EQ(narrow.books.at(book_1).editions.at(edition_2).file, "Ebook (2)/Title.epub");
  EXPECT_FALSE(narrow.books.contains(book_2));
  expect_same(narrow, whole);
}

// The merge leaves the index to the library's letting go, which writes it
// whole as the merge left it.
TEST_F(MergeRefresh, TheIndexIsWrittenWhenTheLibraryIsLetGo) {
  make_libraries();
  LibraryModel library = opened(first);
  const std::string path = index_file_path(first);
  const std::string before = testing::read_file(path);
  ASSERT_TRUE(merge_books(library, book_2, book_1));
  EXPECT_EQ(testing::read_file(path), before);
  const Index index = library.index;
  ASSERT_EQ(index.books.at(book_1).editions.at(edition_2).file, "Ebook (2)/Title.epub");
  drop_library_saving_caches(std::move(library));
  auto written = read_index_file(path);
  ASSERT_TRUE(written && *written);
  EXPECT_EQ(**written, index);
}

TEST_F(MergeRefresh, AThirdBookChangedMeanwhileIsTakenInByTheNextRefresh) {
  // Another device rates book 3 after the library was opened. The merge
  // reads only its two books' folders, so the rating waits for the next
  // refresh that lists book 3's folder, unless this device recorded an
  // event since the library was refreshed: then nothing the last walk
  // found is relied on, and the merge's refresh reads every folder.
  struct Case {
    const char *name;
    bool recorded_since;
    bool rated_after_merge;
  };
  const Case cases[] = {
      {"nothing recorded since the refresh", false, false},
      {"an event recorded since", true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    make_libraries();
    LibraryModel narrow = opened(first);
    LibraryModel whole = opened(second);
    whole.kept_walk.reset();
    root = first;
    log("Other/Third", "phone-dev", {format::make_event<format::EventKind::RatingUpdated>(format::RatingUpdated{4})});
    const std::string rated = "/Other/Third/.quelp/phone-dev.jsonl";
    std::filesystem::copy_file(first + rated, second + rated);
    for (LibraryModel *library : {&narrow, &whole}) {
      if (c.recorded_since) {
        ASSERT_TRUE(record_book_event(*library, book_1,
                                      format::make_event<format::EventKind::RatingUpdated>(format::RatingUpdated{5})));
      }
      ASSERT_TRUE(merge_books(*library, book_2, book_1));
    }
    EXPECT_EQ(narrow.books.at(book_3).rating.has_value(), c.rated_after_merge);
    EXPECT_TRUE(whole.books.at(book_3).rating.has_value());
    // Nothing is lost: the next refresh gives both libraries the same.
    ASSERT_TRUE(refresh_library(narrow, RefreshScope::Changed));
    ASSERT_TRUE(refresh_library(whole, RefreshScope::Changed));
    EXPECT_TRUE(narrow.books.at(book_3).rating.has_value());
    expect_same(narrow, whole, c.recorded_since);
  }
}

TEST_F(MergeRefresh, ABookLyingInTwoFoldersThatSettlingLeavesAsTheyAreKeepsTheWalk) {
  // Book 3 has a second folder from another device that settling keeps as
  // one of its folders and writes nothing to, so the open's walk stands and
  // the merge of books 2 into 1 reads their folders alone.
  struct Case {
    const char *name;
    const char *folder;
    bool own_edition;  // else a file its logs don't name
  };
  const Case cases[] = {
      {"after the book's folder, holding an edition of its own", "Other/Third 2", true},
      {"before the book's folder, which stays the main one", "Other/A Third", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    make_libraries();
    root = first;
    if (c.own_edition) {
      ebook_folder(c.folder, book_3, id<EditionId>("01j00000000000000000000e04"), "Third", "phone-dev");
    } else {
      log(c.folder, "phone-dev", {testing::log_started(book_3)});
      file(std::string(c.folder) + "/Ebook/Other.epub", "x");
    }
    std::filesystem::copy(path(c.folder), second + "/" + c.folder, std::filesystem::copy_options::recursive);
    LibraryModel narrow = opened(first);
    LibraryModel whole = opened(second);
    ASSERT_TRUE(narrow.books_found_in_several_folders.contains(book_3));
    EXPECT_EQ(narrow.books.at(book_3).folder, "Other/Third");
    EXPECT_TRUE(narrow.kept_walk.has_value());
    whole.kept_walk.reset();

    ASSERT_TRUE(merge_books(narrow, book_2, book_1));
    ASSERT_TRUE(merge_books(whole, book_2, book_1));
    expect_same(narrow, whole);
  }
}

TEST_F(MergeRefresh, AnOpenThatEmptiesAFolderIntoTheBooksMainFolderKeepsNoWalk) {
  // A second folder holding only another device's log of book 3 is emptied
  // into book 3's folder and removed: the walk no longer stands for the
  // library, and a merge after it refreshes every folder.
  make_libraries();
  root = first;
  log("Other/Third copy", "phone-dev", {testing::log_started(book_3)});
  LibraryModel library = opened(first);
  EXPECT_FALSE(std::filesystem::exists(first + "/Other/Third copy"));
  EXPECT_FALSE(library.kept_walk.has_value());
}

// A merge killed after any of its writes, the library then opened again
// for a change and the merge run again (which finds the books merged once
// the redirect is recorded): the kept book ends in its own folder alone,
// with every edition and the merged book's rating, the merged book's
// folder is gone and the merge's note with it, whichever of the two
// folders the walk comes to first, whichever device's log the merged
// book's folder began with, and whatever names the moves recorded before
// the kill took.
TEST_F(MergeRefresh, AMergeKilledAfterAnyWriteIsFinishedWhenItRunsAgain) {
  InterferingFs *fs = interfering_fs();
  if (fs == nullptr) GTEST_SKIP() << "another test's file operations are installed in this process";
  struct Case {
    const char *name;
    std::string merged_folder;
    const char *merged_by;  // the device that imported the merged book
    bool rated;             // the merged book is rated, so has a Book.md
    // The merged book's second edition's folder, holding "Other.epub", and
    // the folder it ends in; none without a second edition.
    const char *second_folder;
    const char *second_moved_to;
  };
  const Case cases[] = {
      {"the merged book's folder after the kept one's", "Author/Merged", "this-dev", true, nullptr, nullptr},
      {"the merged book's folder before the kept one's", "Author/A Merged", "this-dev", true, nullptr, nullptr},
      {"the merged book another device's, without a Book.md", "Author/Merged", "other-dev", false, nullptr, nullptr},
      {"the merged book with two editions", "Author/Merged", "this-dev", false, "Ebook (fr)", "Ebook (fr)"},
      {"the second edition's folder the name the first one's move takes", "Author/Merged", "this-dev", false,
       "Ebook (2)", "Ebook (2) (2)"},
  };
  const EditionId edition_4 = id<EditionId>("01j00000000000000000000e04");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string &merged_folder = c.merged_folder;
    // The two books, opened.
    auto made = [&] {
      root = first;
      std::filesystem::remove_all(first);
      file(".quelp/quelp.json", "{\"version\": 1}\n");
      ebook_folder("Author/Kept", book_1, edition_1, "Kept");
      ebook_folder(merged_folder, book_2, edition_2, "Merged", c.merged_by);
      if (c.second_folder) {
        const std::string bytes = testing::small_epub("Other");
        const std::string at = std::string(c.second_folder) + "/Other.epub";
        file(merged_folder + "/" + at, bytes);
        log(merged_folder, c.merged_by, {testing::edition_added(edition_4, at, sha256_hex(bytes))});
      }
      LibraryModel library = opened(first);
      if (c.rated) {
        EXPECT_TRUE(record_book_event(library, book_2,
                                      format::make_event<format::EventKind::RatingUpdated>(format::RatingUpdated{4})));
        refresh_book_file(library, book_2);
        EXPECT_TRUE(std::filesystem::exists(path(merged_folder + "/Book.md")));
      }
      return library;
    };
    std::size_t writes = 0;
    {
      LibraryModel library = made();
      fs->done = 0;
      ASSERT_TRUE(merge_books(library, book_2, book_1));
      writes = fs->done;
    }
    ASSERT_GT(writes, 3u);
    for (std::size_t kept = 0; kept <= writes; ++kept) {
      SCOPED_TRACE("killed after " + std::to_string(kept) + " of " + std::to_string(writes) + " writes");
      {
        LibraryModel library = made();
        fs->done = 0;
        fs->left = kept;
        (void)merge_books(library, book_2, book_1);
        fs->left.reset();
      }
      {
        LibraryModel again = opened_for_change(first);
        if (resolve_book_id(again.state, book_2) != book_1) {
          auto merged = merge_books(again, book_2, book_1);
          ASSERT_TRUE(merged) << format::display_format_error(merged.error());
        }
        drop_library_saving_caches(std::move(again));
      }
      LibraryModel after = opened(first);
      EXPECT_FALSE(after.books.contains(book_2));
      ASSERT_TRUE(after.books.contains(book_1));
      const Book &book = after.books.at(book_1);
      EXPECT_EQ(book.folder, "Author/Kept");
      EXPECT_TRUE(book.other_folders.empty());
      ASSERT_TRUE(book.editions.contains(edition_1) && book.editions.contains(edition_2));
      EXPECT_EQ(book.editions.at(edition_1).file, "Ebook/Title.epub");
      EXPECT_EQ(book.editions.at(edition_2).file, "Ebook (2)/Title.epub");
      EXPECT_TRUE(std::filesystem::exists(path("Author/Kept/Ebook (2)/Title.epub")));
      if (c.second_moved_to) {
        const std::string at = std::string(c.second_moved_to) + "/Other.epub";
        ASSERT_TRUE(book.editions.contains(edition_4));
        EXPECT_EQ(book.editions.at(edition_4).file, at);
        EXPECT_TRUE(std::filesystem::exists(path("Author/Kept/" + at)));
      }
      EXPECT_EQ(book.rating, c.rated ? std::optional<format::Rating>(4) : std::nullopt);
      // Cut short between taking out its `.quelp` and the folder itself,
      // the merged book's folder may stay, empty.
      EXPECT_TRUE(!std::filesystem::exists(path(merged_folder)) || files_below(path(merged_folder)).empty());
      EXPECT_TRUE(after.books_found_in_several_folders.empty());
      EXPECT_TRUE(after.issues.empty()) << after.issues.size() << " issues, the first of kind "
                                        << static_cast<int>(after.issues.front().kind) << " at "
                                        << after.issues.front().path;
      EXPECT_FALSE(noted_merge(after));
    }
  }
}

// The library's log records a merge of this device's, and the merged book's
// folder still holds its edition with no move recorded, where the kept book
// holds an edition folder of that name. Only a merge this device's command
// noted and did not see through has its moves recorded by the next change's
// open; one without the note (a merge this device's open took in from
// another device's folders, whose editions there may have been removed or
// moved on that device since) leaves the folder as it is.
TEST_F(MergeRefresh, OnlyAMergeNotedByThisDevicesCommandHasItsMovesRecordedByTheOpen) {
  for (const bool noted : {true, false}) {
    SCOPED_TRACE(noted ? "noted" : "not noted");
    root = first;
    std::filesystem::remove_all(first);
    file(".quelp/quelp.json", "{\"version\": 1}\n");
    ebook_folder("Author/Kept", book_1, edition_1, "Kept");
    ebook_folder("Author/Merged", book_2, edition_2, "Merged", "other-dev");
    log("", "this-dev", {testing::book_merged(book_2, book_1)});
    if (noted) {
      LibraryModel library = model();
      ASSERT_TRUE(note_merge_begun(library, book_2, book_1));
    }
    drop_library_saving_caches(opened_for_change(first));

    LibraryModel after = opened(first);
    ASSERT_TRUE(after.books.contains(book_1));
    const Book &book = after.books.at(book_1);
    ASSERT_TRUE(book.editions.contains(edition_2));
    EXPECT_FALSE(noted_merge(after));
    if (noted) {
      EXPECT_EQ(book.editions.at(edition_2).file, "Ebook (2)/Title.epub");
      EXPECT_TRUE(std::filesystem::exists(path("Author/Kept/Ebook (2)/Title.epub")));
      EXPECT_TRUE(book.other_folders.empty());
    } else {
      EXPECT_EQ(book.editions.at(edition_2).file, "Ebook/Title.epub");
      EXPECT_TRUE(std::filesystem::exists(path("Author/Merged/Ebook/Title.epub")));
      EXPECT_FALSE(std::filesystem::exists(path("Author/Merged/.quelp/this-dev.jsonl")));
      EXPECT_TRUE(after.books_found_in_several_folders.contains(book_1));
    }
  }
}

}  // namespace
}  // namespace quelp::core
