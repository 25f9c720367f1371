#include "core/library/covers.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/platform/test_support.h"

namespace quelp::core {
namespace {

using testing::TempDir;
using testing::write_file;

const std::string hash_a = "aa" + std::string(62, '0');
const std::string hash_b = "bb" + std::string(62, '0');

TEST(CoverTables, ExtensionsAndMediaTypes) {
  const std::pair<const char*, const char*> by_type[] = {
      {"image/png", "png"},      {"image/gif", "gif"},   {"image/webp", "webp"}, {"image/svg+xml", "svg"},
      {"image/jpeg", "jpg"},     {"image/tiff", "jpg"},  {"image/bmp", "jpg"},   {"image/PNG", "jpg"},
      {"", "jpg"},
  };
  for (const auto& [type, extension] : by_type) EXPECT_EQ(cover_extension_for_media_type(type), extension) << type;
  const std::pair<const char*, const char*> by_extension[] = {
      {"webp", "image/webp"}, {"png", "image/png"},  {"gif", "image/gif"},   {"svg", "image/svg+xml"},
      {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"}, {"tiff", "image/jpeg"}, {"PNG", "image/jpeg"},
  };
  for (const auto& [extension, type] : by_extension) {
    EXPECT_EQ(cover_media_type_for_extension(extension), type) << extension;
  }
}

TEST(StoredCover, FoundByStemWithItsExtensionsMediaType) {
  TempDir dir;
  const std::string covers = dir / "book/.quelp/covers";
  write_file(covers + "/" + hash_a + ".JPEG", "jpeg bytes");
  write_file(covers + "/" + hash_b + ".PNG", "png bytes");
  write_file(covers + "/" + hash_b + ".svg", "svg bytes");  // sorts after .PNG
  write_file(covers + "/.jpg", "no stem");

  auto a = read_stored_cover_named(dir / "book", hash_a);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->bytes, "jpeg bytes");
  EXPECT_EQ(a->media_type, "image/jpeg");

  auto b = read_stored_cover_named(dir / "book", hash_b);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->bytes, "png bytes");
  EXPECT_EQ(b->media_type, "image/png");

  EXPECT_FALSE(read_stored_cover_named(dir / "book", "cc" + std::string(62, '0')));
  EXPECT_FALSE(read_stored_cover_named(dir / "book", ""));
  EXPECT_FALSE(read_stored_cover_named(dir / "no-such-book", hash_a));
  // A stored cover that cannot be read gives none.
  std::filesystem::create_directories(covers + "/" + std::string(64, 'd') + ".jpg");
  EXPECT_FALSE(read_stored_cover_named(dir / "book", std::string(64, 'd')));
}

TEST(FolderCover, NamedImagesInPathOrder) {
  TempDir dir;
  write_file(dir / "book/cover.jpg", "small c");
  write_file(dir / "book/Folder.PNG", "capital F");
  write_file(dir / "book/track.mp3", "");
  auto found = read_folder_cover_image(dir / "book");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->bytes, "capital F");  // 'F' sorts before 'c'
  EXPECT_EQ(found->media_type, "image/png");

  write_file(dir / "other/COVER.JPEG", "jpeg");
  write_file(dir / "other/back.png", "not a cover name");
  found = read_folder_cover_image(dir / "other");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->bytes, "jpeg");
  EXPECT_EQ(found->media_type, "image/jpeg");

  write_file(dir / "none/front.jpg", "");
  EXPECT_FALSE(read_folder_cover_image(dir / "none"));
  EXPECT_FALSE(read_folder_cover_image(dir / "missing"));
}

}  // namespace
}  // namespace quelp::core
