#include "core/library/open/multi_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/library/model/apply.h"
#include "core/library/read/folder_logs.h"
#include "core/library/open/refresh_test_support.h"
#include "format/event_log.h"

namespace quelp::core {
namespace {

using format::EventKind;
using testing::book_1;
using testing::book_2;
using testing::edition_1;
using testing::edition_2;
using testing::exists;
namespace fs = std::filesystem;

class MultiFolder : public testing::LibraryOnDisk {
 protected:
  LibraryModel library = model();

  // The book that the folder's logs fold into, for that folder.
  Book candidate(std::string_view folder) {
    std::vector<LibraryIssue> ignored;
    std::vector<EventLine> events = read_folder_logs(library, path(folder), ignored);
    format::order_and_remove_repeats(events);
    Book book = empty_book(std::string(folder));
    for (const EventLine &event : events) apply_book_event(book, event);
    return book;
  }
  std::vector<std::string> folders_of(const std::vector<Book> &books) {
    std::vector<std::string> folders;
    for (const Book &book : books) folders.push_back(book.folder);
    return folders;
  }
  std::vector<LibraryIssue> issues_of(LibraryIssueKind kind) {
    std::vector<LibraryIssue> found;
    for (const LibraryIssue &issue : library.issues)
      if (issue.kind == kind) found.push_back(issue);
    return found;
  }
  std::vector<EventLine> own_library_log() {
    auto contents = format::read_event_log_file(root + "/.quelp/this-dev.jsonl");
    return contents ? contents->events : std::vector<EventLine>{};
  }
};

TEST_F(MultiFolder, FoldersHoldingEditionsComeFirst) {
  log("X/A", "this-dev", {testing::book_imported(book_1)});
  ebook_folder("X/B", book_1, edition_1);
  ebook_folder("X/C", book_1, edition_2);
  std::vector<Book> candidates = {candidate("X/A"), candidate("X/B"), candidate("X/C")};
  order_candidates(candidates, root);
  EXPECT_EQ(folders_of(candidates), (std::vector<std::string>{"X/B", "X/C", "X/A"}));
  EXPECT_EQ(folders_holding_editions(candidates, root), (std::vector<std::string>{"X/B", "X/C"}));
}

TEST_F(MultiFolder, FoldersLeftByThisDevicesMerges) {
  const BookId x = testing::id<BookId>("01j00000000000000000000b0x");
  const BookId y = testing::id<BookId>("01j00000000000000000000b0y");
  Book reference = empty_book("A/Book");
  reference.own_ids = {book_1};
  Book same = empty_book("A/Book/");  // the reference's folder, spelled with a slash
  same.own_ids = {x};
  Book left = empty_book("A/Other");
  left.own_ids = {x};
  const std::vector<Book> candidates = {same, left};

  LibraryState state;
  state.merge_redirects = {{x, y}, {y, book_1}};
  state.merged_by = {{x, this_device}, {y, this_device}};
  EXPECT_EQ(folders_left_by_merges(candidates, reference, book_1, this_device, state), std::vector<std::size_t>{1});

  // The book's own folder holding the merged book's lines too (renamed since).
  Book own = empty_book("A/Renamed");
  own.own_ids = {book_1, x};
  EXPECT_TRUE(folders_left_by_merges({own}, reference, book_1, this_device, state).empty());

  state.merged_by[x] = testing::device("other-dev");
  EXPECT_TRUE(folders_left_by_merges(candidates, reference, book_1, this_device, state).empty());

  state.merged_by[x] = this_device;
  state.merge_redirects = {{x, y}, {y, x}};
  EXPECT_TRUE(folders_left_by_merges(candidates, reference, book_1, this_device, state).empty());
}

TEST_F(MultiFolder, RebuildingFromTwoFoldersEqualsOneFolderWithBothLogs) {
  ebook_folder("A/One", book_1, edition_1);
  log("A/Two", "other-dev", {testing::edition_added(edition_2, "Ebook/Two.epub", testing::hash_a)});
  fs::create_directories(path("A/Both/.quelp"));
  fs::copy_file(path("A/One/.quelp/this-dev.jsonl"), path("A/Both/.quelp/this-dev.jsonl"));
  fs::copy_file(path("A/Two/.quelp/other-dev.jsonl"), path("A/Both/.quelp/other-dev.jsonl"));
  Book book = empty_book("A/One");
  book.other_folders = {"A/Two"};
  rebuild_from_folders(library, book, {path("A/Two")});
  Book expected = candidate("A/Both");
  expected.folder = "A/One";
  expected.other_folders = {"A/Two"};
  EXPECT_EQ(book, expected);
  EXPECT_EQ(book.editions.size(), 2u);
}

TEST_F(MultiFolder, OneCandidateIsTheBook) {
  ebook_folder("A/One", book_1, edition_1);
  std::optional<Book> book = resolve_book_folders(library, book_1, {candidate("A/One")});
  ASSERT_TRUE(book);
  EXPECT_EQ(book->folder, "A/One");
  EXPECT_TRUE(book->other_folders.empty());
  EXPECT_TRUE(library.issues.empty());
}

TEST_F(MultiFolder, TwoFoldersWithEditionsAreReportedAndKept) {
  log("A/Empty", "this-dev", {testing::book_imported(book_1)});
  ebook_folder("A/One", book_1, edition_1);
  ebook_folder("A/Two", book_1, edition_2, "Title", "other-dev");
  std::optional<Book> book =
      resolve_book_folders(library, book_1, {candidate("A/Empty"), candidate("A/One"), candidate("A/Two")});
  ASSERT_TRUE(book);
  EXPECT_EQ(book->folder, "A/One");
  EXPECT_EQ(book->other_folders, std::vector<std::string>{"A/Two"});
  EXPECT_EQ(book->editions.size(), 2u) << "rebuilt from both folders";
  std::vector<LibraryIssue> duplicates = issues_of(LibraryIssueKind::DuplicateFolder);
  ASSERT_EQ(duplicates.size(), 1u);
  EXPECT_EQ(duplicates[0].book, book_1);
  EXPECT_EQ(duplicates[0].details, (std::vector<std::string>{"A/One", "A/Two", "A/Empty"}));
  EXPECT_TRUE(exists(path("A/Two/Ebook/Title.epub")));
  EXPECT_FALSE(exists(path("A/Empty"))) << "the folder without editions is emptied and retired";
}

TEST_F(MultiFolder, LogsOnlyFolderIsEmptiedIntoTheMainFolder) {
  ebook_folder("A/One", book_1, edition_1);
  log("B/Stray", "this-dev", {testing::book_imported(book_1)});
  log("B/Stray", "other-dev", {testing::edition_added(edition_2, "Ebook/Two.epub", testing::hash_a)});
  file("A/One/.quelp/covers/c.jpg", "main");
  file("B/Stray/.quelp/covers/c.jpg", "stray");
  file("B/Stray/.quelp/covers/d.jpg", "only here");
  std::optional<Book> book = resolve_book_folders(library, book_1, {candidate("A/One"), candidate("B/Stray")});
  ASSERT_TRUE(book);
  EXPECT_TRUE(book->other_folders.empty());
  EXPECT_TRUE(exists(path("A/One/.quelp/this-dev.2.jsonl")));
  EXPECT_TRUE(exists(path("A/One/.quelp/other-dev.jsonl")));
  EXPECT_EQ(testing::read_file(path("A/One/.quelp/covers/c.jpg")), "main");
  EXPECT_EQ(testing::read_file(path("A/One/.quelp/covers/d.jpg")), "only here");
  EXPECT_FALSE(exists(path("B"))) << "the emptied folder and its empty parent go";
  EXPECT_TRUE(book->editions.contains(edition_2)) << "rebuilt from the main folder's logs";
  EXPECT_TRUE(library.issues.empty());
}

// The view files of a folder being retired go with its logs: into place
// where the main folder has none, else beside the main one as a conflict
// copy; nothing is left for the next reading to take as deleted.
TEST_F(MultiFolder, ViewFilesOfARetiredFolderComeIntoTheMainFolder) {
  ebook_folder("A/One", book_1, edition_1);
  file("A/One/Book.md", "main's own");
  log("B/Old", "other-dev", {testing::book_imported(book_1)});
  log("B/Old", "other-dev", {testing::edition_added(edition_1, "Ebook/Old name.epub", testing::hash_a)});
  file("B/Old/Book.md", "written in the old folder");
  file("B/Old/Ebook/Edition.md", "highlights made in the old folder");
  std::optional<Book> book = resolve_book_folders(library, book_1, {candidate("A/One"), candidate("B/Old")});
  ASSERT_TRUE(book);
  EXPECT_FALSE(exists(path("B"))) << "the folder is retired once its files are out";
  EXPECT_EQ(testing::read_file(path("A/One/Book.md")), "main's own");
  EXPECT_EQ(testing::read_file(path("A/One/Ebook/Edition.md")), "highlights made in the old folder");
  std::vector<std::string> copies;
  for (const auto &entry : fs::directory_iterator(path("A/One")))
    if (entry.path().filename().string().starts_with("Book.sync-conflict-")) copies.push_back(entry.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(testing::read_file(copies[0]), "written in the old folder");
  EXPECT_TRUE(copies[0].ends_with("-this-dev.md")) << copies[0];
  EXPECT_TRUE(library.issues.empty());
}

// A retired folder whose logs no longer name the edition (its log of the
// edition was taken out first) still gives up the edition's Edition.md.
TEST_F(MultiFolder, AnEditionMdIsCarriedWhenTheRetiredFolderNoLongerNamesItsEdition) {
  ebook_folder("A/One", book_1, edition_1);
  log("B/Old", "other-dev", {testing::log_started(book_1)});
  file("B/Old/Ebook/Edition.md", "a highlight");
  std::optional<Book> book = resolve_book_folders(library, book_1, {candidate("A/One"), candidate("B/Old")});
  ASSERT_TRUE(book);
  EXPECT_EQ(testing::read_file(path("A/One/Ebook/Edition.md")), "a highlight");
  EXPECT_FALSE(exists(path("B")));
}

// Two devices each rewrote and renamed the book: the folder holding the
// earlier rewrite is a stale copy, whose file is kept beside the current one
// as a conflict copy; the book keeps one folder. A file the library never
// wrote is no stale copy: both folders stay, reported.
TEST_F(MultiFolder, AFolderHoldingAnEarlierRewriteIsAStaleCopy) {
  for (const bool written_by_library : {true, false}) {
    SCOPED_TRACE(written_by_library);
    library.issues.clear();
    const std::string base = written_by_library ? "S" : "T";
    const std::string first = base + "/Title A", second = base + "/Title B";
    const std::string original = sha256_hex("original");
    file(first + "/Ebook/Title A.epub", "rewrite a");
    file(second + "/Ebook/Title B.epub", "rewrite b");
    const std::string a_hash = written_by_library ? sha256_hex("rewrite a") : sha256_hex("another");
    auto applied = [&](const std::string &hash) {
      return format::make_event<EventKind::MetadataApplied>(format::MetadataApplied{edition_1, original, hash, {}, {}});
    };
    auto renamed = [](std::string file) {
      format::EditionUpdated updated;
      updated.id = edition_1;
      updated.file = std::move(file);
      return format::make_event<EventKind::EditionUpdated>(std::move(updated));
    };
    for (const std::string &folder : {first, second})
      log(folder, "this-dev", {testing::book_imported(book_1), testing::edition_added(edition_1, "Ebook/Old.epub", original)});
    log(first, "this-dev", {applied(a_hash), renamed("Ebook/Title A.epub")});
    log(second, "other-dev", {applied(sha256_hex("rewrite b")), renamed("Ebook/Title B.epub")});
    std::optional<Book> book = resolve_book_folders(library, book_1, {candidate(first), candidate(second)});
    ASSERT_TRUE(book);
    if (written_by_library) {
      EXPECT_EQ(book->folder, second);
      EXPECT_TRUE(book->other_folders.empty());
      EXPECT_FALSE(exists(path(first)));
      std::vector<std::string> copies;
      for (const auto &entry : fs::directory_iterator(path(second + "/Ebook")))
        if (entry.path().filename().string().starts_with("Title B.sync-conflict-")) copies.push_back(entry.path());
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_EQ(testing::read_file(copies[0]), "rewrite a");
      EXPECT_TRUE(issues_of(LibraryIssueKind::DuplicateFolder).empty());
    } else {
      EXPECT_EQ(book->other_folders.size(), 1u);
      EXPECT_TRUE(exists(path(first + "/Ebook/Title A.epub")));
      EXPECT_EQ(issues_of(LibraryIssueKind::DuplicateFolder).size(), 1u);
    }
  }
}

TEST_F(MultiFolder, DeletedBookComesBackWithItsFiles) {
  ebook_folder("A/One", book_1, edition_1);
  library.state.deleted_books.insert(book_1);
  ASSERT_TRUE(resolve_book_folders(library, book_1, {candidate("A/One")}));
  EXPECT_FALSE(library.state.deleted_books.contains(book_1));
  std::vector<EventLine> lines = own_library_log();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(format::event_kind(lines[1].event), EventKind::BookRestored);
}

TEST_F(MultiFolder, DeletedBookWithOnlyLogsStaysDeletedAndItsFoldersGo) {
  log("A/One", "this-dev", {testing::book_imported(book_1)});
  log("A/Two", "this-dev", {testing::book_imported(book_1)});
  library.state.deleted_books.insert(book_1);
  EXPECT_FALSE(resolve_book_folders(library, book_1, {candidate("A/One"), candidate("A/Two")}));
  EXPECT_FALSE(exists(path("A")));
  EXPECT_TRUE(own_library_log().empty());
}

TEST_F(MultiFolder, ReadOnlyLibraryMovesNothing) {
  ebook_folder("A/One", book_1, edition_1);
  log("A/Stray", "this-dev", {testing::book_imported(book_1)});
  library.writable = false;
  library.state.deleted_books.insert(book_1);
  std::optional<Book> book = resolve_book_folders(library, book_1, {candidate("A/One"), candidate("A/Stray")});
  ASSERT_TRUE(book);
  EXPECT_TRUE(exists(path("A/Stray/.quelp/this-dev.jsonl")));
  EXPECT_TRUE(own_library_log().empty());
}

class MergeLeftovers : public MultiFolder {
 protected:
  // This device merged book_2 (in B/Two, with an EPUB edition) into book_1
  // (in A/One); the edition now belongs to book_1 but its file is still in
  // book_2's folder.
  void SetUp() override {
    MultiFolder::SetUp();
    log("A/One", "this-dev", {testing::log_started(book_1), testing::book_imported(book_1)});
    file("B/Two/Ebook/Two.epub", "two");
    log("B/Two", "this-dev",
        {testing::log_started(book_2), testing::book_imported(book_2),
         testing::edition_added(edition_2, "Ebook/Two.epub", sha256_hex("two")),
         format::make_event<EventKind::EditionMoved>(format::EditionMoved{edition_2, book_1})});
    library.state.merge_redirects[book_2] = book_1;
    library.state.merged_by[book_2] = this_device;
  }
};

TEST_F(MergeLeftovers, EditionSubfolderMovesIntoTheKeptBook) {
  std::optional<Book> book = resolve_book_folders(library, book_1, {candidate("A/One"), candidate("B/Two")});
  ASSERT_TRUE(book);
  EXPECT_TRUE(exists(path("A/One/Ebook/Two.epub")));
  EXPECT_FALSE(exists(path("B/Two")));
  EXPECT_TRUE(book->editions.contains(edition_2));
  EXPECT_TRUE(library.issues.empty());
}

TEST_F(MergeLeftovers, NothingMovesOverAnExistingSubfolder) {
  file("A/One/Ebook/Mine.epub", "mine");
  resolve_book_folders(library, book_1, {candidate("A/One"), candidate("B/Two")});
  EXPECT_FALSE(exists(path("A/One/Ebook/Two.epub")));
  EXPECT_TRUE(exists(path("B/Two/Ebook/Two.epub")));
}

}  // namespace
}  // namespace quelp::core
