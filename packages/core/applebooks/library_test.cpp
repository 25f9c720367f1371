#include "core/applebooks/library.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/applebooks/test_applebooks.h"
#include "core/platform/test_support.h"
#include "format/format_error.h"

namespace quelp::core {
namespace {

using testing::make_applebooks_data;
using testing::ScopedEnv;
using testing::TempDir;

std::map<std::string, std::string> snapshot(const std::string& folder) { return testing::folder_snapshot(folder); }

// What is left in a temporary folder of our staging folders.
std::vector<std::string> staging_left(const std::string& temp) {
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(temp)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("quelp-applebooks-") || name.starts_with("quelp-apple-books-")) left.push_back(name);
  }
  return left;
}

const std::vector<std::string> kAssets = {
    // A finished EPUB (the flag stored as a real), in a collection of the
    // user's and a deleted one.
    "INSERT INTO ZBKLIBRARYASSET (Z_PK, ZASSETID, ZTITLE, ZAUTHOR, ZPATH, ZISFINISHED, ZDATEFINISHED, "
    "ZREADINGPROGRESS, ZLASTOPENDATE) VALUES (1, 'A1', '  The Lathe ', 'Ursa Lane', "
    "'/Users/u/Library/Mobile Documents/iCloud~com~apple~iBooks/Documents/lathe.epub', 1.0, 700000000.5, "
    "1.0, 700000000)",
    // In Want to Read, half read, a path only found as given.
    "INSERT INTO ZBKLIBRARYASSET (Z_PK, ZASSETID, ZTITLE, ZAUTHOR, ZPATH, ZISFINISHED, ZREADINGPROGRESS, "
    "ZLASTOPENDATE) VALUES (2, 'B2', 'Wanted', '', '@FILES@/elsewhere/wanted.EPUB', 0, 1.5, 0)",
    "INSERT INTO ZBKLIBRARYASSET (Z_PK, ZASSETID, ZTITLE, ZPATH, ZREADINGPROGRESS) VALUES "
    "(3, 'C3', 'Scan', '/Users/u/Books/scan.pdf', -2)",
    "INSERT INTO ZBKLIBRARYASSET (Z_PK, ZASSETID, ZTITLE, ZDATASOURCEIDENTIFIER) VALUES "
    "(4, 'D4', 'Bought', 'com.apple.bkdatasource.purchases')",
    "INSERT INTO ZBKLIBRARYASSET (Z_PK, ZASSETID, ZTITLE, ZPATH, ZISSAMPLE) VALUES "
    "(5, 'E5', 'Sample', '/Users/u/sample.epub', 1)",
    "INSERT INTO ZBKLIBRARYASSET (Z_PK, ZASSETID, ZTITLE, ZDATASOURCEIDENTIFIER) VALUES "
    "(6, 'F6', 'No path', 'com.apple.bkdatasource.local')",
    "INSERT INTO ZBKLIBRARYASSET (Z_PK, ZASSETID, ZTITLE, ZPATH) VALUES "
    "(7, 'G7', 'Guide', '/System/Library/guide.epub')",
    // Unpacked into a folder, its path ending in "/"; and a file without an
    // extension. Listed out of Z_PK order.
    "INSERT INTO ZBKLIBRARYASSET (Z_PK, ZASSETID, ZTITLE, ZPATH, ZISFINISHED) VALUES "
    "(9, 'I9', 'Plain', '/Users/u/plain', 1)",
    "INSERT INTO ZBKLIBRARYASSET (Z_PK, ZASSETID, ZTITLE, ZPATH) VALUES "
    "(8, 'H8', 'Unpacked', '/Users/u/Books/unpacked.epub/')",
    "INSERT INTO ZBKLIBRARYASSET (Z_PK, ZTITLE, ZPATH) VALUES (10, 'No ID', '/Users/u/x.epub')",
    "INSERT INTO ZBKCOLLECTION (Z_PK, ZTITLE, ZCOLLECTIONID, ZDELETEDFLAG) VALUES "
    "(1, ' Favourites ', 'c-1', 0), (2, 'Want to Read', 'Want_To_Read_Collection_ID', NULL), "
    "(3, 'Finished', 'Finished_Collection_ID', 0), (4, 'Gone', 'c-4', 1), (5, '  ', 'c-5', 0)",
    "INSERT INTO ZBKCOLLECTIONMEMBER (ZCOLLECTION, ZASSETID) VALUES (1, 'A1'), (3, 'A1'), (4, 'A1'), "
    "(5, 'A1'), (1, 'A1'), (2, 'B2'), (1, 'B2'), (1, NULL)",
};

const std::vector<std::string> kAnnotations = {
    "INSERT INTO ZAEANNOTATION (ZANNOTATIONASSETID, ZANNOTATIONTYPE, ZANNOTATIONDELETED, ZANNOTATIONLOCATION, "
    "ZANNOTATIONSELECTEDTEXT, ZANNOTATIONNOTE, ZANNOTATIONSTYLE, ZANNOTATIONCREATIONDATE, "
    "ZANNOTATIONMODIFICATIONDATE) VALUES "
    "('A1', 2, 0, 'epubcfi(/6/4!/4/2,/1:0,/1:5)', 'dream', '', 1, 700000000, 700000001), "
    "('A1', 2, NULL, 'epubcfi(/6/4!/4/4,/1:0,/1:4)', 'lathe', 'A note', 0, 700000002, NULL), "
    "('A1', 2, 1, 'epubcfi(/6/4!/4/6,/1:0,/1:4)', 'gone', NULL, 3, 700000003, NULL), "
    "('A1', 2, 0, NULL, NULL, NULL, 3, NULL, NULL), "
    "('A1', 3, 0, 'epubcfi(/6/8!/4/2/1:0)', NULL, NULL, NULL, -978307300, NULL), "
    "('B2', 2, 0.0, 'epubcfi(/6/2!/4/2,/1:0,/1:3)', 'not in the book', NULL, 4, 1, NULL), "
    "(NULL, 2, 0, NULL, 'orphan', NULL, NULL, NULL, NULL)",
};

std::vector<std::string> with_files_folder(const std::vector<std::string>& rows, const std::string& files) {
  std::vector<std::string> out;
  for (std::string row : rows) {
    if (auto at = row.find("@FILES@"); at != std::string::npos) row.replace(at, 7, files);
    out.push_back(std::move(row));
  }
  return out;
}

TEST(ApplebooksLibrary, ReadsKeptAssetsWithTheirCollectionsStateAndHighlightCounts) {
  TempDir dir;
  ScopedEnv temp("TMPDIR", dir.path());
  const std::string data = dir / "data";
  const std::string files = dir / "files";
  testing::write_file(files + "/lathe.epub", "epub");
  testing::write_file(files + "/elsewhere/wanted.EPUB", "epub");
  std::filesystem::create_directories(files + "/unpacked.epub");
  make_applebooks_data(data, with_files_folder(kAssets, files), kAnnotations);
  const auto before = snapshot(data);

  auto read = read_applebooks_library({data, files});
  ASSERT_TRUE(read) << format::display_format_error(read.error());
  EXPECT_EQ(snapshot(data), before);
  EXPECT_TRUE(staging_left(dir.path()).empty());

  auto asset = [](std::string id, std::string title, ApplebooksKind kind, std::optional<std::string> path) {
    ApplebooksAsset made;
    made.asset_id = std::move(id);
    made.title = std::move(title);
    made.kind = kind;
    made.file_path = std::move(path);
    return made;
  };
  ApplebooksAsset lathe = asset("A1", "The Lathe", ApplebooksKind::Epub, files + "/lathe.epub");
  lathe.author = "Ursa Lane";
  lathe.finished = true;
  lathe.finished_at = 1678307200500;
  lathe.progress = 1.0;
  lathe.last_opened_at = 1678307200000;
  lathe.collections = {"Favourites"};
  ApplebooksAsset wanted = asset("B2", "Wanted", ApplebooksKind::Epub, files + "/elsewhere/wanted.EPUB");
  wanted.progress = 1.0;
  wanted.collections = {"Want to Read", "Favourites"};
  ApplebooksAsset scan = asset("C3", "Scan", ApplebooksKind::Other, files + "/scan.pdf");
  scan.format = "PDF";
  ApplebooksAsset bought = asset("D4", "Bought", ApplebooksKind::Purchase, std::nullopt);
  ApplebooksAsset unpacked = asset("H8", "Unpacked", ApplebooksKind::Epub, files + "/unpacked.epub");
  ApplebooksAsset plain = asset("I9", "Plain", ApplebooksKind::Other, files + "/plain");
  plain.finished = true;
  EXPECT_EQ(read->assets, (std::vector<ApplebooksAsset>{lathe, wanted, scan, bought, unpacked, plain}));
  EXPECT_EQ(read->highlight_counts, (std::map<std::string, std::uint64_t>{{"A1", 2}, {"B2", 1}}));

  // The open copies still answer after their staging folder went.
  auto rows = read_applebooks_annotations(read->annotations, "A1");
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[0], (ApplebooksAnnotation{2, "epubcfi(/6/4!/4/2,/1:0,/1:5)", "dream", std::nullopt, 1,
                                              1678307200000, 1678307201000}));
  EXPECT_EQ((*rows)[1].note, "A note");
  EXPECT_EQ((*rows)[2].selected_text, std::nullopt);
  EXPECT_EQ((*rows)[3], (ApplebooksAnnotation{3, "epubcfi(/6/8!/4/2/1:0)", std::nullopt, std::nullopt,
                                              std::nullopt, 0, std::nullopt}));
  auto others = read_applebooks_annotations(read->annotations, "B2");
  ASSERT_TRUE(others);
  ASSERT_EQ(others->size(), 1u);
  EXPECT_EQ((*others)[0].style, 4);
}

// Rows written since the last checkpoint live only in "-wal": copied while
// the writer still has the database open, they are read too.
TEST(ApplebooksLibrary, ReadsRowsThatOnlyTheWalFileHolds) {
  TempDir dir;
  ScopedEnv temp("TMPDIR", dir.path());
  const std::string data = dir / "data";
  make_applebooks_data(data, {"INSERT INTO ZBKLIBRARYASSET (Z_PK, ZASSETID, ZPATH) VALUES (1, 'A1', '/a.epub')"},
                       {});
  SqliteOpenOptions options;
  options.read_write = true;
  auto writer = SqliteDb::open(data + "/" + testing::kApplebooksLibraryFile, options);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->execute("PRAGMA wal_autocheckpoint=0"));
  ASSERT_TRUE(writer->execute("INSERT INTO ZBKLIBRARYASSET (Z_PK, ZASSETID, ZPATH) VALUES (2, 'W2', '/w.epub')"));
  ASSERT_TRUE(testing::exists(data + "/" + testing::kApplebooksLibraryFile + "-wal"));
  const auto before = snapshot(data);

  auto read = read_applebooks_library({data, dir / "files"});
  ASSERT_TRUE(read) << format::display_format_error(read.error());
  ASSERT_EQ(read->assets.size(), 2u);
  EXPECT_EQ(read->assets[1].asset_id, "W2");
  EXPECT_EQ(snapshot(data), before);
  EXPECT_TRUE(staging_left(dir.path()).empty());
}

TEST(ApplebooksLibrary, NamesEveryMissingColumnInTableThenColumnOrderAndLeavesNoStaging) {
  TempDir dir;
  ScopedEnv temp("TMPDIR", dir.path());
  const std::string data = dir / "data";
  testing::make_applebooks_database(
      data + "/" + testing::kApplebooksLibraryFile,
      {"CREATE TABLE ZBKLIBRARYASSET (Z_PK INTEGER PRIMARY KEY, ZASSETID VARCHAR, ZPATH VARCHAR, ZTITLE VARCHAR, "
       "ZAUTHOR VARCHAR, ZISFINISHED INTEGER, ZDATEFINISHED TIMESTAMP, ZREADINGPROGRESS FLOAT, "
       "ZLASTOPENDATE TIMESTAMP, ZISSAMPLE INTEGER)",
       "CREATE TABLE ZBKCOLLECTION (Z_PK INTEGER PRIMARY KEY, ZTITLE VARCHAR, ZCOLLECTIONID VARCHAR, "
       "ZDELETEDFLAG INTEGER)"});
  testing::make_applebooks_database(data + "/" + testing::kApplebooksAnnotationFile,
                                    testing::applebooks_annotation_schema());
  auto read = read_applebooks_library({data, dir / "files"});
  ASSERT_FALSE(read);
  EXPECT_EQ(format::display_format_error(read.error()),
            "Couldn't read Apple Books' library: invalid Apple Books library: this version of Apple Books keeps "
            "its library another way: it has no ZBKLIBRARYASSET.ZDATASOURCEIDENTIFIER, "
            "ZBKCOLLECTIONMEMBER.ZCOLLECTION, ZBKCOLLECTIONMEMBER.ZASSETID");
  EXPECT_TRUE(staging_left(dir.path()).empty());
}

TEST(ApplebooksLibrary, TakesTheLastDatabaseByNameAndSaysWhichIsMissing) {
  TempDir dir;
  ScopedEnv temp("TMPDIR", dir.path());
  const std::string data = dir / "data";
  make_applebooks_data(data, {"INSERT INTO ZBKLIBRARYASSET (Z_PK, ZASSETID, ZPATH) VALUES (1, 'old', '/a.epub')"},
                       {});
  std::vector<std::string> newer = testing::applebooks_library_schema();
  newer.push_back("INSERT INTO ZBKLIBRARYASSET (Z_PK, ZASSETID, ZPATH) VALUES (1, 'new', '/a.epub')");
  testing::make_applebooks_database(data + "/BKLibrary/BKLibrary-2-100000000000.sqlite", newer);
  testing::write_file(data + "/BKLibrary/BKLibrary-9.sqlite-journal", "not this");
  testing::write_file(data + "/BKLibrary/Other-9.sqlite", "nor this");
  auto read = read_applebooks_library({data, dir / "files"});
  ASSERT_TRUE(read) << format::display_format_error(read.error());
  ASSERT_EQ(read->assets.size(), 1u);
  EXPECT_EQ(read->assets[0].asset_id, "new");

  std::filesystem::remove_all(data + "/AEAnnotation");
  std::filesystem::create_directories(data + "/AEAnnotation");
  read = read_applebooks_library({data, dir / "files"});
  ASSERT_FALSE(read);
  EXPECT_EQ(format::display_format_error(read.error()),
            "Couldn't read Apple Books' library: invalid Apple Books library: " + data +
                "/AEAnnotation has no AEAnnotation_\u2026.sqlite");

  std::filesystem::remove_all(data + "/AEAnnotation");
  read = read_applebooks_library({data, dir / "files"});
  ASSERT_FALSE(read);
  EXPECT_TRUE(format::display_format_error(read.error())
                  .starts_with("Couldn't read Apple Books' library: invalid Apple Books library: " + data +
                               " isn't Apple Books' library, which is "
                               "~/Library/Containers/com.apple.iBooksX/Data/Documents: "))
      << format::display_format_error(read.error());
  EXPECT_TRUE(format::display_format_error(read.error()).ends_with("(os error 2)"));

  testing::write_file(data + "/AEAnnotation/AEAnnotation_v1.sqlite", "not a database, only text of some length");
  read = read_applebooks_library({data, dir / "files"});
  ASSERT_FALSE(read);
  EXPECT_EQ(format::display_format_error(read.error()),
            "Couldn't read Apple Books' library: invalid Apple Books library: file is not a database");
  EXPECT_TRUE(staging_left(dir.path()).empty());
}

TEST(ApplebooksLibrary, FindsItsFoldersUnderHome) {
  {
    ScopedEnv home("HOME", "/home/reader");
    auto folders = applebooks_folders(std::nullopt, std::nullopt);
    ASSERT_TRUE(folders);
    EXPECT_EQ(folders->data, "/home/reader/Library/Containers/com.apple.iBooksX/Data/Documents");
    EXPECT_EQ(folders->files, "/home/reader/Library/Mobile Documents/iCloud~com~apple~iBooks/Documents");
    folders = applebooks_folders(std::string("/d"), std::nullopt);
    ASSERT_TRUE(folders);
    EXPECT_EQ(folders->data, "/d");
  }
  {
    // An empty HOME counts as unset: the user database answers instead.
    ScopedEnv home("HOME", "");
    auto folders = applebooks_folders(std::string("/d"), std::string("/f"));
    ASSERT_TRUE(folders);
    EXPECT_EQ(folders->files, "/f");
    folders = applebooks_folders(std::nullopt, std::string("/f"));
    if (folders) {
      EXPECT_TRUE(folders->data.ends_with("/Library/Containers/com.apple.iBooksX/Data/Documents"));
      EXPECT_FALSE(folders->data.starts_with("/Library"));
    } else {
      EXPECT_EQ(format::display_format_error(folders.error()), "There's no home folder to find Apple Books in");
    }
  }
}

TEST(ApplebooksLibrary, AsksForFullDiskAccessOnlyWhenPermissionIsDenied) {
  TempDir dir;
  ScopedEnv temp("TMPDIR", dir.path());
  const std::string message =
      "macOS keeps Apple Books' library from other apps, this terminal too. Give it Full Disk Access in System "
      "Settings \u203a Privacy & Security, or copy /data somewhere and pass it with --apple-books-data";
  for (int err : {EACCES, EPERM}) {
    auto denied = read_applebooks_library({"/data", "/files"}, [err](const std::string&) { return err; });
    ASSERT_FALSE(denied);
    EXPECT_EQ(format::display_format_error(denied.error()), message);
  }
  auto missing = read_applebooks_library({"/data", "/files"}, [](const std::string&) { return ENOENT; });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(format::display_format_error(missing.error()).starts_with("Couldn't read Apple Books' library: "));
  EXPECT_TRUE(staging_left(dir.path()).empty());
}

TEST(ApplebooksLibrary, ConvertsTimesAndStyles) {
  const std::vector<std::pair<double, std::int64_t>> times = {
      {0, 978307200000}, {700000000.5, 1678307200500}, {-978307200, 0}, {-978307201, 0}, {0.0004, 978307200000}};
  for (const auto& [seconds, ms] : times) EXPECT_EQ(applebooks_time_ms(seconds), ms) << seconds;
  const std::vector<std::pair<std::optional<std::int64_t>, std::string_view>> styles = {
      {0, "yellow"}, {1, "green"}, {2, "blue"}, {3, "yellow"}, {4, "pink"},
      {5, "purple"}, {6, "yellow"}, {std::nullopt, "yellow"}};
  for (const auto& [style, color] : styles) EXPECT_EQ(applebooks_highlight_color(style), color);
}

}  // namespace
}  // namespace quelp::core
