#include "core/library/files/locator_text.h"

#include <gtest/gtest.h>

#include "core/epub/test_epub.h"
#include "core/library/model/model_test_support.h"

namespace quelp::core {
namespace {

using namespace testing;

class LocatorTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = empty_library_model(dir_.path(), device("mac"));
    Book book = empty_book("Author/Title");
    book.own_ids.insert(book_1);
    Edition ebook;
    ebook.file = "Ebook/Title.epub";
    book.editions[edition_1] = ebook;
    Edition print;
    print.kind = EditionKind::Print;
    book.editions[edition_2] = print;
    library_.books[book_1] = std::move(book);
    write_file(dir_ / "Author/Title/Ebook/Title.epub",
               make_test_epub({{"a.xhtml", test_chapter("<p>alpha  beta\ngamma</p>")},
                               {"b b.xhtml", test_chapter("\u00e9\u00e9\u00e9\u00e9\u00e9 ffff ggggg")},
                               {"pic.svg", "<svg><text>alpha</text></svg>", "image/svg+xml"}}));
  }
  format::Text filled(double progression, std::string href = "a.xhtml", EditionId edition = edition_1) {
    return fill_locator_text_at_progression(library_, book_1, edition, locator(std::move(href), progression)).text;
  }

  TempDir dir_;
  LibraryModel library_;
};

TEST_F(LocatorTextTest, TextAroundTheNextWordStart) {
  struct Case {
    double progression;
    format::Text text;
  };
  const std::vector<Case> cases = {
      {0.25, {"alpha ", {}, "beta gamma"}},      // inside "alpha": on to "beta"
      {0.375, {"alpha ", {}, "beta gamma"}},     // just after a space: stays
      {0.8, {"alpha beta gamma", {}, {}}},       // no space follows: the end
      {0.0, {{}, {}, "alpha beta gamma"}},
      {-0.2, {{}, {}, "alpha beta gamma"}},
      {1.0, {"alpha beta gamma", {}, {}}},
      {1.5, {"alpha beta gamma", {}, {}}},
  };
  for (const Case& c : cases) EXPECT_EQ(filled(c.progression), c.text) << c.progression;
  // Characters, not bytes; the href in locator form.
  EXPECT_EQ(filled(0.25, "/b%20b.xhtml"), (format::Text{"\u00e9\u00e9\u00e9\u00e9\u00e9 ", {}, "ffff ggggg"}));
}

TEST_F(LocatorTextTest, LeftAsItCameWhenNothingCanBeRead) {
  format::Locator with_text = locator("a.xhtml", 0.5);
  with_text.text.after = "given";
  EXPECT_EQ(fill_locator_text_at_progression(library_, book_1, edition_1, with_text), with_text);
  EXPECT_EQ(filled(0.5, "missing.xhtml"), format::Text{});
  EXPECT_EQ(filled(0.5, "pic.svg"), format::Text{});
  EXPECT_EQ(filled(0.5, "a.xhtml", edition_2), format::Text{});  // print
  EXPECT_EQ(fill_locator_text_at_progression(library_, book_2, edition_1, locator("a.xhtml", 0.5)).text,
            format::Text{});

  library_.books[book_1].editions[edition_1].file = "Audio/";
  EXPECT_EQ(filled(0.5), format::Text{});
  library_.books[book_1].editions[edition_1].file = "Ebook/Title.epub";
  library_.index.books[book_1].editions[edition_1].drm = DrmKind::Adept;
  EXPECT_EQ(filled(0.5), format::Text{});
}

}  // namespace
}  // namespace quelp::core
