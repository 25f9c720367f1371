#include "core/epub/open_edition.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "core/test_zip.h"

namespace quelp::core {
namespace {

using testing::make_test_zip;
using testing::TestZipEntry;

std::string message(const format::FormatError& error) { return format::display_format_error(error); }

class OpenEpubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/quelp-open-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  std::string write(const std::string& name, const std::vector<TestZipEntry>& entries) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << make_test_zip(entries);
    return path;
  }

  std::string dir_;
};

constexpr const char* kContainer =
    R"(<container><rootfiles><rootfile full-path="OEBPS/content.opf"/></rootfiles></container>)";

std::string package(std::string manifest, std::string spine, std::string spine_attributes = "") {
  return R"(<package version="3.0"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>Book</dc:title></metadata><manifest>)" +
         manifest + "</manifest><spine" + spine_attributes + ">" + spine + "</spine></package>";
}

TEST_F(OpenEpubTest, Refusals) {
  const std::string missing = dir_ + "/none.epub";
  auto gone = open_epub_for_reading(missing);
  ASSERT_FALSE(gone);
  EXPECT_EQ(message(gone.error()), "I/O error at " + missing + ": No such file or directory (os error 2)");
  auto lcp = open_epub_for_reading(write("lcp.epub", {{"META-INF/license.lcpl", "{}"}}));
  ASSERT_FALSE(lcp);
  EXPECT_EQ(message(lcp.error()), "invalid EPUB: can't open a DRM-protected book (Lcp)");
  auto bad_opf = open_epub_for_reading(
      write("bad.epub", {{"META-INF/container.xml", kContainer}, {"OEBPS/content.opf", "<package>"}}));
  ASSERT_FALSE(bad_opf);
  EXPECT_EQ(message(bad_opf.error()).substr(0, 13), "invalid OPF: ");
}

TEST_F(OpenEpubTest, SpineAndNavigationDocument) {
  const std::string nav = R"(<html xmlns:epub="http://www.idpf.org/2007/ops"><body>
    <nav epub:type="landmarks"><ol><li><a href="c1.xhtml">Land</a></li></ol></nav>
    <nav epub:type="toc landmarks"><h1>Contents</h1>
      <ol>
        <li><a href="Text/c1.xhtml#start">Chapter
             <em>One</em>,
             again</a></li>
        <li><span>Part Two</span>
          <ol><li><a href="Text/c2.xhtml">Two A</a></li><li><a href="../x.xhtml">Two &amp; B</a></li></ol>
        </li>
      </ol>
    </nav>
    <nav epub:type="page-list"><ol><li><a href="p.xhtml">1</a></li></ol></nav></body></html>)";
  const std::string opf = package(
      R"(<item id="nav" href="nav.xhtml" properties="nav" media-type="application/xhtml+xml"/>)"
      R"(<item id="c1" href="Text/ch1.xhtml#start" media-type="application/xhtml+xml"/><item id="c2" href="Text/c%202.xhtml"/>)",
      R"(<itemref idref="c1" id="r1"/><itemref idref="gone"/><itemref idref="c2" linear="no"/>)");
  auto epub = open_epub_for_reading(write("book.epub", {{"META-INF/container.xml", kContainer},
                                                        {"OEBPS/content.opf", opf},
                                                        {"OEBPS/nav.xhtml", nav}}));
  ASSERT_TRUE(epub) << message(epub.error());
  EXPECT_EQ(epub->opf_path, "OEBPS/content.opf");
  EXPECT_EQ(epub->metadata.title, "Book");
  ASSERT_EQ(epub->spine.size(), 2u);
  EXPECT_EQ(epub->spine[0].path, "OEBPS/Text/ch1.xhtml");
  EXPECT_EQ(epub->spine[0].ids, (std::vector<std::string>{"c1", "r1"}));
  EXPECT_EQ(epub->spine[0].media_type, "application/xhtml+xml");
  EXPECT_EQ(epub->spine[1].path, "OEBPS/Text/c 2.xhtml");
  EXPECT_EQ(epub->spine[1].media_type, "");

  ASSERT_EQ(epub->toc.size(), 2u);
  EXPECT_EQ(epub->toc[0].label, "Chapter One, again");
  EXPECT_EQ(epub->toc[0].href, "OEBPS/Text/c1.xhtml#start");
  EXPECT_EQ(epub->toc[1].label, "Part Two");
  EXPECT_EQ(epub->toc[1].href, std::nullopt);
  ASSERT_EQ(epub->toc[1].children.size(), 2u);
  EXPECT_EQ(epub->toc[1].children[1].label, "Two & B");
  EXPECT_EQ(epub->toc[1].children[1].href, "x.xhtml");
}

TEST_F(OpenEpubTest, TablesOfContentsThatAreMissingOrOdd) {
  const std::string two_lists = R"(<html><body><nav epub:type="toc"><ol><li><a href="a.xhtml">A</a></li></ol>
      <ol><li><a href="b.xhtml">B</a></li></ol></nav></body></html>)";
  auto second = open_epub_for_reading(write(
      "two.epub", {{"META-INF/container.xml", kContainer},
                   {"OEBPS/content.opf", package(R"(<item id="n" href="n.xhtml" properties="nav"/>)", "")},
                   {"OEBPS/n.xhtml", two_lists}}));
  ASSERT_TRUE(second);
  ASSERT_EQ(second->toc.size(), 1u);
  EXPECT_EQ(second->toc[0].label, "B");

  for (const char* entry : {"OEBPS/other.xhtml", "OEBPS/n.xhtml"}) {
    auto empty = open_epub_for_reading(write(
        "missing.epub", {{"META-INF/container.xml", kContainer},
                         {"OEBPS/content.opf", package(R"(<item id="n" href="n.xhtml" properties="nav"/>)", "")},
                         {entry, "<html><body><nav epub:type='toc'><ol><li>"}}));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->toc.empty()) << entry;
  }
}

TEST_F(OpenEpubTest, NcxEntries) {
  const std::string ncx = R"(<ncx><navMap>
      <navPoint id="p1"><navLabel><text>  Chapter

         One  </text><text>Ignored</text></navLabel><content src="Text/c1.xhtml#start"/>
        <navPoint><navLabel><text></text><text>Inner</text></navLabel><content src="c2.xhtml"/></navPoint>
      </navPoint></navMap></ncx>)";
  const std::string opf = package(R"(<item id="ncx" href="toc.ncx"/><item id="c1" href="Text/c1.xhtml"/>)",
                                  R"(<itemref idref="c1"/>)", R"( toc="ncx")");
  auto epub = open_epub_for_reading(
      write("e2.epub", {{"META-INF/container.xml", kContainer}, {"OEBPS/content.opf", opf}, {"OEBPS/toc.ncx", ncx}}));
  ASSERT_TRUE(epub) << message(epub.error());
  ASSERT_EQ(epub->toc.size(), 1u);
  EXPECT_EQ(epub->toc[0].label, "Chapter One");
  EXPECT_EQ(epub->toc[0].href, "OEBPS/Text/c1.xhtml#start");
  ASSERT_EQ(epub->toc[0].children.size(), 1u);
  EXPECT_EQ(epub->toc[0].children[0].label, "Inner");

  OpfPackage no_toc;
  EXPECT_FALSE(find_ncx_item(no_toc));
  no_toc.spine["toc"] = "missing";
  EXPECT_FALSE(find_ncx_item(no_toc));

  EXPECT_FALSE(read_ncx_entries("<ncx><navMap><navPoint>", "toc.ncx"));
}

TEST(TocDepth, DeepNestingEndsAtThirtyThreeLevels) {
  std::string ncx = "<ncx><navMap>";
  for (int i = 1; i <= 40; ++i) ncx += "<navPoint><navLabel><text>L" + std::to_string(i) + "</text></navLabel>";
  for (int i = 1; i <= 40; ++i) ncx += "</navPoint>";
  ncx += "</navMap></ncx>";
  auto entries = read_ncx_entries(ncx, "toc.ncx");
  ASSERT_TRUE(entries);
  const std::vector<TocEntry>* level = &*entries;
  std::size_t depth = 1;
  while (level->size() == 1 && !(*level)[0].children.empty()) {
    level = &(*level)[0].children;
    ++depth;
  }
  EXPECT_EQ(depth, 33u);
  ASSERT_EQ(level->size(), 8u);  // L33 to L40 in document order
  EXPECT_EQ((*level)[0].label, "L33");
  EXPECT_EQ((*level)[7].label, "L40");

  std::string nav = "<html><body><nav epub:type='toc'>";
  for (int i = 1; i <= 40; ++i) nav += "<ol><li><a>N" + std::to_string(i) + "</a>";
  for (int i = 1; i <= 40; ++i) nav += "</li></ol>";
  nav += "</nav></body></html>";
  OpfPackage p;
  p.manifest.push_back({{"id", "n"}, {"href", "n.xhtml"}, {"properties", "nav"}});
  auto zip = ZipArchive::open_bytes(make_test_zip({{"n.xhtml", nav}}));
  ASSERT_TRUE(zip);
  std::vector<TocEntry> toc = read_epub_toc(*zip, p, "content.opf");
  const std::vector<TocEntry>* nav_level = &toc;
  std::size_t nav_depth = 1;
  while (nav_level->size() == 1 && !(*nav_level)[0].children.empty()) {
    nav_level = &(*nav_level)[0].children;
    ++nav_depth;
  }
  EXPECT_EQ(nav_depth, 33u);
  EXPECT_EQ(nav_level->back().label, "N40");
}

TEST(TocDepth, VeryDeepNestingStaysQuick) {
  // A hundred thousand levels, read in linear time either way.
  constexpr int kDepth = 100000;
  std::string ncx = "<ncx><navMap>";
  for (int i = 0; i < kDepth; ++i) ncx += "<navPoint><navLabel><text>x</text></navLabel>";
  for (int i = 0; i < kDepth; ++i) ncx += "</navPoint>";
  ncx += "</navMap></ncx>";
  auto entries = read_ncx_entries(ncx, "toc.ncx");
  ASSERT_TRUE(entries);
  const std::vector<TocEntry>* level = &*entries;
  for (int i = 1; i < 33; ++i) level = &(*level)[0].children;
  EXPECT_EQ(level->size(), static_cast<std::size_t>(kDepth - 32));

  std::string nav = "<html><body><nav epub:type='toc'>";
  for (int i = 0; i < kDepth; ++i) nav += "<ol><li><a>x</a>";
  for (int i = 0; i < kDepth; ++i) nav += "</li></ol>";
  nav += "</nav></body></html>";
  OpfPackage p;
  p.manifest.push_back({{"id", "n"}, {"href", "n.xhtml"}, {"properties", "nav"}});
  auto zip = ZipArchive::open_bytes(make_test_zip({{"n.xhtml", nav, true}}));
  ASSERT_TRUE(zip);
  std::vector<TocEntry> toc = read_epub_toc(*zip, p, "content.opf");
  const std::vector<TocEntry>* nav_level = &toc;
  for (int i = 1; i < 33; ++i) nav_level = &(*nav_level)[0].children;
  EXPECT_EQ(nav_level->size(), static_cast<std::size_t>(kDepth - 32));
}

}  // namespace
}  // namespace quelp::core
