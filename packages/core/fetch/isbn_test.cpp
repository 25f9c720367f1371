#include "core/fetch/isbn.h"

#include <gtest/gtest.h>

namespace quelp::core {
namespace {

TEST(NormalizeIsbn, Forms) {
  struct Case {
    const char* text;
    const char* normal;  // nullptr: not an ISBN
  };
  const Case cases[] = {
      {"978-0-306-40615-7", "9780306406157"},
      {"0-306-40615-2", "9780306406157"},
      {"080442957x", "9780804429573"},
      {"0 8044 2957 X", "9780804429573"},
      {"978\xE2\x80\x90" "0306406157", "9780306406157"},
      {"978\xE2\x80\x93" "0306406157", "9780306406157"},
      {"9790306406157", nullptr},  // wrong check digit for this prefix
      {"0-306-40615-3", nullptr},
      {"97803064061", nullptr},
      {"X306406152", nullptr},
      {"978030640615X", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto got = normalize_isbn(c.text);
    if (c.normal == nullptr) EXPECT_FALSE(got) << c.text;
    else EXPECT_EQ(got, c.normal) << c.text;
  }
}

}  // namespace
}  // namespace quelp::core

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
