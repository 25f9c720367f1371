#include "cli/report_records.h"

#include <gtest/gtest.h>

#include "cli/golden_test_support.h"
#include "core/library/model/model_test_support.h"

namespace quelp::cli {
namespace {

using testing::expect_golden_record;

format::JsonValue parsed(std::string_view text) { return format::parse_json(text).value(); }

std::vector<TidySuggestion> two_suggestions() {
  TidySuggestion order{"t1", core::testing::book_1, core::testing::edition_1, "name-order", TidyField::creators,
                       parsed(R"([{"name":"Herbert, Frank","roles":["aut"]}])"),
                       parsed(R"([{"roles":["aut"],"name":"Frank Herbert","fileAs":"Herbert, Frank"}])"),
                       "Names read first name first", "Dune"};
  TidySuggestion language{"t2", core::testing::book_2, core::testing::edition_2, "language-code",
                          TidyField::language, format::JsonValue(), format::JsonValue("en"), "A code, not a name",
                          "Emma"};
  return {order, language};
}

TEST(ReportRecords, TidySuggestionsAndDecisions) {
  EXPECT_EQ(tidy_suggestions_json({}), "[]");
  expect_golden_record("tidy_suggestions.json", tidy_suggestions_json(two_suggestions()));
  // A dry run that chose two suggestions still says they change something.
  expect_golden_record("tidy_decisions.json", tidy_decisions_json(two_suggestions(), true));
  EXPECT_EQ(tidy_decisions_json({}, false),
            "{\n  \"suggestions\": [],\n  \"changed\": false,\n  \"dryRun\": false\n}");
}

TEST(ReportRecords, ChangeReports) {
  ChangeReport cleared{"01j00000000000000000000b01", "Dune", std::nullopt,
                       {field_change_from_optional_texts("review", "Great", std::nullopt)}, true, false};
  EXPECT_EQ(change_report_json(cleared),
            "{\n  \"id\": \"01j00000000000000000000b01\",\n  \"title\": \"Dune\",\n  \"changes\": [\n    {\n"
            "      \"field\": \"review\",\n      \"before\": \"Great\",\n      \"after\": null\n    }\n  ],\n"
            "  \"changed\": true,\n  \"dryRun\": false\n}");
  ChangeReport with_edition{"b", "Dune", "e", {}, false, true};
  EXPECT_EQ(change_report_json(with_edition),
            "{\n  \"id\": \"b\",\n  \"title\": \"Dune\",\n  \"edition\": \"e\",\n  \"changes\": [],\n"
            "  \"changed\": false,\n  \"dryRun\": true\n}");
  // Generic values inside a change keep their keys in byte order at every depth.
  FieldChange nested = field_change_from_values("settings", parsed(R"({"z":{"b":1,"a":2},"a":[{"y":0,"x":0}]})"),
                                                format::JsonValue());
  EXPECT_EQ(settings_change_json({nested}, true, true),
            "{\n  \"changes\": [\n    {\n      \"field\": \"settings\",\n      \"before\": {\n        \"a\": [\n"
            "          {\n            \"x\": 0,\n            \"y\": 0\n          }\n        ],\n        \"z\": {\n"
            "          \"a\": 2,\n          \"b\": 1\n        }\n      },\n      \"after\": null\n    }\n  ],\n"
            "  \"changed\": true,\n  \"dryRun\": true\n}");
}

TEST(ReportRecords, LookupReport) {
  LookupReport report;
  report.change = ChangeReport{"b", "Dune", "e", {field_change_from_text("publisher", std::nullopt, "Chilton")},
                               true, true};
  report.sure = true;
  report.proposals = {
      {ProposalField::publisher, format::JsonValue(), format::JsonValue("Chilton"), "openlibrary", "OL1M", true,
       false, true},
      {ProposalField::cover, format::JsonValue(), format::JsonValue("https://example.org/c.jpg"), "inventaire",
       std::nullopt, false, false, false},
  };
  report.covers = {{"inventaire", "https://example.org/c.jpg", 600, 900, true},
                   {"openlibrary", "https://example.org/d.jpg", std::nullopt, std::nullopt, false}};
  expect_golden_record("lookup_report.json", lookup_report_json(report));
}

TEST(ReportRecords, ImportSummaries) {
  AppleBooksPreview apple{12, 9, {{"A1", "Dune", "01j00000000000000000000b01"}}, 1, 3, 2, 40,
                          {"Holiday"}, {{"pdf", 2}, {"audiobook", 1}}, 4};
  expect_golden_record("apple_books_preview.json", apple_books_preview_json(apple));

  AudiobookshelfPreview shelf;
  shelf.items = 3;
  shelf.libraries = {"Audiobooks", "Podcasts"};
  expect_golden_record("audiobookshelf_preview.json", audiobookshelf_preview_json(shelf));

  // Without custom columns: null under the five column keys, {} for the
  // status values and the left-out counts.
  CalibrePreview plain;
  plain.books = 2;
  plain.importable = 2;
  expect_golden_record("calibre_preview.json", calibre_preview_json(plain));
  CalibrePreview columns = plain;
  columns.status_column = "#status";
  columns.status_values = {{"Reading", format::ReadingStatus::Reading}, {"DNF", format::ReadingStatus::Stopped},
                           {"Someday", std::nullopt}};
  const std::string both = calibre_previews_json({plain, columns});
  EXPECT_EQ(both.substr(0, 4), "[\n  ");
  EXPECT_NE(both.find("\"statusValues\": {\n      \"DNF\": \"stopped\",\n      \"Reading\": \"reading\",\n"
                      "      \"Someday\": null\n    }\n  }\n]"),
            std::string::npos)
      << both;
  EXPECT_EQ(calibre_previews_json({plain}), calibre_preview_json(plain));
}

TEST(ReportRecords, YearInsights) {
  YearInsights insights;
  insights.year = YearFigures{2026, 1'999, 1'999, 1'999, {{"Kobo", 3'600'000.0}, {"Phone", 1'999.0}}, 4};
  // The year before had no reading at all: zeros, [] and 0, still printed.
  insights.previous.year = 2025;
  expect_golden_record("year_insights.json", year_insights_json(insights));

  struct Case {
    double milliseconds;
    std::uint64_t seconds;
  };
  for (const Case& c : {Case{1'999, 1}, Case{999.5, 1}, Case{999.4, 0}, Case{0, 0}, Case{-5, 0}})
    EXPECT_EQ(device_seconds(c.milliseconds), c.seconds) << c.milliseconds;
  // The year before year 0.
  insights.previous.year = -1;
  EXPECT_NE(year_insights_json(insights).find("\"year\": -1,"), std::string::npos);
}

}  // namespace
}  // namespace quelp::cli

namespace quelp::cli {
namespace {

TEST(ReportRecords, ShortChangeValues) {
  struct Case {
    std::string json;
    std::string text;
  };
  const std::string text_78(78, 'a');
  const std::string text_79(79, 'a');
  std::string accented;
  for (int i = 0; i < 78; ++i) accented += "\xc3\xa9";
  const Case cases[] = {
      {"null", "none"},
      {"[]", "none"},
      {"\"two\\nlines\"", "\u201ctwo lines\u201d"},
      {"3", "3"},
      {"false", "false"},
      {"{\"b\": 1, \"a\": [1.5e-7]}", "{\"a\":[1.5e-7],\"b\":1}"},
      {"{}", "{}"},
      // 78 characters and their quotes are 80, kept whole; 79 are cut.
      {"\"" + text_78 + "\"", "\u201c" + text_78 + "\u201d"},
      {"\"" + text_79 + "\"", "\u201c" + std::string(76, 'a') + "\u2026"},
      // Characters, not bytes.
      {"\"" + accented + "\"", "\u201c" + accented + "\u201d"},
  };
  for (const Case& c : cases) EXPECT_EQ(short_change_value_text(format::parse_json(c.json).value()), c.text) << c.json;
}

TEST(ReportRecords, ChangeReportsInEachMode) {
  ChangeReport report{"b", "Dune", std::nullopt,
                      {field_change_from_optional_texts("review", std::nullopt, "Great\tread"),
                       field_change_from_lists("genres", {"SF"}, {}),
                       field_change_from_values("rating", format::JsonValue(4), format::JsonValue(5))},
                      true, false};
  EXPECT_EQ(field_changes_text(report, OutputMode::Table, change_report_message(report, "Edited \u201cDune\u201d.")),
            (PrintedText{"review: none \u2192 \u201cGreat\\u0009read\u201d\ngenres: [\"SF\"] \u2192 none\n"
                         "rating: 4 \u2192 5\nEdited \u201cDune\u201d.\n",
                         ""}));
  // Plain: the new values only; the done message is not printed.
  EXPECT_EQ(field_changes_text(report, OutputMode::Plain, "Edited."),
            (PrintedText{"review\tGreat read\ngenres\t[]\nrating\t5\n", ""}));
  EXPECT_EQ(field_changes_text(report, OutputMode::Json, "Edited.").out, change_report_json(report) + "\n");

  report.dry_run = true;
  EXPECT_EQ(change_report_message(report, "Edited."), "Would change \u201cDune\u201d. Nothing changed.");
  EXPECT_EQ(field_changes_text(report, OutputMode::Plain, "Would.").err, "Would.\n");
  report.changed = false;
  report.changes.clear();
  EXPECT_EQ(change_report_message(report, "Edited."), "Nothing to change in \u201cDune\u201d.");
  EXPECT_EQ(field_changes_text(report, OutputMode::Plain, "Nothing."), (PrintedText{"", "Nothing.\n"}));
  EXPECT_EQ(field_changes_text(report, OutputMode::Table, "Nothing."), (PrintedText{"Nothing.\n", ""}));
}

}  // namespace
}  // namespace quelp::cli
