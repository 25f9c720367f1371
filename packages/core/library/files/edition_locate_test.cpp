#include "core/library/files/edition_locate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/library/disk/cover_cache.h"
#include "core/library/model/model_test_support.h"
#include "core/library/model/scan.h"
#include "core/platform/test_support.h"

namespace quelp::core {
namespace {

using testing::TempDir;
using testing::write_file;

const std::string empty_sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(HashFile, StreamsTheBytes) {
  TempDir dir;
  write_file(dir / "empty", "");
  EXPECT_EQ(hash_file_sha256(dir / "empty").value(), empty_sha256);
  const std::string chunk(65536, 'q');
  write_file(dir / "chunk", chunk);
  EXPECT_EQ(hash_file_sha256(dir / "chunk").value(), sha256_hex(chunk));
  const std::string longer = chunk + chunk + "tail";
  write_file(dir / "longer", longer);
  EXPECT_EQ(hash_edition_content_traced(dir / "longer").value(), sha256_hex(longer));

  auto missing = hash_file_sha256(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(format::display_format_error(missing.error()).starts_with("I/O error at " + dir / "missing" + ": "));
}

TEST(HashFile, LinksAreFollowed) {
  TempDir dir;
  write_file(dir / "book.epub", "bytes");
  write_file(dir / "Audio/01.mp3", "one");
  ASSERT_EQ(::symlink((dir / "book.epub").c_str(), (dir / "link.epub").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "Audio").c_str(), (dir / "AudioLink").c_str()), 0);
  EXPECT_EQ(hash_file_sha256(dir / "link.epub").value(), sha256_hex("bytes"));
  EXPECT_EQ(hash_file_sha256(dir / "AudioLink").value(), hash_audiobook_folder(dir / "Audio").value());
}

TEST(HashAudiobookFolder, TrackNamesAndBytesCountNotTheirOrder) {
  TempDir dir;
  write_file(dir / "Empty/cover.jpg", "not a track");
  EXPECT_EQ(hash_file_sha256(dir / "Empty").value(), empty_sha256);

  write_file(dir / "A/02.mp3", "two");
  write_file(dir / "A/01.MP3", "one");
  write_file(dir / "A/.hidden.mp3", "hidden");
  write_file(dir / "A/notes.txt", "other");
  const std::string expected =
      sha256_hex(sha256_hex("one") + "  01.MP3\n" + sha256_hex("two") + "  02.mp3\n");
  EXPECT_EQ(hash_audiobook_folder(dir / "A").value(), expected);

  write_file(dir / "B/01.MP3", "one");
  write_file(dir / "B/03.mp3", "two");  // one track renamed
  EXPECT_NE(hash_audiobook_folder(dir / "B").value(), expected);

  // The name is taken in its composed form.
  write_file(dir / "C/\xC3\xA9.mp3", "x");
  write_file(dir / "D/e\xCC\x81.mp3", "x");
  EXPECT_EQ(hash_audiobook_folder(dir / "C").value(), hash_audiobook_folder(dir / "D").value());

  // Two tracks of one composed name are ordered by their hashes.
  write_file(dir / "E/\xC3\xA9.mp3", "b");
  write_file(dir / "E/e\xCC\x81.mp3", "a");
  std::string first = sha256_hex("a"), second = sha256_hex("b");
  if (second < first) std::swap(first, second);
  EXPECT_EQ(hash_audiobook_folder(dir / "E").value(),
            sha256_hex(first + "  \xC3\xA9.mp3\n" + second + "  \xC3\xA9.mp3\n"));
}

TEST(LocateEditionFile, OwnFolderThenOtherFoldersInOrder) {
  TempDir dir;
  Book book = empty_book("A/B");
  book.other_folders = {"A/B 2", "A/C"};
  write_file(dir / "A/C/Ebook/T.epub", "x");
  EXPECT_EQ(locate_edition_file(dir.path(), book, "Ebook/T.epub"), dir / "A/C");
  EXPECT_EQ(locate_edition_file(dir.path(), book, "Ebook/Gone.epub"), dir / "A/B");
  write_file(dir / "A/B 2/Ebook/.P.epub.icloud", "");
  EXPECT_EQ(locate_edition_file(dir.path(), book, "Ebook/P.epub"), dir / "A/B 2");
}

TEST(PresentOrInIcloud, PlaceholderBesideTheFileAndFoldersForASlash) {
  TempDir dir;
  write_file(dir / "Ebook/.T.epub.icloud", "");
  write_file(dir / "Audio/01.mp3", "x");
  write_file(dir / "Plain", "x");
  EXPECT_TRUE(present_or_in_icloud(dir.path(), "Ebook/T.epub"));
  EXPECT_FALSE(present_or_in_icloud(dir.path(), "Ebook/U.epub"));
  EXPECT_TRUE(present_or_in_icloud(dir.path(), "Audio/"));
  EXPECT_FALSE(present_or_in_icloud(dir.path(), "Plain/"));
  EXPECT_TRUE(present_or_in_icloud(dir.path(), "Plain"));
}

TEST(DiscardCachedCover, ForgetsTheKeyAndRemovesTheFile) {
  TempDir dir;
  testing::ScopedEnv state("XDG_STATE_HOME", dir / "state");  // the library's lock
  LibraryModel library = empty_library_model(dir.path(), testing::device("dev-a"));
  const std::string cached = cover_cache_folder(dir.path()) + "/" + format::display_id(testing::edition_1) + ".jpg";
  write_file(cached, "jpeg");
  library.cover_files[testing::edition_1] = cached;
  library.cover_sources[testing::edition_1] = "key";
  library.cover_sources[testing::edition_2] = "other";
  discard_cached_cover(library, testing::edition_1);
  EXPECT_FALSE(testing::exists(cached));
  EXPECT_TRUE(library.cover_files.empty());
  EXPECT_EQ(library.cover_sources.size(), 1u);
  EXPECT_TRUE(library.issues.empty());
  discard_cached_cover(library, testing::edition_1);  // nothing left to forget
  EXPECT_TRUE(library.issues.empty());
}

}  // namespace
}  // namespace quelp::core
