#include "core/library/index/covers.h"

#include <gtest/gtest.h>

#include <attachedpictureframe.h>
#include <flacfile.h>
#include <flacpicture.h>
#include <id3v2tag.h>
#include <mp4coverart.h>
#include <mp4file.h>
#include <mp4tag.h>
#include <mpegfile.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "core/image.h"
#include "core/library/read/edition_reader.h"
#include "core/library/index/launch_cache.h"
#include "core/library/disk/lock.h"
#include "core/library/model/lookup.h"
#include "core/library/model/model.h"
#include "core/library/model/scan.h"
#include "core/platform/test_support.h"
#include "core/test_zip.h"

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


// ---------------------------------------------------------------- the covers step

const format::BookId book_1 = format::parse_id<format::BookId>("01j00000000000000000000b01").value();
const format::BookId book_2 = format::parse_id<format::BookId>("01j00000000000000000000b02").value();
const format::BookId book_3 = format::parse_id<format::BookId>("01j00000000000000000000b03").value();
const format::EditionId ebook = format::parse_id<format::EditionId>("01j00000000000000000000e01").value();
const format::EditionId audio = format::parse_id<format::EditionId>("01j00000000000000000000e02").value();
const format::EditionId print = format::parse_id<format::EditionId>("01j00000000000000000000e03").value();

std::string epub_with_cover(std::optional<std::string> png) {
  const std::string container = R"(<?xml version="1.0"?>
<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">
  <rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles>
</container>)";
  const std::string items = png ? R"(<item id="cover" href="images/cover.png" media-type="image/png"/>)" : "";
  const std::string opf = R"(<?xml version="1.0" encoding="UTF-8"?>
<package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="uid">
  <metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="uid">x</dc:identifier><dc:title>T</dc:title></metadata>
  <manifest>)" + items + R"(</manifest><spine/>
</package>)";
  std::vector<testing::TestZipEntry> entries = {{"mimetype", "application/epub+zip"},
                                                {"META-INF/container.xml", container},
                                                {"OEBPS/content.opf", opf}};
  if (png) entries.push_back({"OEBPS/images/cover.png", *png});
  return testing::make_test_zip(entries);
}

void set_pending_cover(Edition& edition, const std::string& hash, std::uint64_t sequence) {
  MetadataEdit edit;
  edit.stamp = EventStamp{format::parse_device_id("dev-a").value(), 1000 + static_cast<TimeMs>(sequence), sequence};
  edit.changes.cover = hash;
  edition.metadata_edits.push_back(std::move(edit));
}

// A library of three books: an EPUB whose package names a PNG cover, an MP3
// with a front-cover picture, and a print edition whose pending change names
// a stored cover.
struct CoverLibrary {
  TempDir dir;
  LibraryModel library = empty_library_model(dir / "lib", format::parse_device_id("dev-a").value());
  std::string stored_hash;

  CoverLibrary() {
    // This device's lock of the library, kept beside it rather than in the
    // user's state folder.
    std::filesystem::create_directories(dir / "locks");
    library.lock = std::make_shared<LibraryLock>(LibraryLock::open(dir / "locks", root(), "dev-a").value());
    write_file(root() + "/A/Lantern/Lantern.epub", epub_with_cover("epub png"));
    Book& b1 = add_book(book_1, "A/Lantern");
    b1.editions[ebook].file = "Lantern.epub";
    b1.editions[ebook].hash = std::string(64, '1');

    const std::string mp3 = copy_fixture(dir, "lantern.mp3", "lib/B/Tides/Tides.mp3");
    add_mp3_picture(mp3, TagLib::ID3v2::AttachedPictureFrame::FrontCover, "mp3 jpeg", "image/jpeg");
    Book& b2 = add_book(book_2, "B/Tides");
    b2.editions[audio].file = "Tides.mp3";
    b2.editions[audio].hash = std::string(64, '2');
    b2.editions[audio].kind = format::EditionKind::Audiobook;

    stored_hash = sha256_hex("stored jpeg");
    write_file(root() + "/C/Salt/.quelp/covers/" + stored_hash + ".JPEG", "stored jpeg");
    Book& b3 = add_book(book_3, "C/Salt");
    b3.editions[print].kind = format::EditionKind::Print;
    set_pending_cover(b3.editions[print], stored_hash, 1);
  }

  std::string root() const { return dir / "lib"; }
  std::string cache() const { return root() + "/.quelp/cache/covers"; }
  std::string cached(format::EditionId edition, std::string_view extension) const {
    return cache() + "/" + format::display_id(edition) + "." + std::string(extension);
  }
  Book& add_book(format::BookId id, std::string folder) {
    return library.books.emplace(id, empty_book(std::move(folder))).first->second;
  }
  // The cache folder's files and their contents.
  std::map<std::string, std::string> cache_files() const {
    std::map<std::string, std::string> files;
    if (!std::filesystem::exists(cache())) return files;
    for (const auto& entry : std::filesystem::directory_iterator(cache())) {
      files[entry.path().filename().string()] = testing::read_file(entry.path().string());
    }
    return files;
  }
  std::string name(format::EditionId edition, std::string_view extension) const {
    return format::display_id(edition) + "." + std::string(extension);
  }
};

TEST(CoversStep, CacheFollowsAddsChangesAndRemovals) {
  CoverLibrary lib;
  find_edition_covers(lib.library, std::nullopt);
  using Files = std::map<std::string, std::string>;
  EXPECT_EQ(lib.cache_files(), (Files{{lib.name(ebook, "png"), "epub png"},
                                      {lib.name(audio, "jpg"), "mp3 jpeg"},
                                      {lib.name(print, "jpg"), "stored jpeg"}}));
  EXPECT_EQ(lib.library.cover_files.size(), 3u);
  EXPECT_EQ(lib.library.changed_books, (std::set<format::BookId>{book_1, book_2, book_3}));
  EXPECT_TRUE(lib.library.issues.empty());

  // Unchanged keys: no edition is handled, so a cached file taken away behind
  // the step's back is not made again, and the missing EPUB is not read.
  std::filesystem::remove(lib.cached(audio, "jpg"));
  std::filesystem::remove(lib.root() + "/A/Lantern/Lantern.epub");
  lib.library.changed_books.clear();
  find_edition_covers(lib.library, std::nullopt);
  EXPECT_EQ(lib.cache_files().size(), 2u);
  EXPECT_TRUE(lib.library.changed_books.empty());

  // The EPUB changes to one without a cover: its cached cover goes. The print
  // edition's pending cover changes to an SVG: the JPEG gives way to it.
  write_file(lib.root() + "/A/Lantern/Lantern.epub", epub_with_cover(std::nullopt));
  lib.library.books.at(book_1).editions.at(ebook).hash = std::string(64, '3');
  const std::string svg_hash = sha256_hex("<svg/>");
  write_file(lib.root() + "/C/Salt/.quelp/covers/" + svg_hash + ".svg", "<svg/>");
  set_pending_cover(lib.library.books.at(book_3).editions.at(print), svg_hash, 2);
  find_edition_covers(lib.library, std::nullopt);
  EXPECT_EQ(lib.cache_files(), (Files{{lib.name(print, "svg"), "<svg/>"}}));
  EXPECT_FALSE(lib.library.cover_files.contains(ebook));
  EXPECT_EQ(lib.library.cover_files.at(print), lib.cached(print, "svg"));
  EXPECT_EQ(lib.library.changed_books, (std::set<format::BookId>{book_1, book_3}));

  // One book alone; an unknown book does nothing.
  lib.library.cover_sources.clear();
  find_edition_covers(lib.library, format::parse_id<format::BookId>("01j00000000000000000000b09").value());
  EXPECT_TRUE(lib.library.cover_sources.empty());
  find_edition_covers(lib.library, book_2);
  EXPECT_EQ(lib.library.cover_sources.size(), 1u);
  EXPECT_EQ(lib.cache_files().at(lib.name(audio, "jpg")), "mp3 jpeg");
}

TEST(CoversStep, SeveralBooksAtOnceAreTheBooksNamed) {
  CoverLibrary lib;
  const format::BookId unknown = format::parse_id<format::BookId>("01j00000000000000000000b09").value();
  find_edition_covers(lib.library, std::vector<format::BookId>{book_1, book_3, unknown});
  using Files = std::map<std::string, std::string>;
  EXPECT_EQ(lib.cache_files(), (Files{{lib.name(ebook, "png"), "epub png"}, {lib.name(print, "jpg"), "stored jpeg"}}));
  EXPECT_EQ(lib.library.changed_books, (std::set<format::BookId>{book_1, book_3}));
  EXPECT_TRUE(lib.library.issues.empty());
}

TEST(CoversStep, WhereTheIndexFoundACoverCountsOnlyForTheSameFile) {
  CoverLibrary lib;
  const std::string epub = lib.root() + "/A/Lantern/Lantern.epub";
  // Reading the EPUB for the index finds the entry its package names, in
  // the file as it is.
  std::optional<EpubCoverFound> found;
  ASSERT_TRUE(read_epub_details(epub, &found));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->entry, "OEBPS/images/cover.png");
  EXPECT_EQ(found->file, file_identity(epub));

  // Found in this very file, the entry is read as found: one that is not
  // there gives no cover, though the package names one.
  lib.library.epub_covers_found[ebook] = EpubCoverFound{found->file, "OEBPS/images/other.png"};
  find_edition_covers(lib.library, book_1);
  EXPECT_FALSE(lib.cache_files().contains(lib.name(ebook, "png")));
  // The step lets what was found go.
  EXPECT_TRUE(lib.library.epub_covers_found.empty());

  // The same file written again is another: its package is read.
  write_file(epub, epub_with_cover("epub png"));
  lib.library.books.at(book_1).editions.at(ebook).hash = std::string(64, '4');
  lib.library.epub_covers_found[ebook] = EpubCoverFound{found->file, "OEBPS/images/other.png"};
  find_edition_covers(lib.library, book_1);
  EXPECT_EQ(lib.cache_files().at(lib.name(ebook, "png")), "epub png");
}

TEST(CoversStep, NewProcessKeepsAnEqualStoredCoverAndRetriesAMissingOne) {
  CoverLibrary lib;
  find_edition_covers(lib.library, std::nullopt);
  const std::string print_file = lib.cached(print, "jpg");
  const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  std::filesystem::last_write_time(print_file, old_time);

  // A new process: no keys known, the cache listed again.
  lib.library.cover_sources.clear();
  lib.library.changed_books.clear();
  find_edition_covers(lib.library, std::nullopt);
  EXPECT_EQ(std::filesystem::last_write_time(print_file), old_time);  // equal by hash: not rewritten
  EXPECT_EQ(lib.library.changed_books, (std::set<format::BookId>{book_1, book_2}));

  // A pending cover whose stored file is not there yet leaves no key behind,
  // so the next run tries again and finds it.
  const std::string later = sha256_hex("later png");
  set_pending_cover(lib.library.books.at(book_3).editions.at(print), later, 2);
  find_edition_covers(lib.library, std::nullopt);
  EXPECT_FALSE(lib.library.cover_sources.contains(print));
  EXPECT_EQ(lib.cache_files().at(lib.name(print, "jpg")), "stored jpeg");
  write_file(lib.root() + "/C/Salt/.quelp/covers/" + later + ".png", "later png");
  find_edition_covers(lib.library, std::nullopt);
  EXPECT_EQ(lib.library.cover_sources.at(print), later);
  EXPECT_FALSE(lib.cache_files().contains(lib.name(print, "jpg")));
  EXPECT_EQ(lib.cache_files().at(lib.name(print, "png")), "later png");
}

TEST(CoversStep, ANewProcessTrustsTheKeptSourcesWhereTheCacheFolderAgrees) {
  CoverLibrary lib;
  find_edition_covers(lib.library, std::nullopt);
  LaunchCache kept = launch_cache_of(lib.library);
  ASSERT_EQ(kept.covers.size(), 3u);
  EXPECT_EQ(kept.covers.at(ebook), (CoverSource{std::string(64, '1'), true}));

  // A new process: the kept sources, and the cache folder listed again. The
  // audiobook's cached file went behind its back; the print edition's source
  // is said to have made no cover, yet a file is there.
  lib.library.cover_sources.clear();
  lib.library.changed_books.clear();
  kept.covers.at(print).cached = false;
  lib.library.launch_covers = kept.covers;
  std::filesystem::remove(lib.cached(audio, "jpg"));
  lib.library.cover_files.erase(audio);
  take_launch_covers(lib.library);
  EXPECT_TRUE(lib.library.launch_covers.empty());
  EXPECT_EQ(lib.library.cover_sources, (std::map<format::EditionId, std::string>{{ebook, std::string(64, '1')}}));

  // Only the editions whose kept source was not taken are handled.
  std::filesystem::remove(lib.root() + "/A/Lantern/Lantern.epub");  // not opened again
  find_edition_covers(lib.library, std::nullopt);
  EXPECT_EQ(lib.library.changed_books, (std::set<format::BookId>{book_2}));
  EXPECT_EQ(lib.cache_files().at(lib.name(audio, "jpg")), "mp3 jpeg");
  EXPECT_EQ(lib.library.cover_sources.size(), 3u);
}

TEST(CoversStep, ReadOnlyLibraryAndWriteFailures) {
  CoverLibrary read_only;
  read_only.library.writable = false;
  find_edition_covers(read_only.library, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(read_only.cache()));
  EXPECT_EQ(read_only.library.cover_sources.size(), 3u);
  EXPECT_TRUE(read_only.library.changed_books.empty());
  EXPECT_TRUE(read_only.library.cover_files.empty());

  // A cache folder that cannot be made: one issue per cover, none cached.
  CoverLibrary blocked;
  write_file(blocked.root() + "/.quelp/cache/covers", "a file in the way");
  find_edition_covers(blocked.library, std::nullopt);
  EXPECT_TRUE(blocked.library.cover_files.empty());
  ASSERT_EQ(blocked.library.issues.size(), 3u);
  EXPECT_EQ(blocked.library.issues[0].path, ".quelp/cache/covers/" + blocked.name(ebook, "png"));
}

// More covers than workers, read and written in several batches: each
// edition's file holds its own cover; one that can't be written, and one
// (in a later batch) whose earlier file can't be removed, each give their
// issue in edition order and leave the rest alone.
TEST(CoversStep, ManyCoversWrittenTogetherEachToItsOwnFile) {
  CoverLibrary lib;
  std::vector<format::EditionId> editions;
  for (int i = 0; i < 200; ++i) {
    const std::string n = fmt::format("{:03}", i);
    const auto book = format::parse_id<format::BookId>("01j00000000000000000001" + n).value();
    const auto edition = format::parse_id<format::EditionId>("01j00000000000000000002" + n).value();
    write_file(lib.root() + "/D/Book " + n + "/Book.epub", epub_with_cover("png " + n));
    Edition& added = lib.add_book(book, "D/Book " + n).editions[edition];
    added.file = "Book.epub";
    added.hash = std::string(61, '4') + n;
    editions.push_back(edition);
  }
  // A folder in the way of edition 7's file; edition 150 has an earlier file
  // recorded that is a folder with a file in it, so it can't be removed.
  write_file(lib.cached(editions[7], "png") + "/in the way", "x");
  const std::string earlier = lib.cache() + "/earlier";
  write_file(earlier + "/kept", "x");
  lib.library.cover_files[editions[150]] = earlier;

  find_edition_covers(lib.library, std::nullopt);
  for (int i = 0; i < 200; ++i) {
    if (i == 7) continue;
    EXPECT_EQ(testing::read_file(lib.cached(editions[i], "png")), fmt::format("png {:03}", i)) << i;
    EXPECT_EQ(lib.library.cover_files.at(editions[i]), lib.cached(editions[i], "png")) << i;
  }
  EXPECT_FALSE(lib.library.cover_files.contains(editions[7]));
  ASSERT_EQ(lib.library.issues.size(), 2u);
  EXPECT_EQ(lib.library.issues[0].path, ".quelp/cache/covers/" + lib.name(editions[7], "png"));
  EXPECT_EQ(lib.library.issues[1].path, ".quelp/cache/covers/earlier");
  EXPECT_TRUE(std::filesystem::exists(earlier + "/kept"));
  EXPECT_TRUE(std::filesystem::exists(lib.cached(editions[7], "png") + "/in the way"));
}


std::string fixture_bytes(const std::string& name) {
  return testing::read_file(std::string(QUELP_FIXTURES) + "/images/" + name);
}

std::size_t line_count(const std::string& path) {
  const std::string text = testing::read_file(path);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::span<const std::uint8_t> as_span(const std::string& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

TEST(SetEditionCover, KeepsOrConvertsToTheCurrentCoversFormat) {
  CoverLibrary lib;
  find_edition_covers(lib.library, std::nullopt);
  // 16×16 transparent red, large enough that JPEG blocks show no neighbours.
  DecodedImage clear{16, 16, PixelLayout::Rgba, {}};
  for (int i = 0; i < 16 * 16; ++i) clear.pixels.insert(clear.pixels.end(), {255, 0, 0, 0});
  auto encoded = encode_png(clear);
  ASSERT_TRUE(encoded);
  const std::string png(encoded->begin(), encoded->end());
  const std::string png_hash = sha256_hex(png);

  // The EPUB's cover item is a PNG: the bytes are stored as they are, and the
  // covers step caches them in the same run.
  ASSERT_TRUE(set_edition_cover(lib.library, book_1, ebook, png));
  EXPECT_EQ(testing::read_file(lib.root() + "/A/Lantern/.quelp/covers/" + png_hash + ".png"), png);
  EXPECT_EQ(edition_pending_cover(lib.library.books.at(book_1).editions.at(ebook)), png_hash);
  EXPECT_EQ(lib.cache_files().at(lib.name(ebook, "png")), png);

  // The audiobook's cached cover is a JPEG: the PNG becomes a JPEG, its
  // transparent pixels white.
  ASSERT_TRUE(set_edition_cover(lib.library, book_2, audio, png));
  auto jpeg_hash = edition_pending_cover(lib.library.books.at(book_2).editions.at(audio));
  ASSERT_TRUE(jpeg_hash);
  const std::string jpeg = testing::read_file(lib.root() + "/B/Tides/.quelp/covers/" + *jpeg_hash + ".jpg");
  EXPECT_EQ(sha256_hex(jpeg), *jpeg_hash);
  auto decoded = decode_image(as_span(jpeg));
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_EQ(decoded->layout, PixelLayout::Rgb);
  EXPECT_EQ(decoded->width, 16u);
  EXPECT_TRUE(std::all_of(decoded->pixels.begin(), decoded->pixels.end(), [](std::uint8_t v) { return v > 250; }));
  EXPECT_EQ(lib.cache_files().at(lib.name(audio, "jpg")), jpeg);

  // A print edition whose cached cover is a PNG: JPEG bytes become a PNG.
  lib.library.cover_files[print] = lib.cached(print, "png");
  ASSERT_TRUE(set_edition_cover(lib.library, book_3, print, fixture_bytes("rgb.jpg")));
  auto png_from_jpeg = edition_pending_cover(lib.library.books.at(book_3).editions.at(print));
  ASSERT_TRUE(png_from_jpeg);
  const std::string converted = testing::read_file(lib.root() + "/C/Salt/.quelp/covers/" + *png_from_jpeg + ".png");
  EXPECT_EQ(sniff_image_format(as_span(converted)), ImageFormat::Png);
}

TEST(SetEditionCover, RefusalsRepeatsAndThePrimaryEdition) {
  CoverLibrary lib;
  const std::string log = lib.root() + "/A/Lantern/.quelp/dev-a.jsonl";
  const std::string png = fixture_bytes("rgba.png");

  auto not_image = set_edition_cover(lib.library, book_1, ebook, "plain text");
  ASSERT_FALSE(not_image);
  EXPECT_EQ(format::display_format_error(not_image.error()), "invalid image: the image format could not be determined");
  auto bmp = set_edition_cover(lib.library, book_1, ebook, fixture_bytes("rgb.bmp"));
  ASSERT_FALSE(bmp);
  EXPECT_EQ(format::display_format_error(bmp.error()), "invalid image: BMP images are not supported");
  auto unknown = set_edition_cover(lib.library, book_1, audio, png);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(format::display_format_error(unknown.error()), "invalid edition: " + format::display_id(audio));
  EXPECT_FALSE(testing::exists(log));
  EXPECT_FALSE(testing::exists(lib.root() + "/A/Lantern/.quelp/covers"));

  // The same cover twice: the file is not written again, the event is.
  ASSERT_TRUE(set_edition_cover(lib.library, book_1, ebook, png));
  const std::string stored = lib.root() + "/A/Lantern/.quelp/covers/" + sha256_hex(png) + ".png";
  const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  std::filesystem::last_write_time(stored, old_time);
  const std::size_t lines = line_count(log);
  ASSERT_TRUE(set_edition_cover(lib.library, book_1, ebook, png));
  EXPECT_EQ(std::filesystem::last_write_time(stored), old_time);
  EXPECT_EQ(line_count(log), lines + 1);

  // Setting the primary edition it already is still records the event.
  ASSERT_TRUE(set_primary_edition(lib.library, book_1, ebook));
  ASSERT_TRUE(set_primary_edition(lib.library, book_1, ebook));
  EXPECT_EQ(line_count(log), lines + 3);
  EXPECT_EQ(lib.library.books.at(book_1).primary_edition, ebook);
  auto wrong = set_primary_edition(lib.library, book_1, print);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(format::display_format_error(wrong.error()), "invalid edition: " + format::display_id(print));
}

}  // namespace
}  // namespace quelp::core
