#include "core/library/changes/collection_edits.h"

#include <gtest/gtest.h>

#include "core/library/model/change_test_support.h"
#include "core/library/model/collections.h"
#include "core/library/changes/file_write_back.h"

namespace quelp::core {
namespace {

using format::CollectionNamed;
using format::EventKind;
using testing::book_1;
using testing::book_2;

class CollectionEdits : public testing::LibraryForChanges {
 protected:
  std::string other = root + "/Other/Book";

  void join(BookId book, std::string name) {
    record(format::make_event<EventKind::CollectionAdded>(CollectionNamed{std::move(name)}), book);
  }
  // "+name" for an addition, "-name" for a removal, in log order.
  std::vector<std::string> changes_of(const std::string &book_folder, std::size_t skip = 1) {
    std::vector<std::string> out;
    for (const EventLine &line : log_of(book_folder)) {
      if (auto added = format::event_if<EventKind::CollectionAdded>(line.event)) out.push_back("+" + added->name);
      if (auto removed = format::event_if<EventKind::CollectionRemoved>(line.event)) out.push_back("-" + removed->name);
    }
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(skip, out.size())));
    return out;
  }
};

TEST_F(CollectionEdits, DeletingFindsEverySpellingOfTheName) {
  join(book_1, "Caf\u00e9");   // composed
  join(book_2, "Cafe\u0301 ");  // decomposed, with a space
  auto members = collection_members(model, "Caf\u00e9");
  ASSERT_TRUE(members);
  EXPECT_EQ(*members, (std::vector<CollectionMember>{{book_1, "Caf\u00e9"}, {book_2, "Cafe\u0301"}}));

  ASSERT_TRUE(delete_collection(model, "Caf\u00e9 "));
  EXPECT_EQ(changes_of(folder), std::vector<std::string>{"-Caf\u00e9"});
  EXPECT_EQ(changes_of(other), std::vector<std::string>{"-Cafe\u0301"});
  EXPECT_TRUE(collections_with_books(model).empty());
}

TEST_F(CollectionEdits, RenamingRemovesTheOldSpellingOnlyWhenTheKeyChanges) {
  join(book_1, "sci-fi");
  join(book_2, "sci-fi");
  auto key = rename_collection(model, "sci-fi", "Sci-Fi");
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "Sci-Fi");
  EXPECT_EQ(changes_of(folder), (std::vector<std::string>{"-sci-fi", "+Sci-Fi"}));
  EXPECT_EQ(changes_of(other), (std::vector<std::string>{"-sci-fi", "+Sci-Fi"}));

  key = rename_collection(model, "Sci-Fi", "  Sci-Fi ");
  ASSERT_TRUE(key);
  EXPECT_EQ(changes_of(folder, 3), std::vector<std::string>{"+Sci-Fi"});

  // The member's Book.md shows the new name once written back.
  refresh_book_file(model, book_1);
  EXPECT_NE(testing::read_file(folder + "/Book.md").find("Sci-Fi"), std::string::npos);
}

TEST_F(CollectionEdits, Refusals) {
  join(book_1, "Loans");
  auto blank = rename_collection(model, "Nothing", "   ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(format::display_format_error(blank.error()), "invalid collection name:    ");
  auto missing = rename_collection(model, " Nothing ", "New");
  ASSERT_FALSE(missing);
  EXPECT_EQ(format::display_format_error(missing.error()), "invalid collection: Nothing");
  auto gone = delete_collection(model, "loans");
  ASSERT_FALSE(gone);
  EXPECT_EQ(format::display_format_error(gone.error()), "invalid collection: loans");
  EXPECT_EQ(changes_of(folder), std::vector<std::string>{});
}

}  // namespace
}  // namespace quelp::core
