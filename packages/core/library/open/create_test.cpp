#include "core/library/open/create.h"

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

}  // namespace
}  // namespace quelp::core
