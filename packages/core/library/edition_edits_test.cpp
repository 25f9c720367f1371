#include "core/library/edition_edits.h"

#include <gtest/gtest.h>

#include "core/epub/test_epub.h"
#include "core/library/model_test_support.h"

namespace quelp::core {
namespace {

using namespace testing;

TEST(OpenBookEditionEpub, FromTheFolderThatHoldsItOrWhyNot) {
  TempDir dir;
  LibraryModel library = empty_library_model(dir.path(), device("mac"));
  Book book = empty_book("Author/Title");
  book.other_folders = {"Author/Old Title"};
  Edition ebook;
  ebook.file = "Ebook/Caf\u00e9.epub";
  book.editions[edition_1] = ebook;
  book.editions[edition_2] = Edition{};
  const EditionId spelled = id<EditionId>("01j00000000000000000000e03");
  ebook.file = "Ebook/Na\u00efve.epub";
  book.editions[spelled] = ebook;
  library.books[book_1] = std::move(book);
  // One in the book's other folder; one spelled in another normal form.
  write_file(dir / "Author/Old Title/Ebook/Caf\u00e9.epub", make_test_epub({{"a.xhtml", test_chapter("a")}}));
  write_file(dir / "Author/Title/Ebook/Nai\u0308ve.epub", make_test_epub({{"a.xhtml", test_chapter("a")}}));

  for (EditionId edition : {edition_1, spelled}) {
    auto opened = open_book_edition_epub(library, book_1, edition);
    ASSERT_TRUE(opened) << format::display_format_error(opened.error());
    EXPECT_EQ(opened->spine.size(), 1u);
  }

  auto message = [&](BookId b, EditionId e) {
    auto result = open_book_edition_epub(library, b, e);
    return result ? std::string("opened") : format::display_format_error(result.error());
  };
  EXPECT_EQ(message(book_1, edition_2), "invalid edition without a file: " + format::display_id(edition_2));
  EXPECT_EQ(message(book_1, id<EditionId>("01j00000000000000000000e09")),
            "invalid edition: 01j00000000000000000000e09");
  EXPECT_EQ(message(book_2, edition_1), "invalid book: " + format::display_id(book_2));
}

}  // namespace
}  // namespace quelp::core
