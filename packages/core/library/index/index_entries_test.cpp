#include "core/library/index/index_entries.h"

#include <gtest/gtest.h>

#include "core/library/model/model_test_support.h"

namespace quelp::core {
namespace {

using namespace testing;

TEST(IndexEntries, FindingNeverAddsAndMakingKeepsWhatIsThere) {
  IndexBooks books;
  books[book_2].path = "Old/Path";
  books[book_2].editions[edition_1].file = "Ebook/a.epub";

  EXPECT_EQ(indexed_book_entry(std::as_const(books), book_1), nullptr);
  EXPECT_EQ(books.size(), 1u);
  ASSERT_NE(indexed_book_entry(books, book_2), nullptr);

  const IndexBookPlace vacant = index_book_entry(books, book_1);
  EXPECT_FALSE(vacant.occupied());
  IndexedBook &made = index_entry_for_book(vacant, "Author/Title");
  EXPECT_EQ(made, (IndexedBook{"Author/Title", {}}));
  EXPECT_EQ(books.size(), 2u);

  const IndexBookPlace occupied = index_book_entry(books, book_2);
  EXPECT_TRUE(occupied.occupied());
  IndexedBook &kept = index_entry_for_book(occupied, "New/Path");
  EXPECT_EQ(kept.path, "Old/Path");
  EXPECT_EQ(kept.editions.size(), 1u);
  EXPECT_EQ(&kept, &books.at(book_2));
}

}  // namespace
}  // namespace quelp::core
