#include "core/library/index/refresh_index.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/library/disk/index_file.h"
#include "core/library/index/index_write.h"
#include "core/library/model/metadata_merge.h"
#include "core/library/open/refresh_test_support.h"

namespace quelp::core {
namespace {

using testing::book_1;
using testing::book_2;
using testing::edition_1;
using testing::edition_2;
using testing::exists;
using testing::read_file;
namespace fs = std::filesystem;

class IndexUpkeep : public testing::LibraryOnDisk {
 protected:
  LibraryModel library = model();
  std::string index_path() const { return root + "/.quelp/cache/library.json"; }

  void SetUp() override {
    LibraryOnDisk::SetUp();
    ebook_folder("A/One", book_1, edition_1, "One");
    library = model();
    load_book(library, "A/One");
  }
  // The first reading and indexing, as the first refresh after opening does.
  void first_refresh() {
    reread_index_file(library);
    update_index(library, {book_1}, true);
  }
  std::optional<Index> index_on_disk() { return parse_index_text(read_file(index_path())); }
};

TEST_F(IndexUpkeep, WithoutAFileTheIndexIsBuiltAndWritten) {
  IndexReread first = reread_index_file(library);
  EXPECT_TRUE(first.fresh);
  EXPECT_TRUE(library.index_rebuilt);
  EXPECT_EQ(library.index.version, 1u);
  EXPECT_TRUE(update_index(library, {book_1}, true));
  std::optional<Index> written = index_on_disk();
  ASSERT_TRUE(written);
  ASSERT_TRUE(written->books.contains(book_1));
  EXPECT_EQ(written->books.at(book_1).path, "A/One");
  EXPECT_EQ(written->books.at(book_1).editions.at(edition_1).metadata.title, "One");
  EXPECT_FALSE(library.index_dirty);
}

TEST_F(IndexUpkeep, AnUnchangedFileIsNotReadAgain) {
  first_refresh();
  // Same size and time, other bytes: only a read would notice.
  struct stat before;
  ASSERT_EQ(::stat(index_path().c_str(), &before), 0);
  std::string text = read_file(index_path());
  text.replace(text.find("\"One\""), 5, "\"Two\"");
  testing::write_file(index_path(), text);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, index_path().c_str(), times, 0), 0);

  IndexReread again = reread_index_file(library);
  EXPECT_FALSE(again.fresh);
  EXPECT_EQ(library.index.books.at(book_1).editions.at(edition_1).metadata.title, "One");
  EXPECT_FALSE(library.index_dirty);
}

TEST_F(IndexUpkeep, ADeletedFileIsWrittenAgain) {
  first_refresh();
  fs::remove(index_path());
  reread_index_file(library);
  EXPECT_TRUE(library.index_dirty);
  EXPECT_FALSE(library.index_stamp);
  update_index(library, {}, false);
  EXPECT_TRUE(exists(index_path()));
}

TEST_F(IndexUpkeep, AnUnparseableFileIsReplaced) {
  testing::write_file(index_path(), "{\"version\": 1, \"books\": ");
  EXPECT_TRUE(reread_index_file(library).fresh);
  update_index(library, {book_1}, true);
  std::optional<Index> written = index_on_disk();
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->books.contains(book_1));
}

TEST_F(IndexUpkeep, AFileThatCannotBeIndexedDoesNotHoldBackTheWrite) {
  log("A/One", "this-dev", {testing::edition_added(edition_2, "Ebook/Broken.epub", sha256_hex("broken"))});
  file("A/One/Ebook/Broken.epub", "broken");
  load_book(library, "A/One");
  reread_index_file(library);
  update_index(library, {book_1}, true);
  ASSERT_EQ(library.issues.size(), 1u);
  EXPECT_EQ(library.issues[0].kind, LibraryIssueKind::Unreadable);
  EXPECT_EQ(library.issues[0].path, "A/One/Ebook/Broken.epub");
  std::optional<Index> written = index_on_disk();
  ASSERT_TRUE(written) << "one file that cannot be read must not keep the index from being written";
  EXPECT_TRUE(written->books.at(book_1).editions.contains(edition_1));
  EXPECT_FALSE(written->books.at(book_1).editions.contains(edition_2));
}

TEST_F(IndexUpkeep, ConflictCopiesAreMergedAndUnreadableOnesStay) {
  first_refresh();
  Index other = *index_on_disk();
  IndexedEdition extra = other.books.at(book_1).editions.at(edition_1);
  extra.hash = testing::hash_a;
  other.books.at(book_1).editions.emplace(edition_2, extra);
  const std::string cache = root + "/.quelp/cache/";
  testing::write_file(cache + "library.sync-conflict-2025-01-02-101010-ABCD123.json", index_file_text(other));
  testing::write_file(cache + "library (conflicted copy).json", "{ not an index");

  std::set<BookId> touched = merge_index_conflict_copies(library);
  EXPECT_EQ(touched, std::set<BookId>{book_1});
  EXPECT_TRUE(library.index.books.at(book_1).editions.contains(edition_2));
  EXPECT_FALSE(exists(cache + "library.sync-conflict-2025-01-02-101010-ABCD123.json"));
  EXPECT_TRUE(exists(cache + "library (conflicted copy).json"));
}

TEST_F(IndexUpkeep, CopiesWaitWhileTheIndexIsBuiltFromNothing) {
  const std::string copy = root + "/.quelp/cache/library.sync-conflict-2025-01-02-101010-ABCD123.json";
  testing::write_file(copy, "{\"version\": 1, \"books\": {}}\n");
  reread_index_file(library);
  EXPECT_TRUE(merge_index_conflict_copies(library).empty());
  EXPECT_TRUE(exists(copy));
}

TEST_F(IndexUpkeep, AHeldEntryWithTheRecordedHashIsNeitherHashedNorRead) {
  first_refresh();
  const IndexedBook before = library.index.books.at(book_1);
  file("A/One/Ebook/Title.epub", "changed on disk, not an EPUB");
  EXPECT_FALSE(update_index(library, {book_1}, false));
  EXPECT_EQ(library.index.books.at(book_1), before);
  EXPECT_TRUE(library.issues.empty());
}

// Two devices rewrote the edition's file, and a syncing service kept one
// version under its name: a version that this program wrote is taken as the
// edition's file, and what the edits still owe it is counted from there; a
// version no record names is left as the recorded one.
TEST_F(IndexUpkeep, AFileHoldingAnEarlierVersionIsThatVersion) {
  const std::string original = testing::small_epub("One"), early = testing::small_epub("Early"),
                    late = testing::small_epub("Late");
  auto rewrite = [&](std::string_view dev, const std::string &bytes) {
    format::MetadataChanges changes;
    changes.title = dev == "phone" ? "Early" : "Late";
    log("A/One", dev,
        {format::make_event<format::EventKind::MetadataUpdated>(format::MetadataUpdated{edition_1, changes}),
         format::make_event<format::EventKind::MetadataApplied>(format::MetadataApplied{
             edition_1, sha256_hex(original), sha256_hex(bytes), {{testing::device(dev), 1}}, {}})});
  };
  rewrite("phone", early);
  rewrite("tablet", late);
  struct Case {
    const char *name;
    std::string file;
    std::string taken;  // the edition's hash after the refresh
    std::optional<std::string> owed;  // the title the file owes
  };
  const Case cases[] = {
      {"the later rewrite", late, sha256_hex(late), std::nullopt},
      {"the earlier rewrite", early, sha256_hex(early), "Late"},
      {"the imported file", original, sha256_hex(original), "Late"},
      {"bytes no record names", testing::small_epub("Mine"), sha256_hex(late), std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    file("A/One/Ebook/Title.epub", c.file);
    fs::remove(index_path());
    library = model();
    load_book(library, "A/One");
    first_refresh();
    const Edition &edition = library.books.at(book_1).editions.at(edition_1);
    EXPECT_EQ(edition.hash, c.taken);
    EXPECT_EQ(library.index.books.at(book_1).editions.at(edition_1).hash, sha256_hex(c.file));
    const std::optional<PendingFileChanges> pending = pending_file_changes(edition);
    EXPECT_EQ(pending ? pending->changes.title : std::nullopt, c.owed);
  }
}

TEST_F(IndexUpkeep, EditionsWithoutAHashHaveNoEntry) {
  log("A/One", "this-dev",
      {format::make_event<format::EventKind::EditionAdded>(format::EditionAdded{edition_2, {}, {}, EditionKind::Print, {}})});
  load_book(library, "A/One");
  first_refresh();
  EXPECT_FALSE(library.index.books.at(book_1).editions.contains(edition_2));
}

TEST_F(IndexUpkeep, DeletedBooksLoseTheirEntriesMissingFoldersKeepThem) {
  first_refresh();
  library.books.erase(book_1);
  EXPECT_FALSE(update_index(library, {book_1}, false));
  EXPECT_TRUE(library.index.books.contains(book_1)) << "a book whose folder is missing keeps its entry";
  library.state.deleted_books.insert(book_1);
  EXPECT_TRUE(update_index(library, {book_1}, false));
  EXPECT_FALSE(library.index.books.contains(book_1));
}

TEST_F(IndexUpkeep, ParkedEntriesReturnOnlyForRestoredBooks) {
  library.deleted_book_index[book_1] = IndexedBook{"A/One", {}};
  library.deleted_book_index[book_2] = IndexedBook{"A/Two", {}};
  library.deleted_book_index[book_1].editions[edition_1].hash = testing::hash_a;
  library.deleted_book_index[book_2].editions[edition_2].hash = testing::hash_b;
  library.state.deleted_books.insert(book_2);
  EXPECT_EQ(unpark_index_books(library), std::set<BookId>{book_1});
  EXPECT_TRUE(library.index.books.contains(book_1));
  EXPECT_FALSE(library.index.books.contains(book_2));
  EXPECT_TRUE(library.deleted_book_index.empty());
}


TEST_F(IndexUpkeep, AnEntryIsLeftAloneOnlyWhenPlanningTheBookWouldGiveItBack) {
  first_refresh();
  Book &book = library.books.at(book_1);
  auto entry = [&]() -> const IndexedBook & { return library.index.books.at(book_1); };
  EXPECT_FALSE(update_index(library, {book_1}, true));
  // A held edition the book neither has nor removed is carried over as it is.
  library.index.books.at(book_1).editions[edition_2] = entry().editions.at(edition_1);
  EXPECT_FALSE(update_index(library, {book_1}, true));
  EXPECT_TRUE(entry().editions.contains(edition_2));
  // Once removed, it goes.
  book.removed_editions[edition_2] = Edition{};
  EXPECT_TRUE(update_index(library, {book_1}, true));
  EXPECT_FALSE(entry().editions.contains(edition_2));
  // Another file name, an edition without its hash, another folder.
  book.editions.at(edition_1).file = "Ebook/Renamed.epub";
  EXPECT_TRUE(update_index(library, {book_1}, true));
  EXPECT_EQ(entry().editions.at(edition_1).file, "Ebook/Renamed.epub");
  book.editions.at(edition_1).file = "Ebook/Title.epub";
  const std::optional<std::string> hash = book.editions.at(edition_1).hash;
  book.editions.at(edition_1).hash.reset();
  EXPECT_TRUE(update_index(library, {book_1}, true));
  EXPECT_FALSE(entry().editions.contains(edition_1));
  book.editions.at(edition_1).hash = hash;
  EXPECT_TRUE(update_index(library, {book_1}, true));
  EXPECT_EQ(entry().editions.at(edition_1).file, "Ebook/Title.epub");
  book.folder = "A/Moved";
  EXPECT_TRUE(update_index(library, {book_1}, true));
  EXPECT_EQ(entry().path, "A/Moved");
}

}  // namespace
}  // namespace quelp::core
