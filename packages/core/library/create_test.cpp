#include "core/library/create.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/platform/test_support.h"
#include "format/id.h"

namespace quelp::core {
namespace {

using testing::TempDir;
using testing::read_file;
using testing::write_file;

LibraryOpenOptions options() { return LibraryOpenOptions{*format::parse_device_id("cli-abc"), std::nullopt}; }

TEST(CreateLibrary, WhatCountsAsALibrary) {
  TempDir dir;
  EXPECT_FALSE(is_library_folder(dir.path()));
  ::mkdir((dir / ".quelp").c_str(), 0777);
  EXPECT_FALSE(is_library_folder(dir.path()));  // an empty app folder is none
  write_file(dir / ".quelp/.quelp.json.icloud", "");
  EXPECT_TRUE(is_library_folder(dir.path()));  // a settings file still in the cloud

  TempDir other;
  write_file(other / ".quelp/quelp.json", "{}");
  EXPECT_TRUE(is_library_folder(other.path()));
}

TEST(CreateLibrary, MakesTheAppFolderAndSettings) {
  TempDir dir;
  write_file(dir / "loose.epub", "not opened");
  auto library = create_library(dir.path(), options());
  ASSERT_TRUE(library) << format::display_format_error(library.error());
  EXPECT_EQ(read_file(dir / ".quelp/quelp.json"), "{\n  \"version\": 1\n}\n");
  EXPECT_TRUE(library->books.empty());
  EXPECT_EQ(library->device.text(), "cli-abc");
  EXPECT_TRUE(testing::exists(dir / "loose.epub"));

  auto again = create_library(dir.path(), options());
  ASSERT_FALSE(again);
  EXPECT_EQ(format::display_format_error(again.error()), "invalid new library: " + dir.path());
}

TEST(CreateLibrary, RefusesBookFoldersWithoutTheirLogs) {
  TempDir dir;
  write_file(dir / "Author/Title/Book.md", "---\nstatus: read\n---\n");
  write_file(dir / "Other/Kept/.quelp/cli-abc.jsonl", "");
  write_file(dir / "Other/Kept/Book.md", "");
  auto refused = create_library(dir.path(), options());
  ASSERT_FALSE(refused);
  const auto* folders = refused.error().get<format::FormatError::BookFoldersWithoutAppFolder>();
  ASSERT_NE(folders, nullptr);
  EXPECT_EQ(folders->folders, std::vector<std::string>{"Author/Title"});
  EXPECT_FALSE(testing::exists(dir / ".quelp"));
}

TEST(CreateLibrary, OpensBooksAndDevicesFromTheLogs) {
  TempDir dir;
  const std::string book = "01j9xk3m5q8r2t4v6w8y0z1a2b";
  write_file(dir / ".quelp/quelp.json", "{\"version\": 1}");
  write_file(dir / ".quelp/ios-x1.jsonl",
             "{\"timestamp\":5,\"offset\":0,\"device\":\"ios-x1\",\"sequence\":1,\"type\":\"device.registered\","
             "\"data\":{\"name\":\"Phone\",\"platform\":\"ios\"}}\n");
  write_file(dir / "A/B/.quelp/ios-x1.jsonl",
             "{\"timestamp\":6,\"offset\":0,\"device\":\"ios-x1\",\"sequence\":2,\"type\":\"log.started\","
             "\"data\":{\"book\":\"" + book + "\"}}\nnot json\n");
  auto library = read_library_from_logs(dir.path(), options());
  ASSERT_TRUE(library);
  EXPECT_EQ(library->state.registered_devices.size(), 1u);
  ASSERT_EQ(library->books.size(), 1u);
  EXPECT_EQ(library->books.begin()->second.folder, "A/B");
  EXPECT_EQ(library->others_timestamp, 6u);
  ASSERT_EQ(library->issues.size(), 1u);
  EXPECT_EQ(library->issues[0].kind, LibraryIssueKind::UnreadableLine);
  EXPECT_TRUE(library->issues[0].path.ends_with("A/B/.quelp/ios-x1.jsonl")) << library->issues[0].path;
}

}  // namespace
}  // namespace quelp::core
