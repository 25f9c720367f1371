#include "core/epub/cover.h"

#include <gtest/gtest.h>

#include "core/epub/opf.h"
#include "core/platform/test_support.h"
#include "core/test_zip.h"

namespace quelp::core {
namespace {

using testing::make_test_zip;
using testing::TempDir;
using testing::TestZipEntry;

std::string package_text(std::string_view meta, std::string_view items) {
  return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="uid">
  <metadata xmlns:dc="http://purl.org/dc/elements/1.1/">
    <dc:identifier id="uid">x</dc:identifier><dc:title>T</dc:title>)") +
         std::string(meta) + "\n  </metadata>\n  <manifest>\n" + std::string(items) +
         "\n  </manifest>\n  <spine/>\n</package>\n";
}

OpfPackage package_of(std::string_view meta, std::string_view items) {
  auto package = read_opf_package(package_text(meta, items));
  EXPECT_TRUE(package) << format::display_format_error(package.error());
  return package ? *package : OpfPackage{};
}

TEST(OpfCover, RulesInOrder) {
  struct Case {
    const char* what;
    const char* meta;
    const char* items;
    std::optional<std::string> href;
  };
  const Case cases[] = {
      {"cover-image property wins over a named meta", R"(<meta name="cover" content="c1"/>)",
       R"(<item id="c1" href="a.jpg" media-type="image/jpeg"/>
          <item id="x" href="b.png" media-type="image/png" properties="nav cover-image"/>)",
       "b.png"},
      {"meta names the item", R"(<meta name="cover" content="c1"/>)",
       R"(<item id="pic" href="a.jpg" media-type="image/jpeg"/>
          <item id="c1" href="c.gif" media-type="image/gif"/>)",
       "c.gif"},
      {"an id holding cover in any case", "",
       R"(<item id="pic" href="a.jpg" media-type="image/jpeg"/>
          <item id="MyCover" href="m.jpg" media-type="image/jpeg"/>)",
       "m.jpg"},
      {"an item that is not an image is never the cover", R"(<meta name="cover" content="cover"/>)",
       R"(<item id="cover" href="cover.xhtml" media-type="application/xhtml+xml"/>)", std::nullopt},
      {"only the first cover meta counts, even without content",
       R"(<meta name="cover"/><meta name="cover" content="c1"/>)",
       R"(<item id="c1" href="a.jpg" media-type="image/jpeg"/>)", std::nullopt},
      {"a found item without href gives none", "",
       R"(<item id="cover" media-type="image/jpeg"/><item id="cover2" href="b.jpg" media-type="image/jpeg"/>)",
       std::nullopt},
      {"no images", "", R"(<item id="t" href="t.xhtml" media-type="application/xhtml+xml"/>)", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(opf_cover_href(package_of(c.meta, c.items)), c.href) << c.what;
  }

  auto item = opf_cover_item(package_of("", R"(<item id="cover" href="i/c.png" media-type="image/png"/>)"));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->href, "i/c.png");
  EXPECT_EQ(item->media_type, "image/png");
}

TEST(OpfCover, ExtensionOfEntryName) {
  const std::pair<const char*, const char*> cases[] = {
      {"OEBPS/images/Cover.JPEG", "jpeg"}, {"images/cover", "jpg"},  {"images/cover.picture", "jpg"},
      {"cover.", "jpg"},                   {"a.b/cover", "jpg"},     {"c.PnG", "png"},
      {"c.we-b", "jpg"},                   {"x/y.webp", "webp"},
  };
  for (const auto& [name, extension] : cases) EXPECT_EQ(epub_cover_extension(name), extension) << name;
}

std::string container_for(std::string_view opf_path) {
  return std::string(R"(<?xml version="1.0"?>
<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">
  <rootfiles><rootfile full-path=")") +
         std::string(opf_path) + R"(" media-type="application/oebps-package+xml"/></rootfiles>
</container>)";
}

TEST(EpubCover, ReadsTheCoverEntryUnchanged) {
  TempDir dir;
  const std::string image = "\x89PNG\r\n\x1a\n-not-decoded";
  auto write_epub = [&](const std::string& name, std::string_view items, std::vector<TestZipEntry> extra) {
    std::vector<TestZipEntry> entries = {
        {"mimetype", "application/epub+zip"},
        {"META-INF/container.xml", container_for("OEBPS/content.opf")},
        {"OEBPS/content.opf", package_text("", items), true},
    };
    for (auto& e : extra) entries.push_back(std::move(e));
    testing::write_file(dir / name, make_test_zip(entries));
    return dir / name;
  };

  // The href resolves against the package's folder, its fragment dropped.
  const std::string with_cover = write_epub(
      "a.epub", R"(<item id="cover" href="images/Cover.JPEG#x" media-type="image/jpeg"/>)",
      {{"OEBPS/images/Cover.JPEG", image, true}});
  auto found = read_epub_cover(with_cover);
  ASSERT_TRUE(found) << format::display_format_error(found.error());
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->bytes, image);
  EXPECT_EQ((*found)->extension, "jpeg");
  auto item = read_epub_cover_item(with_cover);
  ASSERT_TRUE(item && *item);
  EXPECT_EQ((*item)->href, "images/Cover.JPEG#x");
  EXPECT_EQ((*item)->media_type, "image/jpeg");

  auto missing = read_epub_cover(
      write_epub("b.epub", R"(<item id="cover" href="gone.jpg" media-type="image/jpeg"/>)", {}));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  auto empty = read_epub_cover(write_epub(
      "c.epub", R"(<item id="cover" href="c.jpg" media-type="image/jpeg"/>)", {{"OEBPS/c.jpg", ""}}));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);

  testing::write_file(dir / "broken.epub", "not a zip");
  auto broken = read_epub_cover(dir / "broken.epub");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(format::display_format_error(broken.error()).starts_with("invalid EPUB: "));

  auto absent = read_epub_cover(dir / "none.epub");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(format::display_format_error(absent.error()).starts_with("I/O error at "));
}

}  // namespace
}  // namespace quelp::core
