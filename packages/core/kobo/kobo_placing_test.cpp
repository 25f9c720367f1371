#include "core/kobo/kobo_placing.h"

#include <gtest/gtest.h>

namespace quelp::core {
namespace {

std::string chapter(std::string_view body) {
  return "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>Head text</title>"
         "<style>p{}</style></head><body>" +
         std::string(body) + "</body></html>";
}

format::Locator passage(std::string href, std::optional<std::string> highlight,
                        std::optional<std::string> before = std::nullopt,
                        std::optional<std::string> after = std::nullopt) {
  format::Locator locator;
  locator.href = std::move(href);
  locator.text.highlight = std::move(highlight);
  locator.text.before = std::move(before);
  locator.text.after = std::move(after);
  return locator;
}

TEST(KoboChapterText, BodyTextAndSpansOnly) {
  KoboChapterText text = kobo_chapter_text(chapter(
      "<p id=\"kobo.0\">A&amp;B&#160;C&nbsp;D&foo;E</p><script>no</script><span id=\"kobo.1.1\"/>"
      "<span id=\"other\">x</span>"));
  EXPECT_EQ(text.text, "A&B\u00A0C\u00A0DEx");
  ASSERT_EQ(text.spans.size(), 2u);
  EXPECT_EQ(text.spans[0], (std::pair<std::string, std::size_t>{"kobo.0", 0}));
  EXPECT_EQ(text.spans[1], (std::pair<std::string, std::size_t>{"kobo.1.1", 8}));
}

TEST(PlaceLocatorInChapter, SpansAndOffsetsOfThePassage) {
  const std::string body =
      "<p>Lead in. <span id=\"kobo.1.1\">One two.</span>\n   <span id=\"kobo.1.2\">Three four.</span></p>";
  struct Case {
    const char *what;
    std::string href;
    std::string package;
    format::Locator locator;
    std::optional<KoboPosition> expected;
  };
  const std::string book = "quelp/A/B.kepub.epub";
  const std::vector<Case> cases = {
      {"a passage inside one span", "OEBPS/Text/ch1.xhtml", "OEBPS", passage("", "two"),
       KoboPosition{"/mnt/onboard/quelp/A/B.kepub.epub!OEBPS!Text/ch1.xhtml", "OEBPS/Text/ch1.xhtml", "kobo.1.1", 4,
                    "kobo.1.1", 7}},
      {"a passage over the line break between spans starts after it", "OEBPS/Text/ch1.xhtml", "OEBPS",
       passage("", "Three four"),
       KoboPosition{"/mnt/onboard/quelp/A/B.kepub.epub!OEBPS!Text/ch1.xhtml", "OEBPS/Text/ch1.xhtml", "kobo.1.2", 0,
                    "kobo.1.2", 10}},
      {"a passage across two spans", "OEBPS/Text/ch1.xhtml", "OEBPS", passage("", "two. Three"),
       KoboPosition{"/mnt/onboard/quelp/A/B.kepub.epub!OEBPS!Text/ch1.xhtml", "OEBPS/Text/ch1.xhtml", "kobo.1.1", 4,
                    "kobo.1.2", 5}},
      {"before the first span: the first span at 0", "OEBPS/Text/ch1.xhtml", "OEBPS", passage("", "Lead"),
       KoboPosition{"/mnt/onboard/quelp/A/B.kepub.epub!OEBPS!Text/ch1.xhtml", "OEBPS/Text/ch1.xhtml", "kobo.1.1", 0,
                    "kobo.1.1", 0}},
      {"a point: the end is the start", "OEBPS/Text/ch1.xhtml", "OEBPS", passage("", std::nullopt, "One ", "two."),
       KoboPosition{"/mnt/onboard/quelp/A/B.kepub.epub!OEBPS!Text/ch1.xhtml", "OEBPS/Text/ch1.xhtml", "kobo.1.1", 4,
                    "kobo.1.1", 4}},
      {"an escaped href with a fragment", "/OEBPS/Text/ch%201.xhtml#p3", "OEBPS", passage("", "two"),
       KoboPosition{"/mnt/onboard/quelp/A/B.kepub.epub!OEBPS!Text/ch 1.xhtml", "OEBPS/Text/ch 1.xhtml", "kobo.1.1", 4,
                    "kobo.1.1", 7}},
      {"a package at the archive's root", "Text/ch1.xhtml", "", passage("", "two"),
       KoboPosition{"/mnt/onboard/quelp/A/B.kepub.epub!!Text/ch1.xhtml", "Text/ch1.xhtml", "kobo.1.1", 4, "kobo.1.1",
                    7}},
      {"a chapter outside the package folder", "Text/ch1.xhtml", "OEBPS", passage("", "two"), std::nullopt},
  };
  const KoboChapterText text = kobo_chapter_text(chapter(body));
  for (Case c : cases) {
    SCOPED_TRACE(c.what);
    c.locator.href = c.href;
    EXPECT_EQ(place_locator_in_chapter(book, c.package, c.locator, text), c.expected);
  }
  EXPECT_EQ(place_locator_in_chapter(book, "", passage("a.xhtml", "two"), kobo_chapter_text(chapter("<p>two</p>"))),
            std::nullopt);
}

}  // namespace
}  // namespace quelp::core
