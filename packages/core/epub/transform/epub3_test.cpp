#include "core/epub/transform/epub3.h"

#include <gtest/gtest.h>

#include "core/test_zip.h"

namespace quelp::core {
namespace {

using testing::make_test_zip;
using testing::TestZipEntry;

std::string message(const format::FormatError& error) { return format::display_format_error(error); }

TEST(NavRelativeHref, GoesFromTheNavigationDocumentToTheEntry) {
  struct Case {
    const char* nav;
    const char* href;
    const char* expected;
  };
  const Case cases[] = {
      {"OEBPS/nav.xhtml", "OEBPS/Text/ch1.xhtml#s2", "Text/ch1.xhtml#s2"},
      {"OEBPS/nav.xhtml", "OEBPS/ch1.xhtml", "ch1.xhtml"},
      {"OEBPS/nav.xhtml", "Images/p.xhtml", "../Images/p.xhtml"},
      {"nav.xhtml", "OEBPS/Text/c.xhtml", "OEBPS/Text/c.xhtml"},
      {"OEBPS/nav.xhtml", "OEBPS/Chapter 1.xhtml#a b", "Chapter%201.xhtml#a b"},
      {"OEBPS/nav.xhtml", "OEBPS/a&b.xhtml#x&y", "a%26b.xhtml#x&amp;y"},
      {"a/b/nav.xhtml", "a/b", "../b"},
  };
  for (const Case& c : cases) EXPECT_EQ(nav_relative_href(c.nav, c.href), c.expected) << c.href;
}

TEST(WriteNavPage, WritesTheTableOfContentsAndLandmarks) {
  std::vector<TocEntry> entries{{"Part & One", {{"", {}, "OEBPS/c1.xhtml#x"}}, "OEBPS/p1.xhtml"},
                                {"No link", {}, std::nullopt}};
  const std::string page = write_nav_page("", std::nullopt, entries, {{"cover.xhtml", "cover", "cover"}},
                                          "OEBPS/nav.xhtml");
  EXPECT_EQ(page,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n"
            "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\">\n"
            "<head>\n  <title>Contents</title>\n</head>\n<body>\n  <nav epub:type=\"toc\" id=\"toc\">\n"
            "    <ol>\n      <li><a href=\"p1.xhtml\">Part &amp; One</a>\n        <ol>\n"
            "          <li><a href=\"c1.xhtml#x\">\u2013</a></li>\n        </ol>\n      </li>\n"
            "      <li><span>No link</span></li>\n    </ol>\n  </nav>\n"
            "  <nav epub:type=\"landmarks\" id=\"landmarks\" hidden=\"\">\n    <ol>\n"
            "      <li><a epub:type=\"cover\" href=\"cover.xhtml\">cover</a></li>\n    </ol>\n  </nav>\n"
            "</body>\n</html>\n");
  const std::string titled = write_nav_page("A <b>", std::string("fr"), {}, {}, "nav.xhtml");
  EXPECT_NE(titled.find("<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\" "
                        "lang=\"fr\" xml:lang=\"fr\">\n<head>\n  <title>A &lt;b&gt;</title>"),
            std::string::npos);
  EXPECT_EQ(titled.find("landmarks"), std::string::npos);
}

TEST(GuideLandmarks, KeepsKnownTypesInGuideOrder) {
  OpfPackage package;
  package.guide = {{"Cover", "c.xhtml", ""}, {"other", "o.xhtml", "O"}, {"TEXT", "t.xhtml", "Start here"},
                   {"notes", "n.xhtml", ""}};
  EXPECT_EQ(guide_landmarks(package), (std::vector<Landmark>{{"c.xhtml", "cover", "cover"},
                                                             {"t.xhtml", "bodymatter", "Start here"},
                                                             {"n.xhtml", "endnotes", "endnotes"}}));
}

const char* const kNcx =
    "<ncx xmlns=\"http://www.daisy.org/z3986/2005/ncx/\"><navMap><navPoint id=\"p1\"><navLabel><text>One</text>"
    "</navLabel><content src=\"c1.xhtml\"/></navPoint></navMap></ncx>";

std::string container() {
  return "<container><rootfiles><rootfile full-path=\"OEBPS/content.opf\"/></rootfiles></container>";
}

EpubEdit edit_of(std::vector<TestZipEntry> entries) {
  auto opened = open_epub_zip(make_test_zip(entries));
  EXPECT_TRUE(opened) << message(opened.error());
  return EpubEdit{opened->opf_path, opened->opf_text, std::move(opened->archive), {}, {}};
}

std::string epub2_package(std::string_view version, std::string_view metadata, std::string_view manifest,
                          std::string_view spine = " toc=\"ncx\"") {
  return "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"" + std::string(version) +
         "\" unique-identifier=\"uid\">\n  <metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n    "
         "<dc:title>Book</dc:title>" +
         std::string(metadata) + "\n  </metadata>\n  <manifest>\n    " + std::string(manifest) +
         "\n  </manifest>\n  <spine" + std::string(spine) + "><itemref idref=\"c1\"/></spine>\n</package>";
}

const char* const kNcxItem = "<item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>";

TEST(Epub3Transform, ChecksWhetherItApplies) {
  using R = UpgradeSkipReason;
  auto options = [](std::string_view value) {
    return "<display_options>\n<platform name=\"*\">\n  <OPTION NAME = \"FIXED-LAYOUT\">\n   " + std::string(value) +
           "\n  </OPTION>\n</platform></display_options>";
  };
  struct Case {
    const char* what;
    std::vector<TestZipEntry> extra;
    std::string package;
    std::optional<R> expected;
  };
  const std::string manifest = kNcxItem;
  const Case cases[] = {
      {"version 3.0", {}, epub2_package("3.0", "", manifest), R::AlreadyEpub3},
      {"no version", {}, "<package><metadata><dc:title>T</dc:title></metadata></package>", R::AlreadyEpub3},
      {"version 2.0.1", {}, epub2_package("2.0.1", "", manifest), std::nullopt},
      {"pre-paginated", {}, epub2_package("2.0", "<meta property=\"rendition:layout\">pre-paginated</meta>", manifest),
       R::FixedLayout},
      {"Apple display options", {{"META-INF/com.apple.ibooks.display-options.xml", options("TRUE")}},
       epub2_package("2.0", "", manifest), R::FixedLayout},
      {"display options false", {{"META-INF/com.kobobooks.display-options.xml", options("false")}},
       epub2_package("2.0", "", manifest), std::nullopt},
      {"no toc attribute", {}, epub2_package("2.0", "", manifest, ""), R::NoTableOfContents},
      {"NCX missing", {}, epub2_package("2.0", "", "<item id=\"ncx\" href=\"gone.ncx\" media-type=\"x\"/>"),
       R::NoTableOfContents},
  };
  for (const Case& c : cases) {
    std::vector<TestZipEntry> entries{{"mimetype", "application/epub+zip"},
                                      {"META-INF/container.xml", container()},
                                      {"OEBPS/content.opf", c.package},
                                      {"OEBPS/toc.ncx", kNcx}};
    for (const TestZipEntry& e : c.extra) entries.push_back(e);
    EpubEdit edit = edit_of(entries);
    auto checked = Epub3Transform().check(edit);
    ASSERT_TRUE(checked) << c.what << ": " << message(checked.error());
    EXPECT_EQ(*checked, c.expected) << c.what;
  }
  EpubEdit empty_ncx = edit_of({{"META-INF/container.xml", container()},
                                {"OEBPS/content.opf", epub2_package("2.0", "", manifest)},
                                {"OEBPS/toc.ncx", "<ncx><navMap/></ncx>"}});
  EXPECT_EQ(Epub3Transform().check(empty_ncx).value(), R::NoTableOfContents);
}

TEST(Epub3Transform, RunAddsTheNavigationDocumentAndTheProperties) {
  const std::string manifest =
      std::string(kNcxItem) +
      "\n    <item id=\"nav\" href=\"Text/nav.xhtml\" media-type=\"application/xhtml+xml\"/>"
      "\n    <item id=\"c1\" href=\"c1.xhtml\" media-type=\"application/xhtml+xml\"/>"
      "\n    <item id=\"c2\" href=\"c2.xhtml\" media-type=\"application/xhtml+xml\"/>"
      "\n    <item id=\"c3\" href=\"c3.xhtml\" media-type=\"application/xhtml+xml\"/>"
      "\n    <item id=\"c4\" href=\"c4.xhtml\" media-type=\"application/xhtml+xml\"/>"
      "\n    <item id=\"c5\" href=\"c5.xhtml\" media-type=\"application/xhtml+xml\" properties=\"mathml\"/>"
      "\n    <item id=\"s1\" href=\"s1.css\" media-type=\"text/css\"/>"
      "\n    <item id=\"s2\" href=\"s2.css\" media-type=\"text/css\"/>"
      "\n    <item id=\"f1\" href=\"Fonts/a.TTF\" media-type=\"application/x-font-ttf\"/>"
      "\n    <item id=\"f2\" href=\"Fonts/b.ttf\" media-type=\"font/otf\"/>"
      "\n    <item id=\"img\" href=\"cover.jpg\" media-type=\"image/jpeg\"/>";
  auto xhtml = [](std::string_view body) {
    return "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head/><body>" + std::string(body) + "</body></html>";
  };
  EpubEdit edit = edit_of({
      {"META-INF/container.xml", container()},
      {"OEBPS/content.opf", epub2_package("2.0", "<meta name=\"cover\" content=\"img\"/>", manifest)},
      {"OEBPS/toc.ncx", kNcx},
      {"OEBPS/nav.xhtml", "taken by an entry"},
      {"OEBPS/c1.xhtml", xhtml("<img src=\" HTTPS://example.com/a.png\"/>")},
      {"OEBPS/c2.xhtml", xhtml("<a href=\"https://example.com/\">x</a><link rel=\"alternate\" href=\"https://e/\"/>")},
      {"OEBPS/c3.xhtml", xhtml("<link rel=\"x stylesheet\" href=\"http://e/s.css\"/>")},
      {"OEBPS/c4.xhtml", xhtml("<svg xmlns=\"http://www.w3.org/2000/svg\"/><script>1</script><p>broken")},
      {"OEBPS/c5.xhtml", xhtml("<math/>")},
      {"OEBPS/s1.css", "p { background: URL(local.png) }\n@IMPORT \"https://example.com/x.css\";"},
      {"OEBPS/s2.css", "p { background: url( 'img/local.png' ) }"},
  });
  ASSERT_TRUE(Epub3Transform().run(edit, 1715000000000));
  ASSERT_TRUE(edit.added.contains("OEBPS/quelp-nav.xhtml"));
  EXPECT_NE(edit.added.at("OEBPS/quelp-nav.xhtml").find("<li><a href=\"c1.xhtml\">One</a></li>"), std::string::npos);
  const OpfPackage package = read_opf_package(edit.package_text).value();
  EXPECT_EQ(package.version, "3.0");
  std::map<std::string, std::pair<std::string, std::string>> items;  // id: media type, properties
  for (const OpfAttributes& item : package.manifest)
    items[item.at("id")] = {item.at("media-type"), item.contains("properties") ? item.at("properties") : ""};
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(items.at("quelp-nav"), (P{"application/xhtml+xml", "nav"}));
  EXPECT_EQ(items.at("c1"), (P{"application/xhtml+xml", "remote-resources"}));
  EXPECT_EQ(items.at("c2"), (P{"application/xhtml+xml", ""}));
  EXPECT_EQ(items.at("c3"), (P{"application/xhtml+xml", "remote-resources"}));
  EXPECT_EQ(items.at("c4"), (P{"application/xhtml+xml", "scripted svg"}));
  EXPECT_EQ(items.at("c5"), (P{"application/xhtml+xml", "mathml"}));
  EXPECT_EQ(items.at("s1"), (P{"text/css", "remote-resources"}));
  EXPECT_EQ(items.at("s2"), (P{"text/css", ""}));
  EXPECT_EQ(items.at("f1"), (P{"font/ttf", ""}));
  EXPECT_EQ(items.at("f2"), (P{"font/otf", ""}));
  EXPECT_EQ(items.at("img"), (P{"image/jpeg", "cover-image"}));
  EXPECT_NE(edit.package_text.find("<meta property=\"dcterms:modified\">2024-05-06T12:53:20Z</meta>"),
            std::string::npos);
  // Checked again, the book is EPUB 3 now.
  EXPECT_EQ(Epub3Transform().check(edit).value(), UpgradeSkipReason::AlreadyEpub3);
}

}  // namespace
}  // namespace quelp::core
