#include "core/library/read/folder_logs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "core/library/disk/fs.h"
#include "core/library/open/refresh_test_support.h"
#include "format/json.h"

namespace quelp::core {
namespace {

using format::EventKind;
using testing::book_1;
using testing::exists;
namespace fs = std::filesystem;

// The plain operations, noting the paths handed to remove_path (which the
// command line's operations move to the Trash) while a test asks for it.
class NotingFs : public PlainLibraryFs {
 public:
  IoResult remove_path(const std::string &path) override {
    if (noting) paths.push_back(path);
    return PlainLibraryFs::remove_path(path);
  }
  bool noting = false;
  std::vector<std::string> paths;
};

NotingFs *noting_fs() {
  static std::shared_ptr<NotingFs> fs = std::make_shared<NotingFs>();
  install_library_fs(fs);
  return &library_fs() == fs.get() ? fs.get() : nullptr;
}

class FolderLogs : public testing::LibraryOnDisk {};

TEST_F(FolderLogs, ReadingRaisesTheWatermarksAndKeepsTheProblems) {
  log("A/B", "this-dev", {testing::log_started(book_1), testing::book_imported(book_1)});
  log("A/B", "other-dev", {testing::log_started(book_1)});
  file("A/B/.quelp/this-dev.jsonl", testing::read_file(path("A/B/.quelp/this-dev.jsonl")) + "not json\n");
  LibraryModel library = model();
  library.last_sequence = 1;
  std::vector<EventLine> events = read_folder_logs(library, path("A/B"));
  EXPECT_EQ(events.size(), 3u);
  EXPECT_EQ(library.last_sequence, 2u);
  EXPECT_GT(library.last_timestamp, 0u);
  EXPECT_GT(library.others_timestamp, 0u);
  ASSERT_EQ(library.issues.size(), 1u);
  EXPECT_EQ(library.issues[0].kind, LibraryIssueKind::UnreadableLine);

  std::vector<LibraryIssue> elsewhere;
  library.issues.clear();
  read_folder_logs(library, path("A/B"), elsewhere);
  EXPECT_TRUE(library.issues.empty());
  EXPECT_EQ(elsewhere.size(), 1u);
}

TEST(FoldEventsIntoState, KeepsTheFirstOfOneDeviceAndSequence) {
  // The same (device, sequence) twice: only the earlier line counts, so the
  // book stays deleted.
  std::vector<EventLine> events = {
      testing::line(2000, "dev-a", 1,
                    format::make_event<EventKind::BookRestored>(format::BookRestored{book_1})),
      testing::line(1000, "dev-a", 1, testing::book_deleted(book_1)),
  };
  LibraryState state = fold_events_into_state(events);
  EXPECT_TRUE(state.deleted_books.contains(book_1));
}

TEST(LibraryValueEquality, EveryPartCounts) {
  LibraryState a;
  a.registered_devices[testing::device("dev-a")] = DeviceRecord{"Phone", "ios", {}, {}};
  LibraryState b = a;
  EXPECT_EQ(a, b);
  b.registered_devices[testing::device("dev-a")].platform = "macos";
  EXPECT_NE(a, b);

  EXPECT_EQ(RelPath::from_text("A/B/"), RelPath::from_text("A/B"));
  EXPECT_NE(format::parse_json("1").value(), format::parse_json("1.0").value());
}

TEST(StagedImports, FolderFirstThenSubfoldersSkippingUnlistable) {
  testing::TempDir dir;
  testing::write_file(dir / "a.x.dev.quelp-import", "1");
  testing::write_file(dir / "other.epub", "1");
  testing::write_file(dir / "Ebook/b.x.dev.quelp-import", "1");
  StagedImports staged = list_staged_imports(dir.path(), {"Missing", "Ebook"}, ".dev.quelp-import");
  std::vector<std::string> found;
  while (auto path = staged.next()) found.push_back(*path);
  EXPECT_EQ(found, (std::vector<std::string>{dir / "a.x.dev.quelp-import", dir / "Ebook/b.x.dev.quelp-import"}));
}

TEST(FolderListings, VisibleAndOtherEntries) {
  testing::TempDir dir;
  testing::write_file(dir / ".hidden", "");
  {
    FolderListing listing(dir.path());
    EXPECT_FALSE(next_visible_entry(listing));
  }
  FolderListing listing(dir.path());
  EXPECT_FALSE(next_entry_other_than(listing, dir / ".hidden"));
  FolderListing missing(dir / "none");
  EXPECT_FALSE(missing.opened());
  EXPECT_FALSE(missing.next());
}

class RetiringFolders : public testing::LibraryOnDisk {};

TEST_F(RetiringFolders, EmptyParentsGoUpToTheRoot) {
  fs::create_directories(path("Author/Title"));
  remove_empty_folders_upward(path("Author/Title"), root);
  EXPECT_FALSE(exists(path("Author")));
  EXPECT_TRUE(exists(root));

  fs::create_directories(path("Author/Title"));
  fs::create_directories(path("Author/Other/.quelp"));
  remove_empty_folders_upward(path("Author/Title"), root);
  EXPECT_FALSE(exists(path("Author/Title")));
  EXPECT_TRUE(exists(path("Author/Other")));
}

TEST_F(RetiringFolders, FolderWithoutAppFolderGoesOnlyWhenEmpty) {
  file("Author/Title/notes.txt", "keep");
  LibraryModel library = model();
  remove_book_folder(library, "Author/Title");
  EXPECT_TRUE(library.issues.empty());
  EXPECT_TRUE(exists(path("Author/Title/notes.txt")));
}

TEST_F(RetiringFolders, OtherDevicesLogsGoToTheTrash) {
  NotingFs *noting = noting_fs();
  if (noting == nullptr) GTEST_SKIP() << "another set of file operations was installed first";
  noting->paths.clear();
  noting->noting = true;
  LibraryModel library = model();

  log("Author/Own", "this-dev", {testing::log_started(book_1)});
  remove_book_folder(library, "Author/Own");
  EXPECT_TRUE(noting->paths.empty());  // only this device's log: removed outright
  EXPECT_FALSE(exists(path("Author/Own")));

  log("Author/Shared", "this-dev", {testing::log_started(book_1)});
  log("Author/Shared", "other-dev", {testing::log_started(book_1)});
  remove_book_folder(library, "Author/Shared");
  noting->noting = false;
  EXPECT_EQ(noting->paths, std::vector<std::string>{path("Author/Shared/.quelp")});
  EXPECT_FALSE(exists(path("Author")));
  EXPECT_TRUE(library.issues.empty());
}

}  // namespace
}  // namespace quelp::core
