#include "cli/import_report.h"

#include <gtest/gtest.h>

#include "core/library/model/model_test_support.h"

namespace quelp::cli {
namespace {

using core::ItemOutcome;
using core::ItemOutcomeKind;
using core::testing::book_1;

ItemOutcome item(ItemOutcomeKind kind, std::string label) {
  ItemOutcome outcome;
  outcome.kind = kind;
  outcome.label = std::move(label);
  if (kind == ItemOutcomeKind::added || kind == ItemOutcomeKind::merged || kind == ItemOutcomeKind::duplicate)
    outcome.book = book_1;
  return outcome;
}

TEST(ImportReport, ItemLinesByKindAndMode) {
  const std::string id = format::display_id(book_1);
  struct Case {
    ItemOutcomeKind kind;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {ItemOutcomeKind::added, "Added \u201cT\u201d\n", ""},
      {ItemOutcomeKind::merged, "Brought the reading of \u201cT\u201d into the book here\n", ""},
      {ItemOutcomeKind::duplicate, "", "Skipped \u201cT\u201d: it's already in the library\n"},
      {ItemOutcomeKind::skipped, "", "Skipped \u201cT\u201d: it looks like a book already in the library\n"},
      {ItemOutcomeKind::noFiles, "", ""},
  };
  for (const Case &c : cases) {
    ItemLines lines = item_outcome_lines(OutputMode::Table, item(c.kind, "T"));
    EXPECT_EQ(lines.out, c.out);
    EXPECT_EQ(lines.err, c.err);
  }
  ItemOutcome missing = item(ItemOutcomeKind::missing, "T");
  missing.what = "/x.epub";
  missing.problems = {"cover: gone"};
  EXPECT_EQ(item_outcome_lines(OutputMode::Table, missing).err,
            "Couldn't import \u201cT\u201d: /x.epub isn't there\n  Couldn't bring over its cover: gone\n");
  // Plain mode: the word, the label and the book's ID or nothing; no problems.
  EXPECT_EQ(item_outcome_lines(OutputMode::Plain, missing).out, "missing\tT\t\n");
  EXPECT_EQ(item_outcome_lines(OutputMode::Plain, missing).err, "");
  EXPECT_EQ(item_outcome_lines(OutputMode::Plain, item(ItemOutcomeKind::added, "T")).out, "added\tT\t" + id + "\n");
  EXPECT_EQ(item_outcome_lines(OutputMode::Json, missing).out, "");
}

TEST(ImportReport, SummaryCounts) {
  const ImportSource calibre{"Calibre", "in Calibre", {}};
  EXPECT_EQ(import_summary_text({}, calibre), "\nImported 0 of the 0 books from Calibre.\n");

  std::vector<ItemOutcome> outcomes;
  ItemOutcome a = item(ItemOutcomeKind::added, "A");
  a.status = format::ReadingStatus::Read;
  a.unmapped_status = "Someday";
  a.rating = 4;
  a.rounded = true;
  a.highlights = 2;
  a.unplaced_highlights = 1;
  a.progress = true;
  a.collections = 1;
  ItemOutcome b = item(ItemOutcomeKind::merged, "B");
  b.status = format::ReadingStatus::Reading;
  b.unmapped_status = "Someday";
  b.bookmarks_left_out = 3;
  ItemOutcome c = item(ItemOutcomeKind::skipped, "C");
  c.unmapped_status = "Maybe";
  outcomes = {a, b, c};
  const ImportSource apple{"Apple Books", "in Apple Books", {{"", 3}, {"PDF", 1}}};
  EXPECT_EQ(import_summary_text(outcomes, apple),
            "\nImported 1 of the 3 books from Apple Books.\n"
            "Brought the reading of 1 book into the books already here.\n"
            "- Brought over 2 read statuses.\n"
            "- Brought over 1 rating.\n"
            "- Brought over 2 highlights.\n"
            "- Brought over where you were in 1 book.\n"
            "- Added 1 book to collections.\n"
            "- Rounded up 1 half-star rating to whole stars.\n"
            "- Left the status of 1 book with \u201cMaybe\u201d as it was: import with --status-value "
            "'Maybe=STATUS' to choose one.\n"
            "- Left the status of 2 books with \u201cSomeday\u201d as it was: import with --status-value "
            "'Someday=STATUS' to choose one.\n"
            "- Couldn't place 1 highlight in their EPUBs: their text isn't there, or is there more than once with "
            "nothing to tell which.\n"
            "- Left out 3 bookmarks: Apple Books keeps no text to find them by.\n"
            "- Left 3 books with no files in Apple Books.\n"
            "- Left 1 book with only PDF in Apple Books.\n"
            "- Skipped 1 book that looked like books already in the library. Import their files with `quelp import` "
            "to choose.\n");
  EXPECT_EQ(count_text(1, "read status"), "1 read status");
}

TEST(ImportReport, JsonAndTheSuccessFlag) {
  ItemOutcome failed = item(ItemOutcomeKind::failed, "F");
  failed.error = "broken";
  ItemOutcome skipped = item(ItemOutcomeKind::skipped, "S");
  skipped.matches = {book_1};
  const std::string json = import_summary_json({skipped, failed});
  EXPECT_NE(json.find("\"title\": \"S\",\n    \"outcome\": \"skipped\",\n    \"matches\": [\n      \"" +
                      format::display_id(book_1) + "\"\n    ],\n    \"editions\": 0"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"error\": \"broken\""), std::string::npos);

  ImportReport report;
  report.mode = OutputMode::Json;
  report.outcomes = {item(ItemOutcomeKind::missing, "M")};
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(print_import_summary(report, ImportSource{"Calibre", "in Calibre", {}}));
  report.outcomes.push_back(failed);
  EXPECT_FALSE(print_import_summary(report, ImportSource{"Calibre", "in Calibre", {}}));
  (void)::testing::internal::GetCapturedStdout();
}

TEST(ImportReport, MergingNoteAndEntries) {
  EXPECT_EQ(merging_note({}, "Calibre"), std::nullopt);
  const std::vector<MergeCandidate> merging{{book_1, "12", "Dune"}, {book_1, "13", "Emma"}};
  EXPECT_EQ(merging_note(merging, "Calibre"),
            "2 books look like books already here, which get their reading from Calibre instead of a second copy: "
            "\u201cDune\u201d (12), \u201cEmma\u201d (13). Leave one out with --leave-out and its ID.");
  RecordWriter writer;
  writer.begin_object();
  write_merging_entries(writer, "merging", merging_json_entries({merging[0]}));
  writer.end_object();
  EXPECT_NE(std::move(writer).take_text().find("\"id\": \"12\",\n      \"title\": \"Dune\",\n      \"book\": \""),
            std::string::npos);
}

}  // namespace
}  // namespace quelp::cli
