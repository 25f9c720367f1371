// The commands that list and look at books, run by the built program on a
// copy of the fixture library tests/fixtures/library/shelf (made by its
// make-fixtures script), in each output mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "frontend_support.h"

namespace quelp::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = std::filesystem;

const std::string dune_id = "01j00000000000000000000b03";
const std::string lantern_id = "01j00000000000000000000b01";
const std::string salt_id = "01j00000000000000000000b02";
const std::string zola_id = "01j00000000000000000000b06";

class LibraryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(std::string(QUELP_FIXTURES) + "/library/shelf", library(), fs::copy_options::recursive);
  }
  std::string library() const { return home / "shelf"; }
  QuelpRun command(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--library", library()});
    return QuelpRun{std::move(args), home.path(), home.env(), {}};
  }
  Outcome quelp(std::vector<std::string> args) const { return run_quelp(command(std::move(args))); }
  // Table mode: on a terminal, both streams together.
  Outcome table(std::vector<std::string> args, unsigned short columns = 120) const {
    return run_quelp_on_terminal(command(std::move(args)), columns);
  }
  Home home;
};

TEST_F(LibraryCommands, BooksInEachMode) {
  Outcome plain = quelp({"--plain", "books"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_THAT(plain.out, HasSubstr("Dune\tFrank Herbert\tDune #1\t\t3\t" + dune_id + "\n"));
  EXPECT_THAT(plain.out, HasSubstr("Th\u00e9r\u00e8se Raquin\t\u00c9mile Zola\t\tpaused\t\t" + zola_id + "\n"));
  EXPECT_EQ(plain.err, "");

  Outcome json = quelp({"--json", "books", "--author", " \u00e9mile ZOLA "});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_THAT(json.out, StartsWith("[\n  {\n    \"id\": \"" + zola_id + "\",\n    \"title\": \"Th\u00e9r\u00e8se Raquin\","));
  EXPECT_THAT(json.out, HasSubstr("\"path\": \"\u00c9mile Zola/Th\u00e9r\u00e8se Raquin\"\n  }\n]\n"));

  Outcome shown = table({"books", "--collection", " favourites "});
  ASSERT_EQ(shown.status, 0) << shown.out;
  EXPECT_EQ(shown.out,
            "TITLE  AUTHORS        SERIES   STATUS  RATING  ID\n"
            "Dune   Frank Herbert  Dune #1          \u2605\u2605\u2605     " + dune_id + "\n");
  // On a narrow terminal the other columns wrap and the ID stays whole.
  Outcome narrow = table({"books"}, 60);
  EXPECT_THAT(narrow.out, HasSubstr(zola_id + "\n"));
}

TEST_F(LibraryCommands, BooksFiltersAndTheEmptyList) {
  Outcome series = quelp({"--plain", "books", "--series", "dune", "--sort", "rating"});
  EXPECT_EQ(series.out, "Dune\tFrank Herbert\tDune #1\t\t3\t" + dune_id + "\n");
  // Metadata read from the EPUB and the audiobook.
  Outcome rated = quelp({"--plain", "books", "--rating", "4+", "--sort", "rating"});
  EXPECT_EQ(rated.out, "Salt and Iron\tCorin Vale\t\tread\t5\t" + salt_id +
                           "\nThe Lantern Keeper\tAda Quill, Bo Reed\tTidewater #2.5\treading\t4\t" + lantern_id + "\n");
  Outcome heard = quelp({"--plain", "books", "--kind", "audiobook", "--genre", "sea"});
  EXPECT_THAT(heard.out, StartsWith("The Lantern Keeper\t"));
  EXPECT_EQ(std::count(heard.out.begin(), heard.out.end(), '\n'), 1);

  Outcome unknown = quelp({"books", "--collection", "Nothing Here"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err,
            "error: There's no collection called \u201cNothing Here\u201d\n"
            "hint: See the collections with `quelp collections`.\n");

  for (const auto& [mode, out] : {std::pair{"--plain", ""}, std::pair{"--json", "[]\n"}}) {
    Outcome none = quelp({mode, "books", "--status", "stopped"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, out) << mode;
    EXPECT_EQ(none.err, "") << mode;
  }
  Outcome none = table({"books", "--status", "stopped"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "No books match.\n");
}

TEST_F(LibraryCommands, ShowFindsTheBookByIdOrTitle) {
  const std::string dune =
      "Title\tDune\nAuthors\tFrank Herbert\nSeries\tDune #1\nRating\t3 of 5\nGenres\tScience Fiction\n"
      "Locations\tArrakis\nLanguages\ten\nPublishers\tChilton Books\nCollections\tFavourites\nAdded\t2025-01-01\n"
      "Folder\tFrank Herbert/Dune\nEditions\tPrint\nID\t" + dune_id + "\n";
  for (const std::string& name : {std::string("01J00000000000000000000B03"), std::string("  dUNE ")}) {
    Outcome shown = quelp({"--plain", "show", name});
    EXPECT_EQ(shown.status, 0) << name << ": " << shown.err;
    EXPECT_EQ(shown.out, dune) << name;
  }

  Outcome start = quelp({"show", "01j0000000"});
  EXPECT_EQ(start.status, 1);
  EXPECT_EQ(start.err, "error: No book is called \u201c01j0000000\u201d\nhint: Look for it with `quelp search`.\n");

  Outcome both = quelp({"show", "tides"});
  EXPECT_EQ(both.status, 1);
  EXPECT_EQ(both.err,
            "error: 2 books match \u201ctides\u201d:\n  01j00000000000000000000b04  Tides\n"
            "  01j00000000000000000000b05  tides\nhint: Give the book's ID instead.\n");
  // On a terminal too the matches stand on lines of their own.
  QuelpRun on_terminal = command({"show", "tides"});
  on_terminal.env["NO_COLOR"] = "";
  EXPECT_EQ(run_quelp_on_terminal(on_terminal, 120).out, both.err);

  Outcome json = quelp({"--json", "show", "dune"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_THAT(json.out, HasSubstr("\"path\": \"Frank Herbert/Dune\",\n  \"highlights\": 0,\n"));
  EXPECT_THAT(json.out, HasSubstr("\"folder\": \"Print\",\n      \"kind\": \"print\",\n      \"file\": null\n"));

  // Progress, highlights (bookmarks not counted) and editions sorted by folder.
  Outcome lantern = table({"show", "The Lantern Keeper"});
  EXPECT_THAT(lantern.out, HasSubstr("\nSeries       Tidewater #2.5\nStatus       reading\nProgress     42%\n"
                                     "Rating       4 of 5\nHighlights   3\n"));
  EXPECT_THAT(lantern.out, HasSubstr("\nEditions     Audiobook, Ebook\nID           " + lantern_id + "\n"));

  Outcome shown = table({"show", "dune"});
  EXPECT_THAT(shown.out, StartsWith("Title        Dune\nAuthors      Frank Herbert\n"));
  EXPECT_THAT(shown.out, HasSubstr("\nCollections  Favourites\n"));
}

TEST_F(LibraryCommands, SearchGroupsWhatMatches) {
  Outcome plain = quelp({"--plain", "search", "emile"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, "book\tTh\u00e9r\u00e8se Raquin\t" + zola_id + "\nauthor\t\u00c9mile Zola\n");

  Outcome shown = table({"search", "\u00c9MILE"});
  EXPECT_THAT(shown.out, StartsWith("Books\nTITLE "));
  EXPECT_THAT(shown.out, HasSubstr(zola_id + "\n\nAuthors\n  \u00c9mile Zola\n"));

  // An author alone: the heading comes first, without a blank line.
  Outcome place = table({"search", "arrakis"});
  EXPECT_EQ(place.out, "Locations\n  Arrakis\n");

  Outcome json = quelp({"--json", "search", "zzz"});
  EXPECT_EQ(json.out,
            "{\n  \"books\": [],\n  \"authors\": [],\n  \"series\": [],\n  \"collections\": [],\n  \"genres\": [],\n"
            "  \"locations\": []\n}\n");
  EXPECT_EQ(quelp({"--plain", "search", "zzz"}).out, "");
  EXPECT_EQ(table({"search", "zzz"}).out, "Nothing matches \u201czzz\u201d.\n");
}

TEST_F(LibraryCommands, NameLists) {
  Outcome authors = quelp({"--plain", "authors"});
  EXPECT_THAT(authors.out, HasSubstr("Frank Herbert\t1\n"));
  EXPECT_THAT(authors.out, HasSubstr("\u00c9mile Zola\t1\n"));

  Outcome languages = quelp({"--json", "languages", "--sort", "books"});
  EXPECT_THAT(languages.out, StartsWith("[\n  {\n    \"name\": \""));
  EXPECT_THAT(languages.out, HasSubstr("\"sortName\": \"fr\"\n"));

  Outcome collections = table({"collections"});
  EXPECT_EQ(collections.out, "COLLECTION   BOOKS\nFavourites   1\nSea Stories  1\n");

  // A library without books.
  fs::remove_all(library());
  fs::create_directories(library() + "/.quelp");
  core::testing::write_file(library() + "/.quelp/quelp.json", "{\"version\": 1}\n");
  EXPECT_EQ(table({"authors"}).out, "No books have authors.\n");
  EXPECT_EQ(quelp({"--plain", "series"}).out, "");
  EXPECT_EQ(quelp({"--json", "collections"}).out, "[]\n");
}

TEST_F(LibraryCommands, CheckOnACleanLibrary) {
  Outcome clean = table({"check"});
  EXPECT_EQ(clean.status, 0);
  EXPECT_EQ(clean.out, "Nothing needs attention.\n");
  Outcome json = quelp({"--json", "check"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, "[]\n");
}

TEST_F(LibraryCommands, CheckReportsALibrarysProblems) {
  fs::remove_all(library());
  fs::copy(std::string(QUELP_FIXTURES) + "/refresh/issues", library(), fs::copy_options::recursive);
  Outcome json = quelp({"--json", "check"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.err, "");
  EXPECT_THAT(json.out, StartsWith("[\n  {\n    \"kind\": \"invalidConfig\",\n    \"message\": \"Some settings in quelp.json"));
  EXPECT_THAT(json.out, HasSubstr("{\n    \"kind\": \"duplicateFolder\",\n    \"path\": \"Dup/One\",\n    \"message\": "
                                  "\"The same book is in Dup/One and Dup/Two. Remove one of the folders.\"\n  }"));
  Outcome shown = table({"check"});
  EXPECT_EQ(shown.status, 1);
  EXPECT_THAT(shown.out, StartsWith("ISSUE\nSome settings in quelp.json"));
  EXPECT_THAT(shown.out, HasSubstr("\nTop.epub is in the library folder but wasn't added.\n"));
  Outcome plain = quelp({"--plain", "check"});
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(std::count(plain.out.begin(), plain.out.end(), '\n'), 6);

  // An edition whose file is gone is shown without it.
  fs::remove(library() + "/Gone/Book/Ebook/Gone.epub");
  EXPECT_THAT(quelp({"--plain", "show", "gone"}).out, HasSubstr("\nEditions\tEbook (no file)\n"));
  EXPECT_THAT(quelp({"--json", "show", "gone"}).out, HasSubstr("\"kind\": \"ebook\",\n      \"file\": null\n"));
}

TEST_F(LibraryCommands, CheckNamesAnUnreadableLineByItsPathInTheLibrary) {
  const std::string relative = "Frank Herbert/Dune/.quelp/desk.jsonl";
  const std::string log = library() + "/" + relative;
  std::string text = core::testing::read_file(log);
  const auto line = std::count(text.begin(), text.end(), '\n') + 1;
  core::testing::write_file(log, text + "not an event\n");
  const std::string message =
      "Line " + std::to_string(line) + " of " + relative + " couldn't be read. It may still be syncing.";
  Outcome json = quelp({"--json", "check"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out, "[\n  {\n    \"kind\": \"unreadableLine\",\n    \"path\": \"" + relative +
                          "\",\n    \"message\": \"" + message + "\"\n  }\n]\n");
  EXPECT_EQ(quelp({"--plain", "check"}).out, message + "\n");
  EXPECT_EQ(table({"check"}).out, "ISSUE\n" + message + "\n");
}

TEST_F(LibraryCommands, CheckFindsAClockBehindTheEvents) {
  // Another device wrote an event an hour after this machine's clock.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string log = library() + "/Frank Herbert/Dune/.quelp/desk.jsonl";
  core::testing::write_file(log, core::testing::read_file(log) + "{\"timestamp\":" + std::to_string(now + 3'600'000) +
                                     ",\"offset\":0,\"device\":\"desk\",\"sequence\":99,\"type\":\"rating.updated\","
                                     "\"data\":{\"rating\":2}}\n");
  Outcome json = quelp({"--json", "check"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out, "[\n  {\n    \"kind\": \"clockBehind\",\n    \"message\": \"This machine's clock seems to be "
                      "behind. Check the date and time settings.\"\n  }\n]\n");
}

}  // namespace
}  // namespace quelp::testing
