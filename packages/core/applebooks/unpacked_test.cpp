#include "core/applebooks/unpacked.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/platform/test_support.h"
#include "core/zip.h"

namespace quelp::core {
namespace {

using testing::TempDir;

std::vector<std::string> names_of(const ZipArchive& archive) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < archive.entry_count(); ++i) names.push_back(archive.entry(i).name);
  return names;
}

TEST(ApplebooksUnpacked, ZipsRegularFilesInPathOrderAfterAStoredMimetype) {
  TempDir dir;
  const std::string book = dir / "books/Lathe.epub";
  testing::write_file(book + "/mimetype", "application/epub+zip\n");
  testing::write_file(book + "/META-INF/container.xml", "<container/>");
  testing::write_file(book + "/OEBPS/content.opf", "<package/>");
  testing::write_file(book + "/OEBPS/a b.xhtml", std::string(4000, 'a'));
  testing::write_file(book + "/OEBPS/Z.css", "p{}");
  testing::write_file(book + "/iTunesMetadata.plist", "<plist/>");
  testing::write_file(book + "/iTunesMetadata-original.plist", "<plist/>");
  testing::write_file(book + "/.DS_Store", "ds");
  testing::write_file(book + "/OEBPS/.DS_Store", "ds");
  testing::write_file(dir / "secret.txt", "outside");
  std::filesystem::create_symlink(dir / "secret.txt", book + "/OEBPS/link.xhtml");
  std::filesystem::create_directories(dir / "elsewhere");
  testing::write_file(dir / "elsewhere/x.xhtml", "outside");
  std::filesystem::create_directory_symlink(dir / "elsewhere", book + "/linked");
  ASSERT_EQ(::mkfifo((book + "/OEBPS/pipe").c_str(), 0600), 0);
  std::filesystem::create_directories(dir / "staging");

  auto zipped = zip_applebooks_folder(book, dir / "staging", "ID-1/é:2");
  ASSERT_TRUE(zipped) << zipped.error();
  EXPECT_EQ(*zipped, dir / "staging/ID12.epub");
  auto archive = ZipArchive::open_bytes(testing::read_file(*zipped));
  ASSERT_TRUE(archive) << archive.error().message;
  EXPECT_EQ(names_of(*archive), (std::vector<std::string>{"mimetype", "META-INF/container.xml", "OEBPS/Z.css",
                                                          "OEBPS/a b.xhtml", "OEBPS/content.opf"}));
  EXPECT_EQ(archive->entry(0).method, 0);
  EXPECT_EQ(archive->read(0, 100).value(), "application/epub+zip");
  for (std::size_t i = 1; i < archive->entry_count(); ++i) EXPECT_EQ(archive->entry(i).method, 8) << i;
  EXPECT_EQ(archive->read(*archive->find("OEBPS/a b.xhtml"), 10000).value(), std::string(4000, 'a'));
  // The user's folder is as it was.
  EXPECT_EQ(testing::read_file(book + "/mimetype"), "application/epub+zip\n");
  EXPECT_TRUE(testing::exists(book + "/OEBPS/link.xhtml"));

  // An archive of that name already there is never overwritten.
  auto again = zip_applebooks_folder(book, dir / "staging", "ID12");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().starts_with(dir / "staging/ID12.epub: ")) << again.error();
  EXPECT_EQ(testing::read_file(*zipped).substr(0, 2), "PK");
}

TEST(ApplebooksUnpacked, AFolderThatCantBeReadFailsWithTheArchivesPathAndLeavesNoArchive) {
  TempDir dir;
  std::filesystem::create_directories(dir / "staging");
  auto zipped = zip_applebooks_folder(dir / "missing.epub", dir / "staging", "A");
  ASSERT_FALSE(zipped);
  EXPECT_TRUE(zipped.error().starts_with(dir / "staging/A.epub: ")) << zipped.error();
  EXPECT_TRUE(zipped.error().ends_with("(os error 2)")) << zipped.error();
  EXPECT_FALSE(testing::exists(dir / "staging/A.epub"));

  const std::string book = dir / "bad.epub";
  testing::write_file(book + "/ok.xhtml", "x");
  testing::write_file(book + "/bad\xff.xhtml", "x");
  zipped = zip_applebooks_folder(book, dir / "staging", "B");
  ASSERT_FALSE(zipped);
  EXPECT_EQ(zipped.error(), dir / "staging/B.epub: a file name isn't valid UTF-8");
  EXPECT_FALSE(testing::exists(dir / "staging/B.epub"));
}

}  // namespace
}  // namespace quelp::core
