#include "core/library/load.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "core/library/folder_walk.h"
#include "core/library/index_write.h"
#include "core/library/launch_cache.h"
#include "core/library/pending_imports.h"
#include "core/library/refresh_test_support.h"

namespace quelp::core {
namespace {

using namespace testing;

class LoadLibrary : public LibraryOnDisk {
 protected:
  std::string cache = dir / "launch.json";
  LibraryOpenOptions options() { return LibraryOpenOptions{this_device, cache}; }
};

TEST_F(LoadLibrary, ReadsEverythingAndKeepsTheIndexAndTheLaunchCache) {
  const BookId book = format::parse_book_id("01j00000000000000000000b01").value();
  const EditionId edition = format::parse_edition_id("01j00000000000000000000e01").value();
  log("", "ios-x1", {format::make_event<format::EventKind::DeviceRegistered>(format::DeviceRegistered{
                        "Phone", "ios", std::nullopt, std::nullopt})});
  const std::string hash = ebook_folder("A/B", book, edition, "Emma", "ios-x1");
  file("A/B/.quelp/ios-x1.jsonl", read_file(path("A/B/.quelp/ios-x1.jsonl")) + "not json\n");

  auto library = load_library(root, options());
  ASSERT_TRUE(library) << format::display_format_error(library.error());
  EXPECT_EQ(library->state.registered_devices.size(), 1u);
  ASSERT_EQ(library->books.size(), 1u);
  EXPECT_EQ(library->books.begin()->second.folder, "A/B");
  // The edition's file was read for the index.
  ASSERT_TRUE(library->index.books.contains(book));
  EXPECT_EQ(library->index.books.at(book).editions.at(edition).hash, hash);
  ASSERT_EQ(library->issues.size(), 1u);
  EXPECT_EQ(library->issues[0].kind, LibraryIssueKind::UnreadableLine);
  EXPECT_EQ(library->issues[0].path, "A/B/.quelp/ios-x1.jsonl");
  EXPECT_TRUE(exists(index_file_path(root)));
  auto kept = parse_launch_cache(read_file(cache));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->root, root);

  // Opened again from both caches, the library is the same.
  auto again = load_library(root, options());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->books, library->books);
  EXPECT_EQ(again->index.books, library->index.books);
}

// A book whose every file is gone stays reported in each later process,
// although its folder lists the same from one run to the next.
TEST_F(LoadLibrary, ABookWhoseFilesAreLostStaysMissingInLaterRuns) {
  const BookId book = format::parse_book_id("01j00000000000000000000b01").value();
  const EditionId edition = format::parse_edition_id("01j00000000000000000000e01").value();
  ebook_folder("A/B", book, edition, "Emma");
  auto open_and_release = [&] {
    auto library = load_library(root, options());
    EXPECT_TRUE(library);
    std::map<std::pair<BookId, std::optional<EditionId>>, std::string> missing = library->missing;
    drop_library_saving_caches(std::move(*library));
    return missing;
  };
  EXPECT_TRUE(open_and_release().empty());
  ::unlink(path("A/B/Ebook/Title.epub").c_str());
  const std::map<std::pair<BookId, std::optional<EditionId>>, std::string> lost{{{book, std::nullopt}, "A/B"}};
  EXPECT_EQ(open_and_release(), lost);
  EXPECT_EQ(open_and_release(), lost);
  EXPECT_EQ(open_and_release(), lost);
}

// However many workers read the library, the same index and launch cache
// come of it, byte for byte, and the same issues.
TEST_F(LoadLibrary, OneWorkerAndSixteenGiveTheSameIndexAndLaunchCache) {
  for (int n = 0; n < 60; ++n) {
    char id[32];
    std::snprintf(id, sizeof id, "01j00000000000000000000%03d", n);
    std::string book = id, edition = id;
    book[23] = 'b';
    edition[23] = 'e';
    ebook_folder("Author " + std::to_string(n % 7) + "/Book " + std::to_string(n),
                 format::parse_book_id(book).value(), format::parse_edition_id(edition).value(),
                 "Title " + std::to_string(n), n % 3 == 0 ? "ios-x1" : "this-dev");
  }
  file("Author 1/Book 8/.quelp/this-dev.jsonl", read_file(path("Author 1/Book 8/.quelp/this-dev.jsonl")) + "x\n");
  ::unlink(path("Author 2/Book 9/Ebook/Title.epub").c_str());
  file("Stray.epub", "not a book");

  struct Opened {
    std::string index, launch_cache;
    std::vector<LibraryIssue> issues;
  };
  auto open_with = [&](std::size_t workers) {
    std::filesystem::remove_all(path(".quelp/cache"));
    ::unlink(cache.c_str());
    set_scan_workers(workers);
    auto library = load_library(root, options());
    set_scan_workers(0);
    EXPECT_TRUE(library);
    if (!library) return Opened{};
    std::vector<LibraryIssue> issues = library->issues;
    drop_library_saving_caches(std::move(*library));
    return Opened{read_file(index_file_path(root)), read_file(cache), std::move(issues)};
  };
  const Opened one = open_with(1);
  const Opened sixteen = open_with(16);
  ASSERT_GT(one.index.size(), 1000u);
  EXPECT_EQ(one.index, sixteen.index);
  EXPECT_EQ(one.launch_cache, sixteen.launch_cache);
  EXPECT_EQ(one.issues, sixteen.issues);
  EXPECT_EQ(one.issues.size(), 2u);  // the line that can't be read, the stray EPUB
}

TEST_F(LoadLibrary, FailsOnSettingsThatCannotBeRead) {
  ::unlink(path(".quelp/quelp.json").c_str());
  auto library = load_library(root, options());
  ASSERT_FALSE(library);
  EXPECT_EQ(format::display_format_error(library.error()),
            "I/O error at " + path(".quelp/quelp.json") + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quelp::core
