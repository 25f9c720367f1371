#include "core/library/covers.h"

#include <gtest/gtest.h>

#include <attachedpictureframe.h>
#include <flacfile.h>
#include <flacpicture.h>
#include <id3v2tag.h>
#include <mp4coverart.h>
#include <mp4file.h>
#include <mp4tag.h>
#include <mpegfile.h>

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

std::string media_fixture(const std::string& name) { return std::string(QUELP_FIXTURES) + "/media/" + name; }

std::string copy_fixture(const TempDir& dir, const std::string& name, const std::string& as) {
  std::filesystem::create_directories(std::filesystem::path(dir / as).parent_path());
  std::filesystem::copy_file(media_fixture(name), dir / as);
  return dir / as;
}

TagLib::ByteVector bytes_of(std::string_view text) {
  return TagLib::ByteVector(text.data(), static_cast<unsigned>(text.size()));
}

void add_mp3_picture(const std::string& path, TagLib::ID3v2::AttachedPictureFrame::Type type, std::string_view bytes,
                     const char* mime) {
  TagLib::MPEG::File file(path.c_str());
  auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
  frame->setType(type);
  frame->setMimeType(mime);
  frame->setPicture(bytes_of(bytes));
  file.ID3v2Tag(true)->addFrame(frame);
  ASSERT_TRUE(file.save());
}

TEST(AudioCover, PicturesFromEachKindOfTag) {
  TempDir dir;
  using Apic = TagLib::ID3v2::AttachedPictureFrame;

  // The front cover is taken whatever the order; otherwise the first picture.
  const std::string mp3 = copy_fixture(dir, "lantern.mp3", "front.mp3");
  add_mp3_picture(mp3, Apic::BackCover, "back", "image/png");
  add_mp3_picture(mp3, Apic::FrontCover, "front", "image/jpg");
  auto front = read_audio_cover(mp3);
  ASSERT_TRUE(front) << format::display_format_error(front.error());
  ASSERT_TRUE(*front);
  EXPECT_EQ((*front)->bytes, "front");
  EXPECT_EQ((*front)->media_type, "image/jpeg");

  const std::string back_only = copy_fixture(dir, "lantern.mp3", "back.mp3");
  add_mp3_picture(back_only, Apic::BackCover, "back", "image/png");
  auto back = read_audio_cover(back_only);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->bytes, "back");
  EXPECT_EQ((*back)->media_type, "image/png");

  const std::string m4b = copy_fixture(dir, "lantern.m4b", "book.m4b");
  {
    TagLib::MP4::File file(m4b.c_str());
    TagLib::MP4::CoverArtList covers;
    covers.append(TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::PNG, bytes_of("png art")));
    file.tag()->setItem("covr", covers);
    ASSERT_TRUE(file.save());
  }
  auto mp4 = read_audio_cover(m4b);
  ASSERT_TRUE(mp4) << format::display_format_error(mp4.error());
  ASSERT_TRUE(*mp4);
  EXPECT_EQ((*mp4)->bytes, "png art");
  EXPECT_EQ((*mp4)->media_type, "image/png");

  const std::string flac = copy_fixture(dir, "tides.flac", "tides.flac");
  {
    TagLib::FLAC::File file(flac.c_str());
    auto* picture = new TagLib::FLAC::Picture;
    picture->setType(TagLib::FLAC::Picture::FrontCover);
    picture->setMimeType("image/gif");
    picture->setData(bytes_of("gif art"));
    file.addPicture(picture);
    ASSERT_TRUE(file.save());
  }
  auto vorbis = read_audio_cover(flac);
  ASSERT_TRUE(vorbis) << format::display_format_error(vorbis.error());
  ASSERT_TRUE(*vorbis);
  EXPECT_EQ((*vorbis)->bytes, "gif art");
  EXPECT_EQ((*vorbis)->media_type, "image/gif");

  auto none = read_audio_cover(media_fixture("lantern.mp3"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto bad = read_audio_cover(media_fixture("not-audio.mp3"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(format::display_format_error(bad.error())
                  .starts_with("invalid audiobook: " + media_fixture("not-audio.mp3") + ": "))
      << format::display_format_error(bad.error());
}

TEST(AudioCover, FolderTakesTheFirstTrackWithAPictureElseAnImageFile) {
  TempDir dir;
  for (const char* track : {"1.mp3", "2.mp3", "10.mp3"}) copy_fixture(dir, std::string("tracks/") + track, std::string("book/") + track);
  write_file(dir / "book/cover.jpg", "small c");
  write_file(dir / "book/Folder.PNG", "capital F");

  auto from_file = read_audio_cover(dir / "book");
  ASSERT_TRUE(from_file) << format::display_format_error(from_file.error());
  ASSERT_TRUE(*from_file);
  EXPECT_EQ((*from_file)->bytes, "capital F");
  EXPECT_EQ((*from_file)->media_type, "image/png");

  // Track order is 1, 2, 10: the picture of 10 loses to the one of 2.
  add_mp3_picture(dir / "book/10.mp3", TagLib::ID3v2::AttachedPictureFrame::FrontCover, "ten", "image/jpeg");
  add_mp3_picture(dir / "book/2.mp3", TagLib::ID3v2::AttachedPictureFrame::Other, "two", "image/jpeg");
  auto from_track = read_audio_cover(dir / "book");
  ASSERT_TRUE(from_track && *from_track);
  EXPECT_EQ((*from_track)->bytes, "two");

  // A track that cannot be read fails the whole folder.
  copy_fixture(dir, "not-audio.mp3", "book/0.mp3");
  EXPECT_FALSE(read_audio_cover(dir / "book"));
}

}  // namespace
}  // namespace quelp::core
