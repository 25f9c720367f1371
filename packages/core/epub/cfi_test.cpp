#include "core/epub/cfi.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "core/epub/test_epub.h"
#include "core/platform/test_support.h"
#include "core/test_zip.h"
#include "format/format_error.h"

namespace quelp::core {
namespace {

using testing::TestZipEntry;

TEST(EpubCfi, ReadsTheSubsetOtherAppsWrite) {
  struct Case {
    const char* text;
    std::optional<EpubCfi> expected;
  };
  auto cfi = [](std::uint64_t spine, std::optional<std::string> assertion, std::vector<std::uint64_t> steps,
                std::uint64_t offset) { return EpubCfi{spine, std::move(assertion), {std::move(steps), offset}}; };
  const Case cases[] = {
      {"epubcfi(/6/4[chap01ref]!/4/2/1:5)", cfi(4, "chap01ref", {2, 4, 2, 1}, 5)},
      {"  epubcfi(/6/4!/4)\n", cfi(4, std::nullopt, {2, 4}, 0)},
      {"epubcfi(/6/+4!/+4/2:+3)", cfi(4, std::nullopt, {2, 4, 2}, 3)},
      // A range is read as its parent and start.
      {"epubcfi(/6/4!/4/2,/1:0,/1:10)", cfi(4, std::nullopt, {2, 4, 2, 1}, 0)},
      // Assertions inside the content path are not looked at.
      {"epubcfi(/6/4!/4/2[intro]/1:0)", cfi(4, std::nullopt, {2, 4, 2, 1}, 0)},
      // A "[" without its "]" is no assertion.
      {"epubcfi(/6/4[chap!/4)", cfi(4, std::nullopt, {2, 4}, 0)},
      {"epubcfi(/6/18446744073709551614!/4:18446744073709551615)",
       cfi(18446744073709551614ull, std::nullopt, {2, 4}, 18446744073709551615ull)},
      {"epubcfi(/6/3!/4/2/1:0)", std::nullopt},   // odd spine step
      {"epubcfi(/6/0!/4)", std::nullopt},         // step 0
      {"epubcfi(/6!/4)", std::nullopt},           // one package step
      {"epubcfi(/6/4/2!/4)", std::nullopt},       // three package steps
      {"epubcfi(/6/4)", std::nullopt},            // no "!"
      {"epubcfi()", std::nullopt},
      {"epubcfi(", std::nullopt},
      {"EPUBCFI(/6/4!/4)", std::nullopt},
      {"epubcfi(/6/4!/4/2/1:x)", std::nullopt},
      {"epubcfi(/6/4!/4/2/1:-1)", std::nullopt},
      {"epubcfi(/6/4!/4/2/1:)", std::nullopt},
      {"epubcfi(/6/4!/4/2/1:+)", std::nullopt},
      {"epubcfi(/6/-4!/4)", std::nullopt},
      {"epubcfi(/6/+!/4)", std::nullopt},
      {"epubcfi(/6/4!/4/[x]/1:0)", std::nullopt},           // a step without digits
      {"epubcfi(/6/4!/4/2/1:3[Hello])", std::nullopt},       // text assertion after the offset
      {"epubcfi(/6/4!/4/2/1:3;s=a)", std::nullopt},          // side bias
      {"epubcfi(/6/4!/4/2/1:3@5:5)", std::nullopt},          // spatial offset
      {"epubcfi(/6/4!/4/2/1~3.5)", std::nullopt},            // temporal offset
      {"epubcfi(/6/4!/4/2!/4)", std::nullopt},               // a second indirection
      // Numbers beyond 64 bits would wrap into other steps.
      {"epubcfi(/6/18446744073709551620!/4)", std::nullopt},
      {"epubcfi(/6/4!/4/18446744073709551618/1:0)", std::nullopt},
      {"epubcfi(/6/4!/4/2/1:18446744073709551616)", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_epub_cfi(c.text), c.expected) << c.text;
}

TEST(EpubCfi, WalksAPathToTheBodyCharacterItNames) {
  // The body's text counts 11 + 1 + 12 = "Hello world Second part." (24).
  const std::string doc =
      "<?xml version=\"1.0\"?><!DOCTYPE html><html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>T</title>"
      "<style>p{}</style></head>\n<body>\n  <p>Hello world</p>\n  <p><!-- c --><br/>Second <b>part</b>.</p>"
      "</body></html>";
  struct Case {
    const char* path;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"/2/4/2/1:5", 5.0 / 24},         // "Hello" into the first paragraph's text
      {"/2/4/2/1:999", 11.0 / 24},      // a longer offset counts the whole node
      {"/2/4/2/1", 0.0},                // no offset is 0
      {"/2/4/2", 0.0},                  // an element: where it starts
      {"/2/4/4", 12.0 / 24},            // the second paragraph, after the run of white space
      {"/2/4/4/2", 12.0 / 24},          // the empty element inside it
      {"/2/4/4/3:3", 15.0 / 24},        // "Sec", after the empty element
      {"/2/4/4/4/1:2", 21.0 / 24},      // "pa" inside <b>
      {"/2/4/4/5:1", 24.0 / 24},        // "." after </b>
      {"/2/4", 0.0},                    // the body itself
      {"/2/2/2/1:1", 0.0},              // the head's title: before the body
      {"/2/4/6", std::nullopt},         // no third paragraph
      {"/2/4/2/3", std::nullopt},       // no text after the paragraph's end
      {"/2/6", std::nullopt},
      {"/4", std::nullopt},             // the document has one root element
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto path = parse_cfi_content_path(c.path);
    ASSERT_TRUE(path) << c.path;
    const auto found = walk_xhtml_cfi_path(doc, *path);
    ASSERT_EQ(found.has_value(), c.expected.has_value()) << c.path;
    if (found) {
      EXPECT_DOUBLE_EQ(*found, *c.expected) << c.path;
    }
  }
}

TEST(EpubCfi, CountsAReferenceAsOneCharacterOfItsTextNode) {
  // "Tom & Jerry ran." is one text node of 16 characters; offset 9 is "Tom & Jer".
  const std::string doc = "<html><body><p>Tom &amp; Jer&#114;y <![CDATA[ran]]>.</p></body></html>";
  auto path = parse_cfi_content_path("/2/2/2/1:9");
  ASSERT_TRUE(path);
  EXPECT_EQ(walk_xhtml_cfi_path(doc, *path), 9.0 / 16);
}

TEST(EpubCfi, FindsNothingInADocumentThatIsNotWellFormed) {
  auto path = parse_cfi_content_path("/2/2/2/1:1");
  ASSERT_TRUE(path);
  EXPECT_EQ(walk_xhtml_cfi_path("<html><body><p>Hi</p></body></html>", *path), 0.5);
  EXPECT_FALSE(walk_xhtml_cfi_path("<html><body><p>Hi</div></body></html>", *path));
  EXPECT_FALSE(walk_xhtml_cfi_path("<html><body><p>Hi</p>", *path));
}

// A book whose spine items carry known ids: "intro" (idref i0), "c1" with
// its itemref id "chap01ref", and "c2".
class CfiBook : public ::testing::Test {
 protected:
  core::testing::TempDir dir;
  std::optional<OpenedEpub> book;

  static std::string chapter(std::string_view body) {
    return "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>T</title></head><body>" + std::string(body) +
           "</body></html>";
  }

  void SetUp() override {
    const std::string opf =
        "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\"><metadata "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>B</dc:title></metadata><manifest>"
        "<item id=\"i0\" href=\"Text/intro.xhtml\" media-type=\"application/xhtml+xml\"/>"
        "<item id=\"c1\" href=\"Text/ch%201.xhtml\" media-type=\"application/xhtml+xml\"/>"
        "<item id=\"c2\" href=\"Text/ch2.html\" media-type=\"text/html\"/>"
        "<item id=\"pic\" href=\"Images/p.png\" media-type=\"image/x-mine\"/>"
        "</manifest><spine><itemref idref=\"i0\"/><itemref idref=\"c1\" id=\"chap01ref\"/>"
        "<itemref idref=\"c2\"/></spine></package>";
    // Stored entries, so that their sizes give them 2, 1 and 1 positions.
    const std::string intro = chapter("<p>" + std::string(1500, 'x') + "</p>");
    const std::string one = chapter("<p>Hello world</p><p>More text here.</p>");
    const std::string two = chapter("<p>Two</p>");
    std::vector<TestZipEntry> entries{
        {"mimetype", "application/epub+zip"},
        {"META-INF/container.xml",
         "<container><rootfiles><rootfile full-path=\"OEBPS/content.opf\"/></rootfiles></container>"},
        {"OEBPS/content.opf", opf},
        {"OEBPS/Text/intro.xhtml", intro},
        {"OEBPS/Text/ch 1.xhtml", one},
        {"OEBPS/Text/ch2.html", two},
        {"OEBPS/Images/p.png", "png"},
        {"a/b.JPG", "jpg"},
        {"a/noext", "data"},
    };
    const std::string path = dir / "book.epub";
    core::testing::write_file(path, core::testing::make_test_zip(entries));
    auto opened = open_epub_for_reading(path);
    ASSERT_TRUE(opened) << format::display_format_error(opened.error());
    book.emplace(std::move(*opened));
  }
};

TEST_F(CfiBook, MakesALocatorFromTheSpineItemThePathNames) {
  auto locator = locator_from_epub_cfi(*book, "epubcfi(/6/4[chap01ref]!/4/2/1:5)");
  ASSERT_TRUE(locator);
  EXPECT_EQ(locator->href, "OEBPS/Text/ch%201.xhtml");
  EXPECT_EQ(locator->type, "application/xhtml+xml");
  EXPECT_DOUBLE_EQ(locator->locations.progression, 5.0 / 26);  // "Hello world" and "More text here."
  ASSERT_TRUE(locator->locations.total_progression);
  EXPECT_DOUBLE_EQ(*locator->locations.total_progression, 0.5 + 0.25 * 5.0 / 26);
  EXPECT_FALSE(locator->locations.position);
  EXPECT_TRUE(locator->locations.fragments.empty());
  EXPECT_FALSE(locator->locations.partial_cfi);
  EXPECT_TRUE(locator->locations.other_keys.empty());
  EXPECT_FALSE(locator->title);
  EXPECT_EQ(locator->text, format::Text{});

  // The assertion chooses the item, whatever the step says; an assertion
  // that no item has falls back on the step.
  auto by_idref = locator_from_epub_cfi(*book, "epubcfi(/6/2[c2]!/4/2/1:1)");
  ASSERT_TRUE(by_idref);
  EXPECT_EQ(by_idref->href, "OEBPS/Text/ch2.html");
  EXPECT_EQ(by_idref->type, "application/xhtml+xml");
  auto fallback = locator_from_epub_cfi(*book, "epubcfi(/6/4[nothing]!/4/2/1:5)");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->href, "OEBPS/Text/ch%201.xhtml");

  for (const char* none : {"epubcfi(/6/8!/4)", "epubcfi(/6/4!/4/9)", "epubcfi(/6/4!/4/2/1:x)", "not a cfi"})
    EXPECT_FALSE(locator_from_epub_cfi(*book, none)) << none;
}

TEST_F(CfiBook, TotalProgressionSpansTheChapter) {
  format::Locator locator;
  locator.href = "OEBPS/Text/ch%201.xhtml#p3";
  locator.locations.progression = 0.5;
  EXPECT_EQ(total_progression_at(*book, locator), 0.625);
  locator.href = "/OEBPS/Text/ch2.html";
  locator.locations.progression = 2;  // clamped
  EXPECT_EQ(total_progression_at(*book, locator), 1.0);
  locator.href = "OEBPS/Text/intro.xhtml";
  locator.locations.progression = -1;
  EXPECT_EQ(total_progression_at(*book, locator), 0.0);
  // Both sides are in locator href form: a decoded name is another href.
  locator.href = "OEBPS/Text/ch 1.xhtml";
  EXPECT_FALSE(total_progression_at(*book, locator));
}

TEST_F(CfiBook, ReadsAResourceByHrefWithItsMediaType) {
  auto chapter = read_epub_resource(*book, "/OEBPS/Text/ch%201.xhtml#p3");
  ASSERT_TRUE(chapter);
  EXPECT_NE(chapter->bytes.find("Hello world"), std::string::npos);
  EXPECT_EQ(chapter->media_type, "application/xhtml+xml");
  EXPECT_EQ(read_epub_resource(*book, "OEBPS/Images/p.png")->media_type, "image/x-mine");  // as the manifest says
  EXPECT_EQ(read_epub_resource(*book, "a/b.JPG")->media_type, "application/octet-stream");
  EXPECT_EQ(read_epub_resource(*book, "a/noext")->media_type, "application/octet-stream");
  auto missing = read_epub_resource(*book, "OEBPS/Text/ch%202.xhtml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(format::display_format_error(missing.error()), "invalid resource: OEBPS/Text/ch 2.xhtml");
}

// The places of tests/fixtures/cfi/cfi-table.tsv, which its script found with
// the CFI decoder of the app that writes these CFIs.
TEST(EpubCfi, PlacesAgreeWithTheTableOfTheWritingAppsDecoder) {
  auto epub = open_epub_for_reading(std::string(QUELP_FIXTURES) + "/cfi/cfi.epub");
  ASSERT_TRUE(epub);
  std::istringstream table(core::testing::read_file(std::string(QUELP_FIXTURES) + "/cfi/cfi-table.tsv"));
  std::size_t rows = 0;
  for (std::string line; std::getline(table, line);) {
    if (line.empty() || line.starts_with('#')) continue;
    std::istringstream fields(line);
    std::string cfi, href, progression;
    std::getline(fields, cfi, '\t');
    std::getline(fields, href, '\t');
    std::getline(fields, progression, '\t');
    ++rows;
    const auto locator = locator_from_epub_cfi(*epub, cfi);
    if (href == "none") {
      EXPECT_FALSE(locator) << cfi;
      continue;
    }
    ASSERT_TRUE(locator) << cfi;
    EXPECT_EQ(locator->href, href) << cfi;
    EXPECT_NEAR(locator->locations.progression, std::stod(progression), 1e-12) << cfi;
  }
  EXPECT_GE(rows, 20u);
}

TEST(EpubCfi, MediaTypesByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.xhtml", "application/xhtml+xml"}, {"a.xht", "application/xhtml+xml"}, {"a.htm", "text/html"},
      {"a.css", "text/css"}, {"a.js", "text/javascript"}, {"a.jpeg", "image/jpeg"}, {"a.svg", "image/svg+xml"},
      {"a.woff2", "font/woff2"}, {"a.ncx", "application/x-dtbncx+xml"}, {"x.opf", "application/oebps-package+xml"},
      {"a.m4a", "audio/mp4"}, {"a.mp3", "audio/mpeg"}, {"a.PNG", "application/octet-stream"},
      {"a.tar.gz", "application/octet-stream"}, {"dir.d/file", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(media_type_of_extension(path), type) << path;
}

}  // namespace
}  // namespace quelp::core
