#include "core/fetch/isbn.h"

#include <gtest/gtest.h>

namespace quelp::core {
namespace {

using Found = std::vector<std::pair<std::string, FormatClass>>;

TEST(IsbnsInText, ClassesByTheWordsAroundEachIsbn) {
  const FormatClass d = FormatClass::digital, o = FormatClass::other_format, u = FormatClass::unmarked;
  struct Case {
    const char* text;
    Found found;
  };
  const Case cases[] = {
      {"ISBN 978-0-306-40615-7 (ebook)\nISBN 978-1-4028-9462-6 (paperback)",
       {{"9780306406157", d}, {"9781402894626", o}}},
      // The bracket after blanks still counts.
      {"ISBN 978-0-306-40615-7 (paperback)", {{"9780306406157", o}}},
      {"ISBN 978-0-306-40615-7   [Kindle edition]", {{"9780306406157", d}}},
      {"eISBN 9780306406157", {{"9780306406157", d}}},
      {"e-ISBN: 978-0-306-40615-7", {{"9780306406157", d}}},
      {"Hardcover ISBN-13: 978 0 306 40615 7", {{"9780306406157", o}}},
      {"Printed in Ruritania. Some words here to fill it up. ISBN 9780306406157", {{"9780306406157", u}}},
      {"ISBN 0-306-40615-2 and again ISBN 9780306406157 (ebook)", {{"9780306406157", u}}},
      {"ISBN 978\u20110\u2010306\u201340615\u20137", {}},
      {"ISBN 978\u20100\u2010306\u201340615\u20137", {{"9780306406157", u}}},
      {"ISBN ........................ 9780306406157", {}},
      {"isbn 9780306406158", {}},
      {"\u0130 ISBN 9780306406157 (epub)", {{"9780306406157", d}}},
      {"ISBN 080442957X (cloth)", {{"9780804429573", o}}},
  };
  for (const Case& c : cases) EXPECT_EQ(isbns_in_text(c.text), c.found) << c.text;
}

TEST(IsbnsInText, FormatWords) {
  EXPECT_EQ(format_class("an e-book"), FormatClass::digital);
  EXPECT_EQ(format_class("audio cd"), FormatClass::other_format);
  EXPECT_EQ(format_class("mass market"), FormatClass::other_format);
  EXPECT_EQ(format_class("first edition"), FormatClass::unmarked);
}

}  // namespace
}  // namespace quelp::core

#include "core/epub/test_epub.h"

namespace quelp::core {
namespace {

TEST(IsbnsInEditionFile, ReadsTheEndsOfTheBookFirst) {
  std::vector<std::size_t> twenty = isbn_reading_order(20);
  EXPECT_EQ(twenty, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 19, 18, 17, 16, 15, 10, 11, 12, 13, 14}));
  EXPECT_EQ(isbn_reading_order(3), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(isbn_reading_order(7), (std::vector<std::size_t>{0, 1, 2, 3, 6, 5, 4}));
  EXPECT_EQ(isbn_reading_order(1), (std::vector<std::size_t>{0}));
  EXPECT_TRUE(isbn_reading_order(0).empty());

  testing::TempDir dir;
  std::vector<testing::TestSpineItem> items;
  for (int i = 0; i < 12; ++i)
    items.push_back({"c" + std::to_string(i) + ".xhtml", testing::test_chapter("<p>Chapter text.</p>")});
  // The middle names one ISBN, the last page two: the last page is read first.
  items[7].content = testing::test_chapter("<p>ISBN 9780140328721</p>");
  items[11].content = testing::test_chapter(
      "<p>ISBN 978-0-306-40615-7 (ebook)</p><p>ISBN 978-1-4028-9462-6 (paperback)</p>");
  testing::write_file(dir / "book.epub", testing::make_test_epub(items));
  auto found = isbns_in_edition_file(dir / "book.epub");
  ASSERT_TRUE(found) << format::display_format_error(found.error());
  EXPECT_EQ(*found, (Found{{"9780306406157", FormatClass::digital}, {"9781402894626", FormatClass::other_format}}));
  EXPECT_FALSE(isbns_in_edition_file(dir / "missing.epub"));
}

}  // namespace
}  // namespace quelp::core
