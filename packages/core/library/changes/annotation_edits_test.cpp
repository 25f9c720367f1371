#include "core/library/changes/annotation_edits.h"

#include <gtest/gtest.h>

#include "core/library/model/change_test_support.h"

namespace quelp::core {
namespace {

using format::AnnotationColor;
using format::AnnotationCreated;
using format::AnnotationUpdated;
using format::EventKind;
using testing::book_1;
using testing::book_2;
using testing::edition_1;

class AnnotationEdits : public testing::LibraryForChanges {
 protected:
  void SetUp() override {
    LibraryForChanges::SetUp();
    add_edition(edition_1, std::nullopt);  // print: no EPUB to fill a locator from
  }
};

TEST_F(AnnotationEdits, HighlightsAndBookmarksAreRecordedAsCreated) {
  const format::Locator at = testing::locator("c.xhtml", 0.25);
  auto blank = add_highlight(model, book_1, edition_1, at, AnnotationColor::Green, "  ");
  auto spaced = add_highlight(model, book_1, edition_1, at, AnnotationColor::Purple, "  kept as typed ");
  format::Locator with_text = at;
  with_text.text.after = "the words after";
  auto marked = add_bookmark(model, book_1, edition_1, with_text);
  auto bare = add_bookmark(model, book_1, edition_1, at);
  ASSERT_TRUE(blank && spaced && marked && bare);

  const std::vector<AnnotationCreated> created = logged<EventKind::AnnotationCreated>(folder);
  ASSERT_EQ(created.size(), 4u);
  EXPECT_EQ(created[0], (AnnotationCreated{*blank, edition_1, format::Motivation::Highlighting, at,
                                           AnnotationColor::Green, std::nullopt, std::nullopt}));
  EXPECT_EQ(created[1].body, "  kept as typed ");
  EXPECT_EQ(created[1].color, AnnotationColor::Purple);
  EXPECT_EQ(created[2], (AnnotationCreated{*marked, edition_1, format::Motivation::Bookmarking, with_text,
                                           AnnotationColor::Yellow, std::nullopt, std::nullopt}));
  EXPECT_EQ(created[3].target, at) << "no EPUB: the locator stays as passed";
  EXPECT_EQ(model.books.at(book_1).annotations.size(), 4u);
}

TEST_F(AnnotationEdits, UpdatesSetOnlyWhatIsGiven) {
  auto made = add_highlight(model, book_1, edition_1, testing::locator("c.xhtml", 0.5), AnnotationColor::Blue, "n");
  ASSERT_TRUE(made);
  ASSERT_TRUE(update_annotation(model, book_1, *made, std::nullopt, std::nullopt));
  ASSERT_TRUE(update_annotation(model, book_1, *made, AnnotationColor::Pink, " "));
  ASSERT_TRUE(update_annotation(model, book_1, *made, std::nullopt, " new note"));
  ASSERT_TRUE(delete_annotation(model, book_1, *made));

  EXPECT_EQ(logged<EventKind::AnnotationUpdated>(folder),
            (std::vector<AnnotationUpdated>{{*made, std::nullopt, std::nullopt, std::nullopt},
                                            {*made, "", AnnotationColor::Pink, std::nullopt},
                                            {*made, " new note", std::nullopt, std::nullopt}}));
  EXPECT_EQ(logged<EventKind::AnnotationDeleted>(folder), (std::vector<format::AnnotationDeleted>{{*made}}));
  EXPECT_FALSE(model.books.at(book_1).annotations.contains(*made));
}

TEST_F(AnnotationEdits, AMergedBooksAnnotationGoesToTheBookItWasMergedInto) {
  model.state.merge_redirects[book_2] = book_1;
  auto made = add_highlight(model, book_2, edition_1, testing::locator("c.xhtml", 0.5), AnnotationColor::Blue, {});
  ASSERT_TRUE(made);
  EXPECT_EQ(logged<EventKind::AnnotationCreated>(folder).size(), 1u);
  EXPECT_TRUE(model.books.at(book_1).annotations.contains(*made));
}

}  // namespace
}  // namespace quelp::core
