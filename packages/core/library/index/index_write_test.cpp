#include "core/library/index/index_write.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/library/index/cache_test_support.h"

namespace quelp::core {
namespace {

using namespace testing;

IndexedEdition entry(std::string file, std::string hash, std::string title) {
  IndexedEdition e;
  e.file = std::move(file);
  e.hash = std::move(hash);
  e.metadata.title = std::move(title);
  e.epub = "3.0";
  return e;
}

// A writable library whose index holds book 1 with edition 1, dirty, read.
struct IndexLibrary : TestLibrary {
  std::string index_path = path(".quelp/cache/library.json");
  IndexLibrary() {
    add_book(book_1, "A/B", edition_1, "Ebook/T.epub", hash_a);
    model.index.version = 1;
    model.index.books[book_1] = IndexedBook{"A/B", {{edition_1, entry("Ebook/T.epub", hash_a, "Mine")}}};
    model.index_dirty = true;
  }
  std::optional<Index> on_disk() const { return parse_index_text(read_file(index_path)); }
  // The file as another process writes it.
  void write_other(const Index &index) const { write_file(index_path, index_file_text(index)); }
};

TEST(WriteLibraryIndex, MergesAnIndexAnotherProcessRewroteSoNothingIsLost) {
  IndexLibrary lib;
  write_library_index(lib.model);
  ASSERT_EQ(lib.on_disk(), lib.model.index);
  EXPECT_FALSE(lib.model.index_dirty);

  // Meanwhile another device adds an edition to book 1 ...
  Index other = lib.model.index;
  other.books[book_1].editions[edition_2] = entry("Ebook/U.epub", hash_b, "Theirs");
  lib.write_other(other);
  // ... while this process adds book 2.
  lib.model.index.books[book_2] = IndexedBook{"A/C", {{edition_1, entry("x.epub", hash_a, "Two")}}};
  lib.model.index_dirty = true;
  write_library_index(lib.model);

  auto written = lib.on_disk();
  ASSERT_TRUE(written);
  EXPECT_EQ(written->books.at(book_1).editions.size(), 2u);
  EXPECT_EQ(written->books.at(book_1).editions.at(edition_2).metadata.title, "Theirs");
  EXPECT_TRUE(written->books.contains(book_2));
  EXPECT_EQ(*written, lib.model.index);
  EXPECT_TRUE(lib.model.index_merged);
  EXPECT_FALSE(lib.model.index_dirty);
  EXPECT_EQ(lib.model.index_stamp, index_file_stamp(lib.index_path));
}

// An index large enough to be written in pieces on workers reaches the file whole.
TEST(WriteLibraryIndex, ALargeIndexIsWrittenWhole) {
  IndexLibrary lib;
  for (std::uint64_t n = 0; n < 3000; ++n)
    lib.model.index.books[format::BookId{format::make_id128(n + 1, 7, n)}] =
        IndexedBook{"A/B " + std::to_string(n), {{edition_1, entry("Ebook/T.epub", hash_a, "Title " + std::to_string(n))}}};
  write_library_index(lib.model);
  EXPECT_TRUE(lib.model.issues.empty());
  EXPECT_TRUE(read_file(lib.index_path) == index_file_text(lib.model.index));  // (too long to print)
  EXPECT_FALSE(lib.model.index_dirty);
}

TEST(WriteLibraryIndex, AnIndexThatDoesNotParseIsReplaced) {
  IndexLibrary lib;
  write_file(lib.index_path, R"({"version":1,"books":{"not a book id":{}}})");
  write_library_index(lib.model);
  EXPECT_EQ(lib.on_disk(), lib.model.index);
  EXPECT_TRUE(lib.model.issues.empty());
}

TEST(WriteLibraryIndex, WritesNothingWhenItMustNot) {
  struct Case {
    const char *name;
    void (*setup)(LibraryModel &);
  };
  for (const Case &c : {
           Case{"clean", [](LibraryModel &m) { m.index_dirty = false; }},
           Case{"read-only", [](LibraryModel &m) { m.writable = false; }},
           Case{"not read yet", [](LibraryModel &m) { m.index_unread = true; }},
           Case{"newer version", [](LibraryModel &m) { m.index.version = 2; }},
           Case{"being read", [](LibraryModel &m) { m.read_guard = std::make_unique<ReadRegistration>(m.root); }},
       }) {
    IndexLibrary lib;
    c.setup(lib.model);
    write_library_index(lib.model);
    EXPECT_FALSE(exists(lib.index_path)) << c.name;
    EXPECT_TRUE(lib.model.issues.empty()) << c.name;
  }
}

TEST(WriteLibraryIndex, AFreshIndexWaitsForEveryPresentFileUnlessItCouldNotBeRead) {
  IndexLibrary lib;
  lib.model.index_rebuilt = true;
  lib.add_book(book_2, "A/C", edition_2, "Ebook/V.epub", hash_b);
  write_file(lib.path("A/C/Ebook/V.epub"), "epub");
  write_library_index(lib.model);
  EXPECT_FALSE(exists(lib.index_path));

  // Its file could not be read for the index in this run: it counts as covered.
  lib.model.unindexable_editions.insert({book_2, edition_2});
  write_library_index(lib.model);
  EXPECT_TRUE(exists(lib.index_path));
  EXPECT_FALSE(lib.model.index_rebuilt);
}

TEST(WriteLibraryIndex, AFailedWriteIsOneIssueAndTheThrottleHoldsTheNextTry) {
  IndexLibrary lib;
  write_file(lib.path(".quelp/cache"), "a file in the folder's place");
  write_library_index_throttled(lib.model);
  ASSERT_EQ(lib.model.issues.size(), 1u);
  EXPECT_EQ(lib.model.issues[0].kind, LibraryIssueKind::Unreadable);
  EXPECT_EQ(lib.model.issues[0].path, ".quelp/cache/library.json");
  EXPECT_TRUE(lib.model.index_dirty);
  write_library_index_throttled(lib.model);  // less than 2 seconds later
  EXPECT_EQ(lib.model.issues.size(), 1u);
  write_library_index(lib.model);
  EXPECT_EQ(lib.model.issues.size(), 2u);
}

TEST(MergeIndexFile, TakesOnlyWhatTheLibraryDoesNotHaveBetter) {
  IndexLibrary lib;
  Book &book = lib.model.books.at(book_1);
  book.editions[edition_2].file = "Ebook/U.epub";
  book.editions[edition_2].hash = hash_b;
  const EditionId removed = id<EditionId>("01j00000000000000000000e03");
  book.removed_editions[removed].file = "old.epub";
  lib.model.index.books[book_1].editions[edition_2] = entry("Ebook/U.epub", hash_a, "Mine");
  lib.model.index_dirty = false;

  Index other{1, {}};
  IndexedBook &theirs = other.books[book_1];
  theirs.path = "Elsewhere";
  theirs.editions[edition_1] = entry("Ebook/T.epub", hash_a, "Same file, other metadata");
  theirs.editions[edition_2] = entry("Ebook/U.epub", hash_b, "The file the library records");
  theirs.editions[removed] = entry("old.epub", hash_a, "Removed");
  auto changed = merge_index_file(lib.model, other);

  EXPECT_EQ(changed, std::set<BookId>{book_1});
  const IndexedBook &held = lib.model.index.books.at(book_1);
  EXPECT_EQ(held.path, "A/B");
  EXPECT_EQ(held.editions.at(edition_1).metadata.title, "Mine");
  EXPECT_EQ(held.editions.at(edition_2).metadata.title, "The file the library records");
  EXPECT_FALSE(held.editions.contains(removed));
  EXPECT_TRUE(lib.model.index_dirty);
  EXPECT_TRUE(lib.model.index_merged);

  // A hash the library does not record leaves the held entry.
  theirs.editions[edition_2] = entry("Ebook/U.epub", std::string(64, 'c'), "Unknown content");
  theirs.editions.erase(edition_1);
  lib.model.index_dirty = false;
  EXPECT_TRUE(merge_index_file(lib.model, other).empty());
  EXPECT_EQ(lib.model.index.books.at(book_1).editions.at(edition_2).metadata.title, "The file the library records");
  EXPECT_FALSE(lib.model.index_dirty);
}

TEST(MergeIndexFile, DeletedBooksAreSetAsideAndMergedBooksDropped) {
  IndexLibrary lib;
  lib.model.state.deleted_books.insert(book_2);
  lib.model.state.merge_redirects[book_3] = book_1;
  Index other{1, {}};
  other.books[book_2] = IndexedBook{"A/D", {{edition_1, entry("d.epub", hash_a, "Deleted")}}};
  other.books[book_3] = IndexedBook{"A/M", {{edition_2, entry("m.epub", hash_a, "Merged")}}};
  EXPECT_TRUE(merge_index_file(lib.model, other).empty());
  EXPECT_EQ(lib.model.deleted_book_index.at(book_2), other.books.at(book_2));
  EXPECT_EQ(lib.model.index.books.size(), 1u);

  write_library_index(lib.model);
  EXPECT_FALSE(lib.on_disk()->books.contains(book_2));
}

TEST(MergeIndexFile, ANewerProgramsIndexReplacesMemoryAndIsNeverOverwritten) {
  IndexLibrary lib;
  write_library_index(lib.model);
  Index newer{2, {{book_2, IndexedBook{"A/C", {}}}}};
  lib.write_other(newer);
  const std::string text = read_file(lib.index_path);
  lib.model.index_dirty = true;
  write_library_index(lib.model);
  EXPECT_EQ(lib.model.index, newer);
  EXPECT_FALSE(lib.model.index_dirty);
  lib.model.index_dirty = true;
  write_library_index(lib.model);
  EXPECT_EQ(read_file(lib.index_path), text);
}

}  // namespace
}  // namespace quelp::core
