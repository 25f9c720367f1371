#include "core/epub/kobo_spans.h"

#include <gtest/gtest.h>

#include "format/json.h"

namespace quelp::core {
namespace {

const std::string kChapter =
    "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>x</title></head><body>"
    "<p><span class=\"koboSpan\" id=\"kobo.1.1\">One two.</span> "
    "<span class=\"koboSpan\" xml:id=\"kobo.1.2\">Three four.</span></p></body></html>";

KoboBookmark highlight(std::string start, std::size_t start_offset, std::string end, std::size_t end_offset) {
  return KoboBookmark{.bookmark_id = "bm-1", .chapter_path = "OEBPS/Text/ch 1.xhtml#top", .start_span = std::move(start),
                      .start_offset = start_offset, .end_span = std::move(end), .end_offset = end_offset};
}

TEST(XhtmlTextWithKoboSpans, HighlightsAndDogearsInTheChaptersText) {
  struct Case {
    const char* name;
    KoboBookmark row;
    std::optional<std::string> before, highlight, after;
    double progression;
  };
  KoboBookmark dogear = highlight("kobo.1.2", 3, "", 0);
  dogear.dogear = true;
  const Case cases[] = {
      {"range", highlight("kobo.1.1", 4, "kobo.1.2", 5), "One ", "two. Three", " four.", 0.2},
      {"swapped", highlight("kobo.1.2", 5, "kobo.1.1", 4), "One ", "two. Three", " four.", 0.2},
      {"dogear", dogear, "One two. ", std::nullopt, "Three four.", 9.0 / 20},
      {"past the end", highlight("kobo.1.2", 0, "kobo.1.2", 500), "One two. ", "Three four.", std::nullopt, 9.0 / 20},
      {"only a space", highlight("kobo.1.1", 8, "kobo.1.2", 0), "One two. ", std::nullopt, "Three four.", 8.0 / 20},
  };
  for (const Case& c : cases) {
    auto locator = xhtml_text_with_kobo_spans(c.row, kChapter, "kobo-device");
    ASSERT_TRUE(locator) << c.name;
    EXPECT_EQ(locator->text.before, c.before) << c.name;
    EXPECT_EQ(locator->text.highlight, c.highlight) << c.name;
    EXPECT_EQ(locator->text.after, c.after) << c.name;
    EXPECT_DOUBLE_EQ(locator->locations.progression, c.progression) << c.name;
    EXPECT_EQ(locator->href, "OEBPS/Text/ch%201.xhtml#top");
    EXPECT_EQ(locator->type, "application/xhtml+xml");
    EXPECT_EQ(format::JsonValue(locator->locations.other_keys),
              format::JsonValue(format::JsonObject::from_members({{"x-kobo-bookmark", "bm-1"},
                                                                  {"x-kobo-device", "kobo-device"},
                                                                  {"x-kobo-span", c.row.start_span}})));
  }
}

TEST(XhtmlTextWithKoboSpans, NoneWhenASpanIsMissing) {
  EXPECT_FALSE(xhtml_text_with_kobo_spans(highlight("kobo.1.1", 0, "kobo.9.9", 1), kChapter, "d"));
  EXPECT_FALSE(xhtml_text_with_kobo_spans(highlight("kobo.9.9", 0, "kobo.1.1", 1), kChapter, "d"));
  KoboBookmark dogear = highlight("kobo.7.1", 0, "", 0);
  dogear.dogear = true;
  EXPECT_FALSE(xhtml_text_with_kobo_spans(dogear, kChapter, "d"));
}

}  // namespace
}  // namespace quelp::core
