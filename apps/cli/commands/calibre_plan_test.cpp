#include "cli/commands/calibre_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelp::cli {
namespace {

using core::CalibreBook;
using core::CalibreColumnKind;
using core::CalibreCustomColumn;
using format::ReadingStatus;

const std::vector<CalibreCustomColumn> kColumns = {
    {1, "read", "Read", CalibreColumnKind::Bool, false},
    {2, "shelf_status", "Status", CalibreColumnKind::Enumeration, true},
    {3, "stars", "My stars", CalibreColumnKind::Rating, true},
    {4, "Pages", "Page count", CalibreColumnKind::Number, false},
    {5, "subtitle", "Subtitle", CalibreColumnKind::Text, true},
    {6, "secs", "Time spent reading", CalibreColumnKind::Number, false},
};

TEST(CalibrePlan, ColumnOptionsNameUsableColumnsOrClearThem) {
  struct Case {
    std::optional<std::string> option;
    std::optional<std::int64_t> detected;
    std::expected<std::optional<std::int64_t>, std::string> chosen;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 1, 1},
      {std::nullopt, std::nullopt, std::nullopt},
      {"none", 1, std::nullopt},
      {"#READ", std::nullopt, 1},
      {"##pages", std::nullopt, 4},
      {"page count", std::nullopt, 4},  // by its name when no label fits
      {"#Shelf", 1, std::unexpected("The Calibre library has no column “#Shelf”")},
      {"#stars", std::nullopt, std::unexpected("The Calibre library has no column “#stars”")},
      {"None", std::nullopt, std::unexpected("The Calibre library has no column “None”")},
  };
  for (const Case& c : cases) {
    auto chosen = resolve_calibre_column_option(c.option, kColumns, c.detected);
    if (c.chosen) {
      ASSERT_TRUE(chosen) << c.option.value_or("-") << ": " << chosen.error().message;
      EXPECT_EQ(*chosen, *c.chosen) << c.option.value_or("-");
    } else {
      ASSERT_FALSE(chosen) << c.option.value_or("-");
      EXPECT_EQ(chosen.error().message, c.chosen.error());
      EXPECT_EQ(chosen.error().hint, std::nullopt);
    }
  }
  ImportArgs args;
  args.status_column = "none";
  args.subtitle_column = "#subtitle";
  auto choice = choose_calibre_columns(args, kColumns, {.read = 1, .status = 2});
  ASSERT_TRUE(choice);
  EXPECT_EQ(*choice, (core::CalibreColumnChoice{.read = 1, .subtitle = 5}));
  args.time_spent_column = "#nope";
  EXPECT_FALSE(choose_calibre_columns(args, kColumns, {}));
}

TEST(CalibrePlan, StatusValueEntries) {
  auto table = parse_calibre_status_values({"To read=Unread", "Maybe=none", "Later= ", "maybe=read"});
  ASSERT_TRUE(table) << table.error().message;
  EXPECT_EQ(*table, (core::CalibreStatusValues{{"to read", ReadingStatus::Unread},
                                               {"maybe", ReadingStatus::Read},
                                               {"later", std::nullopt}}));
  struct Case {
    const char* entry;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {"Maybe", "“Maybe” isn't VALUE=STATUS, such as Someday=unread"},
           {"Maybe=Soon", "“soon” isn't a status: use unread, reading, paused, read, stopped, or none"},
       }) {
    auto bad = parse_calibre_status_values({"Fine=read", c.entry});
    ASSERT_FALSE(bad) << c.entry;
    EXPECT_EQ(bad.error().message, c.message);
  }
}

CalibreBook book(std::int64_t id, std::vector<core::CalibreFormat> formats) {
  CalibreBook b;
  b.id = id;
  b.title = "Book " + std::to_string(id);
  b.uuid = "uuid-" + std::to_string(id);
  b.formats = std::move(formats);
  return b;
}

core::CalibreValue status(std::string text) { return {core::SqliteType::Text, 0, 0, std::move(text)}; }

TEST(CalibrePlan, CountsWhatAnImportWouldBringAndPrintsItsNotes) {
  std::vector<CalibreBook> books;
  books.push_back(book(1, {{"EPUB", "a"}, {"MP3", "a"}}));  // two editions, rated 7, tagged
  books.back().rating = 7;
  books.back().tags = {"Classic"};
  books.back().custom[2] = status("Want to read");
  books.push_back(book(2, {}));  // print
  books.back().rating = 4;
  books.back().custom[2] = status("want-to-read");
  books.push_back(book(3, {{"MOBI", "c"}, {"PDF", "c"}}));  // left out
  books.back().custom[2] = status("Shelf");                  // not counted: stays in Calibre
  books.push_back(book(4, {{"PDF", "d"}, {"MOBI", "d"}}));
  books.push_back(book(5, {{"EPUB", "e"}}));  // imported before
  books.push_back(book(6, {{"EPUB", "f"}}));  // looks like a library book
  books.back().custom[2] = status("Someday");
  books.push_back(book(7, {{"EPUB", "g"}}));  // looks like two: imported as new
  const std::map<std::int64_t, core::CalibreAnnotationCounts> annotations = {
      {1, {3, 1}}, {3, {5, 5}}, {5, {1, 1}}, {6, {2, 0}}};
  CalibrePreview plan = calibre_plan(books, {"uuid-5"}, annotations, [](const CalibreBook& b) {
    if (b.id == 6) return std::vector<std::string>{"B6"};
    if (b.id == 7) return std::vector<std::string>{"B7", "B8"};
    return std::vector<std::string>{};
  });
  EXPECT_EQ(plan.books, 7u);
  EXPECT_EQ(plan.importable, 3u);
  EXPECT_EQ(plan.already, 1u);
  EXPECT_EQ(plan.merging, (std::vector<MergingEntry>{{"6", "Book 6", "B6"}}));
  EXPECT_EQ(plan.left_out, (LeftOutCounts{{"MOBI, PDF", 1}, {"PDF, MOBI", 1}}));
  EXPECT_EQ(plan.print, 1u);
  EXPECT_EQ(plan.with_audiobook, 1u);
  EXPECT_EQ(plan.rated, 2u);
  EXPECT_EQ(plan.half_stars, 1u);
  EXPECT_EQ(plan.tagged, 1u);
  EXPECT_EQ(plan.highlights, 5u);
  EXPECT_EQ(plan.bookmarks, 1u);

  const core::CalibreStatusValues table = {{"someday", std::nullopt}};
  auto summary = calibre_status_value_summary(books, 2, table);
  EXPECT_EQ(summary, (std::vector<CalibreStatusValueEntry>{{"Want to read", 2, ReadingStatus::Unread},
                                                           {"Someday", 1, std::nullopt}}));
  const core::CalibreColumnChoice choice{.read = 1, .status = 2, .percent_read = 3, .time_spent = 6,
                                         .subtitle = 5};
  fill_calibre_preview_columns(plan, choice, kColumns, summary);
  EXPECT_EQ(plan.read_column, "#read");
  EXPECT_EQ(plan.status_column, "#shelf_status");
  EXPECT_EQ(plan.percent_read_column, std::nullopt);  // a rating column is never shown
  EXPECT_EQ(plan.status_values.size(), 2u);

  EXPECT_EQ(calibre_dry_run_text(plan, choice, kColumns, summary, "MERGE NOTE"),
            "Would import 3 of the 7 books in the Calibre library.\n"
            "- 1 were imported before, and are left as they are.\n"
            "- Calibre's titles, authors, series, and other details are written into the copied "
            "files where they differ. The Calibre library isn't changed.\n"
            "- MERGE NOTE\n"
            "- Tags become genres, as Calibre writes them into files (1 books).\n"
            "- Half stars are rounded up to whole stars (1 of 2 ratings).\n"
            "- Read status and dates come from #shelf_status, #read. A book at 100% is read, and "
            "one started is being read.\n"
            "- Subtitles come from #subtitle.\n"
            "- Time spent reading comes from #secs.\n"
            "- Books whose status is “Want to read” (2) are marked unread.\n"
            "- Books whose status is “Someday” (1) keep no status: set one with --status-value.\n"
            "- Books with both an EPUB and an audiobook become one book with two editions (1).\n"
            "- Highlights are found in the EPUB by their text (5); any whose text has changed "
            "are left out.\n"
            "- Bookmarks aren't imported: Calibre keeps no text to find them by (1).\n"
            "- Books with no files are added as print books; quelp kind changes that (1).\n"
            "- Books with only MOBI, PDF stay in Calibre: Quelp reads EPUBs and audiobooks (1).\n"
            "- Books with only PDF, MOBI stay in Calibre: Quelp reads EPUBs and audiobooks (1).\n");

  CalibrePreview nothing;
  EXPECT_EQ(calibre_dry_run_text(nothing, {}, {}, {}, std::nullopt),
            "Would import 0 of the 0 books in the Calibre library.\n"
            "- Calibre's titles, authors, series, and other details are written into the copied "
            "files where they differ. The Calibre library isn't changed.\n"
            "- No column gives a read status, so books come in unread. Choose one with "
            "--status-column, --read-column, or --percent-read-column.\n");
}

}  // namespace
}  // namespace quelp::cli
