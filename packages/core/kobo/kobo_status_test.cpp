#include "core/kobo/kobo_status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/kobo/library_copy.h"
#include "core/library/model/model_test_support.h"
#include "core/platform/test_support.h"

namespace quelp::core {
namespace {

using testing::device;

Book book_with(std::optional<format::ReadingStatus> status, std::string_view by, TimeMs at) {
  Book book = empty_book("A/B");
  book.status = status;
  if (status) book.field_stamps["status"] = EventStamp{device(by), at, 1};
  return book;
}

TEST(KoboStatus, WhatIsWrittenToTheKobo) {
  // Set on this Kobo: never written back.
  EXPECT_FALSE(kobo_read_status_to_write(book_with(format::ReadingStatus::Read, "kobo-1", 5000), "kobo-1", 1, 10));
  Book read = book_with(format::ReadingStatus::Read, "mac-1", 5000);
  Readthrough month;
  month.finished = format::PartialDate{2024, 3, std::nullopt, std::nullopt};
  read.readthroughs[testing::readthrough_1] = month;
  auto written = kobo_read_status_to_write(read, "kobo-1", 1, 4000);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->first, 2);
  EXPECT_EQ(written->second, 1709251200000u);  // 2024-03-01T00:00Z
  // The Kobo's time equal to the change: nothing.
  EXPECT_FALSE(kobo_read_status_to_write(read, "kobo-1", 1, 5000));
  Book reading = book_with(format::ReadingStatus::Reading, "mac-1", 5000);
  EXPECT_FALSE(kobo_read_status_to_write(reading, "kobo-1", 0, std::nullopt));
  EXPECT_EQ(kobo_read_status_to_write(reading, "kobo-1", 2, std::nullopt)->first, 1);
  Book stopped = book_with(format::ReadingStatus::Stopped, "mac-1", 7000);
  EXPECT_EQ(kobo_read_status_to_write(stopped, "kobo-1", 1, std::nullopt), (std::pair<KoboReadStatus, TimeMs>{0, 7000}));
  EXPECT_EQ(kobo_status_time(stopped, 0), 7000u);
  EXPECT_FALSE(kobo_status_time(stopped, 2));
  EXPECT_FALSE(kobo_read_status_to_write(book_with(std::nullopt, "mac-1", 0), "kobo-1", 1, std::nullopt));
}

TEST(KoboStatus, BookStems) {
  EXPECT_EQ(kobo_book_stem_from_path("quelp/Author/Title.kepub.epub"), "Title");
  EXPECT_EQ(kobo_book_stem_from_path("a/b.EPUB"), "bEPUB");
  EXPECT_EQ(kobo_book_stem_from_path("Dune (1965).kepub.epub"), kobo_book_stem_from_path("Dune 1965.epub"));
  EXPECT_EQ(kobo_book_stem_from_path("Cafe\u0301.epub"), kobo_book_stem_from_path("Caf\u00e9.epub"));
}

TEST(KoboStatus, AppleDoubleFilesGoFromTheSyncFolders) {
  namespace fs = std::filesystem;
  // Found by the clean-up's own walk, and by the walk of the library copy.
  for (bool from_copy : {false, true}) {
    testing::TempDir dir;
    testing::write_file(dir / "quelp/A/._book.kepub.epub", "");
    testing::write_file(dir / "quelp/A/._", "");
    fs::create_symlink("/nonexistent", dir / "quelp/A/._link");
    testing::write_file(dir / "quelp/._x/keep.txt", "");
    testing::write_file(dir / "quelp/.DS_Store", "");
    testing::write_file(dir / ".adds/quelp/._settings.json", "");
    testing::write_file(dir / "._root", "");
    if (from_copy) {
      testing::write_file(dir / "library/.quelp/quelp.json", "{}");
      std::vector<std::string> found;
      ASSERT_TRUE(copy_library_state_to_kobo(dir / "library", dir.path(), {}, {}, &found));
      std::ranges::sort(found);
      EXPECT_EQ(found, (std::vector<std::string>{"A/._", "A/._book.kepub.epub", "A/._link"}));
      remove_kobo_appledouble_files(dir.path(), &found);
    } else {
      remove_kobo_appledouble_files(dir.path());
    }
    EXPECT_FALSE(fs::exists(dir / "quelp/A/._book.kepub.epub")) << from_copy;
    EXPECT_FALSE(fs::exists(dir / "quelp/A/._")) << from_copy;
    EXPECT_FALSE(fs::is_symlink(dir / "quelp/A/._link")) << from_copy;
    EXPECT_TRUE(fs::exists(dir / "quelp/._x/keep.txt")) << from_copy;
    EXPECT_TRUE(fs::exists(dir / "quelp/.DS_Store")) << from_copy;
    EXPECT_FALSE(fs::exists(dir / ".adds/quelp/._settings.json")) << from_copy;
    EXPECT_TRUE(fs::exists(dir / "._root")) << from_copy;
  }
}

}  // namespace
}  // namespace quelp::core
