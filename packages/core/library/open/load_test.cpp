#include "core/library/open/load.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "core/library/read/folder_walk.h"
#include "core/library/index/index_write.h"
#include "core/library/index/launch_cache.h"
#include "core/library/open/pending_imports.h"
#include "core/library/open/refresh_test_support.h"
#include "core/query/query.h"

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

// A library opened only for listings keeps no reading sessions or progress
// points, and lists, indexes and caches exactly as one opened whole.
TEST_F(LoadLibrary, AnOpenForListingsKeepsNoReadingHistoryAndListsTheSame) {
  using format::EventKind;
  using format::make_event;
  const BookId read = format::parse_book_id("01j00000000000000000000b01").value();
  const BookId started = format::parse_book_id("01j00000000000000000000b02").value();
  const BookId untouched = format::parse_book_id("01j00000000000000000000b03").value();
  const EditionId read_edition = format::parse_edition_id("01j00000000000000000000e01").value();
  const EditionId started_edition = format::parse_edition_id("01j00000000000000000000e02").value();
  ebook_folder("A/Read", read, read_edition, "Emma");
  ebook_folder("A/Started", started, started_edition, "Persuasion", "ios-x1");
  ebook_folder("B/Untouched", untouched, format::parse_edition_id("01j00000000000000000000e03").value(), "Sanditon");
  // Sessions that end after every logged event, the latest not logged last,
  // so that the listing's latest reading comes from them.
  const TimeMs late = 1'800'000'000'000;
  log("A/Read", "this-dev",
      {make_event<EventKind::ProgressUpdated>({read_edition, locator("c1.xhtml", 0.5), std::nullopt}),
       make_event<EventKind::SessionCreated>(
           {format::parse_session_id("01j00000000000000000000s01").value(), read_edition, late - 9000, late, {}, {}, false}),
       make_event<EventKind::SessionCreated>({format::parse_session_id("01j00000000000000000000s02").value(),
                                              read_edition, late - 90000, late - 60000, {}, {}, false})});
  log("A/Started", "ios-x1",
      {make_event<EventKind::ProgressUpdated>({started_edition, locator("c2.xhtml", 0.25), std::nullopt})});

  struct Opened {
    std::vector<BookView> rows;
    std::string index, launch_cache;
    std::vector<LibraryIssue> issues;
    std::map<BookId, Book> books;
  };
  auto open = [&](bool listing_only) {
    std::filesystem::remove_all(path(".quelp/cache"));
    ::unlink(cache.c_str());
    LibraryOpenOptions opening = options();
    opening.listing_only = listing_only;
    auto library = load_library(root, opening);
    EXPECT_TRUE(library);
    if (!library) return Opened{};
    EXPECT_EQ(library->reading_history, !listing_only);
    Opened opened{build_book_catalog(*library, "en").rows, {}, {}, library->issues, library->books};
    drop_library_saving_caches(std::move(*library));
    opened.index = read_file(index_file_path(root));
    opened.launch_cache = read_file(cache);
    return opened;
  };
  const Opened whole = open(false);
  const Opened listing = open(true);

  ASSERT_EQ(whole.rows.size(), 3u);
  EXPECT_EQ(whole.rows, listing.rows);
  EXPECT_EQ(whole.rows[0].last_read, std::optional<std::uint64_t>(late));
  EXPECT_EQ(whole.index, listing.index);
  EXPECT_EQ(whole.launch_cache, listing.launch_cache);
  EXPECT_EQ(whole.issues, listing.issues);

  EXPECT_EQ(whole.books.at(read).sessions.size(), 2u);
  EXPECT_EQ(whole.books.at(read).progress_points.size(), 1u);
  EXPECT_EQ(whole.books.at(read).sessions_ended, std::nullopt);
  for (const auto &[id, book] : listing.books) {
    EXPECT_TRUE(book.sessions.empty());
    EXPECT_TRUE(book.progress_points.empty());
    // The latest progress stays: a listing shows when the book was read.
    EXPECT_EQ(book.latest_progress_device.size(), id == untouched ? 0u : 1u);
    EXPECT_EQ(book.sessions_ended, id == read ? std::optional<TimeMs>(late) : std::nullopt);
  }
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
