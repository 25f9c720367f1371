#include "core/library/changes/book_file_renames.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/library/model/change_test_support.h"
#include "format/event.h"

namespace quelp::core {
namespace {

using format::EventKind;
using format::make_event;
using testing::book_1;
using testing::edition_1;
using testing::edition_2;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

// A name exists when its folder holds it in any letter case, as on a file
// system that ignores case.
bool exists_ignoring_case(const std::string &path) {
  auto lower = [](std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const fs::path p(path);
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(p.parent_path(), ec))
    if (lower(entry.path().filename().string()) == lower(p.filename().string())) return true;
  return false;
}

// book_1 in Author/Title with an EPUB at Ebook/Old.epub whose indexed record
// is "Dune" by Frank Herbert, 1965: its planned home is
// Frank Herbert/Dune/Ebook/Dune - Frank Herbert.epub.
class BookFileRenames : public testing::LibraryForChanges {
 protected:
  std::string planned_book = root + "/Frank Herbert/Dune";
  std::string planned_file = "Ebook/Dune - Frank Herbert.epub";

  void SetUp() override {
    LibraryForChanges::SetUp();
    add_edition(edition_1, "Ebook/Old.epub");
    write_file(folder + "/Ebook/Old.epub", "epub bytes");
    IndexedBook &entry = model.index.books[book_1];
    entry.path = "Author/Title";
    IndexedEdition &indexed = entry.editions[edition_1];
    indexed.file = "Ebook/Old.epub";
    indexed.hash = testing::hash_a;
    indexed.epub = "3.0";
    indexed.metadata.title = "Dune";
    indexed.metadata.creators = {format::Creator{"Frank Herbert", {"aut"}, std::nullopt}};
    indexed.metadata.published = "1965-08-01";
  }
  WriteStep rename() { return rename_book_files(model, book_1, 0); }
  std::vector<format::EditionUpdated> updates(const std::string &book_folder) {
    return logged<EventKind::EditionUpdated>(book_folder);
  }
};

TEST_F(BookFileRenames, TheFileItsSidecarAndTheBookFolderMoveAndTheEmptyAuthorFolderGoes) {
  fs::create_directories(folder + "/Ebook/Old.sdr");
  write_file(folder + "/Ebook/Old.sdr/metadata.lua", "notes");

  auto outcome = rename();
  ASSERT_TRUE(outcome) << format::display_format_error(outcome.error());
  EXPECT_EQ(*outcome, WriteOutcome::Changed);
  EXPECT_EQ(read_file(planned_book + "/" + planned_file), "epub bytes");
  EXPECT_EQ(read_file(planned_book + "/Ebook/Dune - Frank Herbert.sdr/metadata.lua"), "notes");
  EXPECT_FALSE(fs::exists(root + "/Author"));
  auto updated = updates(planned_book);
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].id, edition_1);
  EXPECT_EQ(updated[0].file, planned_file);
  EXPECT_FALSE(updated[0].hash || updated[0].kind);
  EXPECT_EQ(model.books.at(book_1).folder, "Frank Herbert/Dune");
  EXPECT_EQ(model.books.at(book_1).editions.at(edition_1).file, planned_file);
  EXPECT_EQ(model.index.books.at(book_1).path, "Frank Herbert/Dune");
  EXPECT_EQ(model.index.books.at(book_1).editions.at(edition_1).file, planned_file);

  auto again = rename();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, WriteOutcome::InLine);
}

TEST_F(BookFileRenames, AFileAtThePlannedNameStaysAndIsReported) {
  write_file(folder + "/" + planned_file, "the user's own");
  const std::size_t first = model.issues.size();

  auto outcome = rename();
  ASSERT_TRUE(outcome) << format::display_format_error(outcome.error());
  EXPECT_EQ(read_file(planned_book + "/" + planned_file), "the user's own");
  EXPECT_EQ(read_file(planned_book + "/Ebook/Old.epub"), "epub bytes");
  EXPECT_TRUE(updates(planned_book).empty());
  EXPECT_EQ(model.books.at(book_1).editions.at(edition_1).file, "Ebook/Old.epub");
  ASSERT_EQ(model.issues.size(), first + 1);
  EXPECT_EQ(model.issues[first].kind, LibraryIssueKind::Unreadable);
  EXPECT_EQ(model.issues[first].details.front(),
            "couldn't move Author/Title/Ebook/Old.epub to Author/Title/" + planned_file +
                ": something of that name is there already");
}

TEST_F(BookFileRenames, ATakenBookFolderGivesTheYearThenANumber) {
  fs::create_directories(planned_book);
  ASSERT_TRUE(rename());
  EXPECT_EQ(model.books.at(book_1).folder, "Frank Herbert/Dune (1965)");
  EXPECT_TRUE(fs::exists(root + "/Frank Herbert/Dune (1965)/" + planned_file));

  // Another book takes the year's name: this one stays where it is.
  auto stays = rename();
  ASSERT_TRUE(stays);
  EXPECT_EQ(*stays, WriteOutcome::InLine);
}

TEST_F(BookFileRenames, AFolderNamedWithTheYearTooGivesTwo) {
  fs::create_directories(planned_book);
  fs::create_directories(planned_book + " (1965)");
  ASSERT_TRUE(rename());
  EXPECT_EQ(model.books.at(book_1).folder, "Frank Herbert/Dune (2)");
}

TEST_F(BookFileRenames, ACaseOnlyChangeClashesOnAFileSystemThatIgnoresCase) {
  // Already in its planned place but for the case of the title folder and
  // the edition folder.
  fs::create_directories(root + "/Frank Herbert");
  fs::rename(folder, root + "/Frank Herbert/dune");
  fs::rename(root + "/Frank Herbert/dune/Ebook", root + "/Frank Herbert/dune/ebook");
  fs::remove(root + "/Author");
  model.books.at(book_1).folder = "Frank Herbert/dune";
  model.index.books.at(book_1).path = "Frank Herbert/dune";
  record(make_event<EventKind::EditionUpdated>(format::EditionUpdated{edition_1, "ebook/Old.epub", {}, {}, {}}));
  model.index.books.at(book_1).editions.at(edition_1).file = "ebook/Old.epub";
  set_path_exists_test(exists_ignoring_case);
  auto outcome = rename();
  set_path_exists_test(nullptr);
  ASSERT_TRUE(outcome) << format::display_format_error(outcome.error());
  // The edition folder's move is skipped; the book folder takes the year.
  EXPECT_EQ(model.books.at(book_1).editions.at(edition_1).file, "ebook/Old.epub");
  EXPECT_EQ(model.books.at(book_1).folder, "Frank Herbert/Dune (1965)");
}

TEST_F(BookFileRenames, NothingMovesWhileTheDiskOrTheWorkIsUnsettled) {
  struct Case {
    const char *what;
    std::function<void()> arrange;
    WriteOutcome outcome;
  };
  const std::vector<Case> cases{
      {"missing file", [&] { fs::remove(folder + "/Ebook/Old.epub"); }, WriteOutcome::InLine},
      {"stray folder", [&] { fs::create_directories(folder + "/Extras"); }, WriteOutcome::InLine},
      {"index disagrees", [&] { model.index.books.at(book_1).editions.at(edition_1).hash = testing::hash_b; },
       WriteOutcome::InLine},
      {"index unread", [&] { model.index_unread = true; }, WriteOutcome::InLine},
      {"pending work",
       [&] {
         format::MetadataChanges changes;
         changes.publisher = "House";
         record(make_event<EventKind::MetadataUpdated>(format::MetadataUpdated{edition_1, changes}));
       },
       WriteOutcome::HeldBack},
      {"recent change",
       [&] {
         model.wall_times.clear();
         now = model.books.at(book_1).editions_changed_at - 1;
       }, WriteOutcome::HeldBack},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case &c = cases[i];
    if (i > 0) {
      TearDown();
      fs::remove_all(root);
      model = empty_library_model(root, testing::device("dev-a"));
      now = 1717200000000;
      SetUp();
    }
    c.arrange();
    auto outcome = rename();
    ASSERT_TRUE(outcome) << c.what;
    EXPECT_EQ(*outcome, c.outcome) << c.what;
    EXPECT_EQ(model.books.at(book_1).folder, "Author/Title") << c.what;
    EXPECT_FALSE(fs::exists(planned_book)) << c.what;
  }
}

TEST_F(BookFileRenames, APrintEditionGetsItsFolderOrTakesOverALeftoverEmptyOne) {
  add_edition(edition_2, std::nullopt);
  fs::create_directories(folder + "/Print (2)");
  write_file(folder + "/Print (2)/.DS_Store", "");
  ASSERT_TRUE(rename());
  EXPECT_TRUE(fs::is_directory(planned_book + "/Print"));
  EXPECT_FALSE(fs::exists(planned_book + "/Print (2)"));
  EXPECT_TRUE(fs::exists(planned_book + "/" + planned_file));
}

TEST(FolderNames, SamePathTextAndFoldersWithoutMedia) {
  EXPECT_TRUE(same_path_text("Caf\xc3\xa9", "Cafe\xcc\x81"));
  EXPECT_FALSE(same_path_text("cafe", "Cafe"));
  testing::TempDir dir;
  fs::create_directories(dir / "empty");
  fs::create_directories(dir / "notes");
  write_file(dir / "notes/readme.txt", "x");
  fs::create_directories(dir / "media");
  write_file(dir / "media/a.MP3", "x");
  fs::create_directories(dir / "nested/inner");
  EXPECT_TRUE(folder_holds_no_media(dir / "empty"));
  EXPECT_TRUE(folder_holds_no_media(dir / "notes"));
  EXPECT_FALSE(folder_holds_no_media(dir / "media"));
  EXPECT_FALSE(folder_holds_no_media(dir / "nested"));
  EXPECT_FALSE(folder_holds_no_media(dir / "missing"));
}

}  // namespace
}  // namespace quelp::core
