#include "core/epub/text.h"

#include <gtest/gtest.h>

#include "core/epub/test_epub.h"

namespace quelp::core {
namespace {

using testing::open_test_epub;
using testing::TempDir;
using testing::test_chapter;
using testing::TestSpineItem;

TEST(ReadXhtmlText, BodyTextWithReferencesAndLooseMarkup) {
  struct Case {
    std::string xhtml;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"<html><head><title>T</title><style>p{}</style></head><body><p>a&amp;b</p><script>x()</script>"
       "<p>c&#x2014;d&nbsp;e</p></body></html>",
       "a&bc\u2014d\u00A0e"},
      // Only the body counts, and an empty body tag opens nothing.
      {"<html><head><title>T</title></head><p>no body</p></html>", ""},
      {"<html><body/><p>x</p></html>", ""},
      {"<body><p>in</p></body><p>after</p>", "in"},
      // End tags are not checked; what follows garbage or a broken tag is lost.
      {"<body><p>one</div><p>two</p></body>", "onetwo"},
      {"<body><p>one</p><p>two</body></html><<<garbage", "onetwo"},
      {"<body><p>one</p><p two", "one"},
      // Unknown references give nothing and reading goes on; CDATA as it stands.
      {"<body>a&bogus;b&#0;c<![CDATA[<x>&amp;]]></body>", "abc<x>&amp;"},
      // White space between tags is the only separator; names go by local name.
      {"<h:body xmlns:h=\"x\"><p>a</p>\n<p>b</p><h:style>s</h:style></h:body>", "a\nb"},
      {"<BODY><p>upper</p></BODY>", ""},
      // A stray end tag of a skipped element lets later script text through.
      {"<body></style><script>s</script>t</body>", "st"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_xhtml_text(c.xhtml), c.text) << c.xhtml;
}

TEST(CleanedTextOffset, RawCountsMapIntoTheCleanedText) {
  const std::string raw = "  Hello   world";
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {{10, 6}, {8, 6}, {2, 0}, {5, 3}, {0, 0}, {99, 11}};
  for (auto [count, offset] : cases) EXPECT_EQ(cleaned_text_offset(raw, count), offset) << count;
  // Characters, not bytes.
  EXPECT_EQ(cleaned_text_offset("\u00E9t\u00E9  \u00E0", 4), 4u);
}

TEST(CleanedTextOffset, OnePassGivesEveryPrefixsOffset) {
  for (std::string raw : {"  Hello   world", "", "   ", "a\u00A0\u2003b \n", "\u00E9t\u00E9  \u00E0",
                          "x\u0085y \u3000z", "\tone\r\ntwo  "}) {
    const std::vector<std::size_t> offsets = cleaned_text_offsets(raw);
    ASSERT_EQ(offsets.size(), char_count(raw) + 1) << raw;
    for (std::size_t i = 0; i < offsets.size(); ++i) EXPECT_EQ(offsets[i], cleaned_text_offset(raw, i)) << raw << i;
  }
}

TEST(ChapterTexts, OnlyReadableHtmlItemsHaveText) {
  TempDir dir;
  OpenedEpub epub = open_test_epub(
      dir / "book.epub",
      {{"one.xhtml", test_chapter("<p>  Caf\u00E9\n   au  lait </p>")},
       {"pic.svg", "<svg><text>no</text></svg>", "image/svg+xml"},
       {"gone.xhtml", "", "application/xhtml+xml", true, false},
       {"two.html", "<body>plain</body>", "text/html"},
       {"bad.xhtml", "<body>\xC3(</body>", "application/xhtml+xml"}});
  const std::vector<std::optional<std::string>> texts = chapter_texts(epub);
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[0], "Caf\u00E9 au lait");
  EXPECT_EQ(texts[1], std::nullopt);
  EXPECT_EQ(texts[2], std::nullopt);
  EXPECT_EQ(texts[3], "plain");
  EXPECT_EQ(texts[4], std::nullopt);
}

TEST(EditionPositions, OnePerKibibyteOfStoredSize) {
  TempDir dir;
  const std::string deflatable(10000, 'x');
  OpenedEpub epub = open_test_epub(dir / "book.epub", {{"Text/Ch 1.xhtml", std::string(1025, 'a'), "application/xhtml+xml", false},
                                                       {"empty.xhtml", "", "application/xhtml+xml", false},
                                                       {"one.xhtml", "a", "application/xhtml+xml", false},
                                                       {"full.xhtml", std::string(1024, 'a'), "application/xhtml+xml", false},
                                                       {"gone.xhtml", "", "application/xhtml+xml", false, false},
                                                       {"big.xhtml", deflatable, "application/xhtml+xml", true}});
  const std::uint64_t packed = epub.archive.entry(*epub.archive.find("big.xhtml")).compressed_size;
  ASSERT_LT(packed, 1024u * 9);  // far less than the plain size
  const std::vector<std::uint64_t> expected = {2, 1, 1, 1, 1, (packed + 1023) / 1024};

  const std::vector<format::Locator> positions = edition_positions(epub);
  std::uint64_t total = 0;
  for (std::uint64_t n : expected) total += n;
  ASSERT_EQ(positions.size(), total);
  EXPECT_EQ(positions[0].href, "Text/Ch%201.xhtml");
  EXPECT_EQ(positions[0].type, "application/xhtml+xml");
  std::size_t at = 0;
  for (std::size_t item = 0; item < expected.size(); ++item) {
    for (std::uint64_t k = 0; k < expected[item]; ++k, ++at) {
      const format::Locations& l = positions[at].locations;
      EXPECT_EQ(l.position, at + 1);
      EXPECT_DOUBLE_EQ(l.progression, static_cast<double>(k) / static_cast<double>(expected[item]));
      EXPECT_DOUBLE_EQ(*l.total_progression, static_cast<double>(at) / static_cast<double>(total));
      EXPECT_FALSE(positions[at].title || positions[at].text.before || l.partial_cfi);
    }
  }
}

TEST(EditionPositions, FixedLayoutHasOnePerItem) {
  TempDir dir;
  OpenedEpub epub = open_test_epub(dir / "book.epub",
                                   {{"a.xhtml", std::string(5000, 'a'), "application/xhtml+xml", false},
                                    {"b.xhtml", std::string(3000, 'b'), "application/xhtml+xml", false}},
                                   "<meta property=\"rendition:layout\">pre-paginated</meta>");
  const std::vector<format::Locator> positions = edition_positions(epub);
  ASSERT_EQ(positions.size(), 2u);
  EXPECT_EQ(positions[1].locations.position, 2u);
  EXPECT_DOUBLE_EQ(positions[1].locations.progression, 0);
  EXPECT_DOUBLE_EQ(*positions[1].locations.total_progression, 0.5);
}

TEST(SpineIndexOfHref, DecodedPathWithoutFragmentOrLeadingSlashes) {
  std::vector<SpineItem> spine(5);
  spine[0].path = "OEBPS/a.xhtml";
  spine[1].path = "OEBPS/Text/Ch 1.xhtml";
  spine[2].path = "OEBPS/100%ZZ.xhtml";
  spine[3].path = "OEBPS/caf%E9.xhtml";  // a lone %E9 decodes to no UTF-8
  spine[4].path = "OEBPS/end%";
  EXPECT_EQ(spine_index_of_href(spine, "OEBPS/a.xhtml"), 0u);
  EXPECT_EQ(spine_index_of_href(spine, "//OEBPS/Text/Ch%201.xhtml#p3"), 1u);
  EXPECT_EQ(spine_index_of_href(spine, "OEBPS/100%ZZ.xhtml"), 2u);
  EXPECT_EQ(spine_index_of_href(spine, "oebps/a.xhtml"), std::nullopt);
  EXPECT_EQ(spine_index_of_href(spine, "#p3"), std::nullopt);
  EXPECT_EQ(spine_index_of_href(spine, "OEBPS/caf%E9.xhtml"), 3u);
  EXPECT_EQ(spine_index_of_href(spine, "OEBPS/end%"), 4u);
}

}  // namespace
}  // namespace quelp::core
