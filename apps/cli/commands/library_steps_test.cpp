#include "cli/commands/library_steps.h"

#include <gtest/gtest.h>

#include "core/library/model/model_test_support.h"

namespace quelp::cli {
namespace {

using core::testing::book_1;
using core::testing::edition_1;

TEST(MissingEntries, WalksOnlyTheMissingIssuesWithTheirPathsSlashed) {
  EXPECT_FALSE(MissingEntries({}).next());
  std::vector<core::LibraryIssue> issues(3);
  issues[0].kind = core::LibraryIssueKind::Unreadable;
  issues[0].path = "x";
  issues[1].kind = core::LibraryIssueKind::Missing;
  issues[1].path = "a\\b\\c";
  issues[1].book = book_1;
  issues[2].kind = core::LibraryIssueKind::Missing;
  issues[2].path = "A/B/Ebook/x.epub";
  issues[2].book = book_1;
  issues[2].edition = edition_1;
  MissingEntries walk(issues);
  std::optional<MissingEntry> book = walk.next();
  ASSERT_TRUE(book);
  EXPECT_EQ(book->kind, MissingEntry::Kind::book);
  EXPECT_EQ(book->path, "a/b/c");
  std::optional<MissingEntry> edition = walk.next();
  ASSERT_TRUE(edition);
  EXPECT_EQ(edition->kind, MissingEntry::Kind::edition);
  EXPECT_EQ(edition->edition, edition_1);
  EXPECT_FALSE(walk.next());
  EXPECT_FALSE(walk.next());
}

TEST(MovedEditions, AreRowsAndEntriesWithForwardSlashes) {
  EXPECT_TRUE(collect_moved_edition_rows({}).empty());
  EXPECT_TRUE(collect_moved_edition_entries({}).empty());
  core::EditionMove move;
  move.edition = edition_1;
  move.from = "Dune\\Ebook.epub";
  move.to = "Kept/Ebook (2)/Ebook.epub";
  move.has_file = true;
  EXPECT_EQ(collect_moved_edition_rows({move}), (std::vector<Row>{{"Dune/Ebook.epub", "Kept/Ebook (2)/Ebook.epub"}}));
  std::vector<MergedEdition> entries = collect_moved_edition_entries({move});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, format::display_id(edition_1));
  EXPECT_EQ(entries[0].from, "Dune/Ebook.epub");
  EXPECT_EQ(entries[0].to, "Kept/Ebook (2)/Ebook.epub");
}

}  // namespace
}  // namespace quelp::cli
