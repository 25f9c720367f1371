#include "cli/commands/frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/commands/books.h"
#include "core/library/model/model_test_support.h"
#include "core/platform/test_support.h"

namespace quelp::cli {
namespace {

using ::testing::HasSubstr;

core::BookView view(std::string id, std::string title, std::vector<std::string> authors = {}) {
  core::BookView v;
  v.id_text = std::move(id);
  v.title = title;
  v.title_sort = std::move(title);
  v.authors = std::move(authors);
  return v;
}

std::string id(int n) {
  std::string text = std::to_string(n);
  return "01j00000000000000000000" + std::string(3 - text.size(), '0') + text;
}

TEST(FindBook, ByWholeIdInAnyCaseOrByTitle) {
  std::vector<core::BookView> rows{view(id(1), "Dune", {"Frank Herbert"}), view(id(2), "The Lantern Keeper"),
                                   view(id(3), "Th\u00e9r\u00e8se Raquin", {"\u00c9mile Zola"})};
  core::BookCatalog catalog = core::make_book_catalog(rows, "en");
  struct Case {
    std::string text;
    std::optional<std::uint32_t> row;
  };
  const Case cases[] = {
      {"01J00000000000000000000002", 1},  // a whole ID in capitals
      {" 01j00000000000000000000002", std::nullopt},  // not an ID with a space before it
      {"01j00000", std::nullopt},     // nor a start of one
      {"  dUNE ", 0},                 // the title, trimmed and in another case
      {"lantern", 1},                 // a title that contains the text
      {"therese", 2},                 // accents ignored
      {"Zola", std::nullopt},         // an author finds no book by title
  };
  for (const Case& c : cases) {
    auto found = find_book_by_title_or_id(catalog, c.text);
    if (c.row) {
      ASSERT_TRUE(found) << c.text << ": " << found.error().message;
      EXPECT_EQ(*found, *c.row) << c.text;
    } else {
      ASSERT_FALSE(found) << c.text;
      EXPECT_EQ(found.error().message, "No book is called \u201c" + c.text + "\u201d");
      EXPECT_EQ(found.error().hint, "Look for it with `quelp search`.");
    }
  }
}

TEST(FindBook, SeveralMatchesAreListedTenAtMost) {
  std::vector<core::BookView> rows{view(id(1), "Tides"), view(id(2), "tides"), view(id(3), "Tidings")};
  auto two = find_book_by_title_or_id(core::make_book_catalog(rows, "en"), "Tides");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message, "2 books match \u201cTides\u201d:\n  " + id(1) + "  Tides\n  " + id(2) + "  tides");
  EXPECT_EQ(two.error().hint, "Give the book's ID instead.");

  std::vector<core::BookView> many;
  for (int n = 1; n <= 15; ++n) many.push_back(view(id(n), "Sea Story " + std::to_string(n)));
  auto fifteen = find_book_by_title_or_id(core::make_book_catalog(many, "en"), "sea story");
  ASSERT_FALSE(fifteen);
  EXPECT_THAT(fifteen.error().message, ::testing::StartsWith("15 books match \u201csea story\u201d:\n"));
  EXPECT_EQ(std::count(fifteen.error().message.begin(), fifteen.error().message.end(), '\n'), 10);
}

// A whole ID of a book the library holds, or a whole title, finds it without
// a catalog; the finder gives what the catalog of the library gives for
// every text, before a catalog is made and after.
TEST(FindBook, TheFinderGivesTheCatalogsRow) {
  using namespace core::testing;
  core::LibraryModel library = core::empty_library_model("/nowhere", device("this-dev"));
  const format::BookId book_4 = format::parse_book_id("01j00000000000000000000b04").value();
  const format::BookId book_5 = format::parse_book_id("01j00000000000000000000b05").value();
  const format::BookId book_6 = format::parse_book_id("01j00000000000000000000b06").value();
  const format::EditionId edition_3 = format::parse_edition_id("01j00000000000000000000e03").value();
  const format::EditionId edition_4 = format::parse_edition_id("01j00000000000000000000e04").value();
  const std::tuple<format::BookId, format::EditionId, std::string> titled[] = {
      {book_1, edition_1, "Dune"},
      {book_3, edition_2, "Dune Messiah"},
      {book_4, edition_3, " dune MESSIAH"},
      // a title as long as an ID
      {book_6, edition_4, "The Twenty-Six Byte Title!"},
  };
  for (const auto& [book_id, edition, title] : titled) {
    core::Book book = core::empty_book("A/" + title);
    book.own_ids.insert(book_id);
    book.primary_edition = edition;
    format::MetadataChanges named;
    named.title = title;
    book.editions[edition].metadata_edits.push_back({{device("this-dev"), 1, 1}, named});
    library.books.emplace(book_id, std::move(book));
  }
  // A book without editions is untitled.
  library.books.emplace(book_5, core::empty_book("A/Nothing"));
  library.state.merge_redirects[book_2] = book_3;
  const core::BookCatalog catalog = build_command_catalog(library);
  ASSERT_EQ(catalog.rows.size(), 5u);

  struct Case {
    std::string text;
    bool by_id;     // book_view_by_whole_id finds it
    bool by_title;  // book_view_by_whole_title answers
  };
  const Case cases[] = {
      {"01j00000000000000000000b01", true, false},
      {"01J00000000000000000000B03", true, false},   // in capitals
      {"01j00000000000000000000b02", false, false},  // merged into book_3: the catalog finds it
      {"01j00000000000000000000b07", false, false},  // no such book
      {"01j00000000000000000000b0", false, false},   // a start of an ID
      {"dune", false, true},
      {"Dune Messiah ", false, true},  // two books: both listed
      {"untitled", false, true},
      {"the twenty-six byte title!", false, false},  // left to the catalog, which finds it
      {"messiah", false, false},  // a title that contains it: the catalog's search
      {"Foundation", false, false},
  };
  for (bool catalog_first : {false, true}) {
    BookFinder finder(library);
    // A finder that made its catalog for a text no title equals.
    if (catalog_first) {
      ASSERT_FALSE(finder.find("Foundation"));
    }
    for (const Case& c : cases) {
      std::optional<core::BookView> direct = book_view_by_whole_id(library, c.text);
      EXPECT_EQ(direct.has_value(), c.by_id) << c.text;
      auto by_title = book_view_by_whole_title(library, c.text);
      EXPECT_EQ(by_title.has_value(), c.by_title) << c.text;
      auto from_catalog = find_book_by_title_or_id(catalog, c.text);
      auto found = finder.find(c.text);
      ASSERT_EQ(found.has_value(), from_catalog.has_value()) << c.text;
      if (!found) {
        EXPECT_EQ(found.error(), from_catalog.error()) << c.text;
        if (by_title) {
          EXPECT_EQ(*by_title, found) << c.text;
        }
        continue;
      }
      EXPECT_EQ(*found, catalog.rows[*from_catalog]) << c.text;
      if (direct) {
        EXPECT_EQ(*direct, *found) << c.text;
      }
      if (by_title) {
        EXPECT_EQ(*by_title, found) << c.text;
      }
    }
  }
  EXPECT_EQ(resolve_book_with_title(library, "01J00000000000000000000B03")->title, "Dune Messiah");
  EXPECT_EQ(resolve_book_argument(library, "01j00000000000000000000b02").value(), book_3);
  EXPECT_EQ(resolve_book_with_title(library, "DUNE")->id, book_1);
  EXPECT_EQ(resolve_book_with_title(library, "dune messiah").error(), find_book_by_title_or_id(catalog, "dune messiah").error());
}

TEST(FindEdition, ByFolderInAnyNormalFormOrByWholeId) {
  using namespace core::testing;
  core::LibraryModel library = core::empty_library_model("/nowhere", device("this-dev"));
  core::Book book = core::empty_book("A/B");
  book.own_ids.insert(book_1);
  const format::EditionId edition_3 = format::parse_edition_id("01j00000000000000000000e03").value();
  book.editions[edition_1].file = "Ebook (fr)/B.epub";
  book.editions[edition_2].file = "Audiob\u00f6ok/B.m4b";
  book.editions[edition_3].kind = format::EditionKind::Print;
  library.books.emplace(book_1, std::move(book));

  struct Case {
    std::string text;
    std::optional<format::EditionId> edition;
  };
  const Case cases[] = {
      {"Ebook (fr)", edition_1},
      {"Audiobo\u0308ok", edition_2},  // decomposed
      {"01J00000000000000000000E02", edition_2},
      {"Print", edition_3},
      {"01j00000000000000000000e0", std::nullopt},  // a start of an ID
      {"ebook (fr)", std::nullopt},
  };
  for (const Case& c : cases) {
    auto found = find_edition_of_book(library, book_1, c.text);
    if (c.edition) {
      ASSERT_TRUE(found) << c.text << ": " << found.error().message;
      EXPECT_EQ(*found, *c.edition) << c.text;
    } else {
      ASSERT_FALSE(found) << c.text;
      EXPECT_EQ(found.error(), cli_error_with_hint(new_cli_error("The book has no edition \u201c" + c.text + "\u201d"),
                                                   "Its editions are \u201c" "Ebook (fr)\u201d, \u201c" "Audiob\u00f6ok\u201d, "
                                                   "\u201cPrint\u201d."));
    }
  }
  EXPECT_EQ(resolve_edition_argument(library, book_1, std::nullopt).value(), edition_1);
  // The primary edition's file is not in the index yet: no title to show.
  EXPECT_EQ(book_title(library, book_1), "");
  library.books.at(book_1).primary_edition = edition_3;
  format::MetadataChanges printed;
  printed.title = "Printed";
  library.books.at(book_1).editions[edition_3].metadata_edits.push_back({{device("this-dev"), 1, 1}, printed});
  EXPECT_EQ(book_title(library, book_1), "Printed");
  EXPECT_EQ(book_title(library, book_3), "");
  EXPECT_EQ(find_edition_of_book(library, book_2, "Ebook").error().message, "invalid book: " + format::display_id(book_2));

  library.books.emplace(book_2, core::empty_book("C/D"));
  EXPECT_EQ(resolve_edition_argument(library, book_2, std::nullopt).error().message, "The book has no editions");
  QuotedEditionFolders none(library, book_2);
  EXPECT_EQ(none.next(), std::nullopt);
}

TEST(Frame, JoiningNamesAndSeries) {
  const std::vector<std::string> none, one{"a"}, two{"a", "b"}, three{"a", "b", "c"};
  EXPECT_EQ(join_with_and(none), "");
  EXPECT_EQ(join_with_and(one), "a");
  EXPECT_EQ(join_with_and(two), "a and b");
  EXPECT_EQ(join_with_and(three), "a, b, and c");

  EXPECT_EQ(series_display_text(std::nullopt), "");
  EXPECT_EQ(series_display_text(core::MainSeries{"Dune", std::nullopt}), "Dune");
  EXPECT_EQ(series_display_text(core::MainSeries{"Dune", 2.0}), "Dune #2");
  EXPECT_EQ(series_display_text(core::MainSeries{"Dune", 2.5}), "Dune #2.5");
}

TEST(Frame, ProgressRoundsHalfToEven) {
  EXPECT_EQ(progress_percent_text(0.42), "42%");
  EXPECT_EQ(progress_percent_text(0.999), "100%");
  EXPECT_EQ(progress_percent_text(0.125), "12%");
  EXPECT_EQ(progress_percent_text(0.375), "38%");
  EXPECT_EQ(progress_percent_text(0), "0%");
}

TEST(Frame, ReadingAFileArgument) {
  core::testing::TempDir dir;
  core::testing::write_file(dir / "-", "from a file named -");
  auto named = read_file_argument(dir / "-");
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, "from a file named -");
  auto missing = read_file_argument(dir / "none.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Couldn't read " + (dir / "none.txt") + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quelp::cli
