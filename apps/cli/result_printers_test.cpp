#include "cli/result_printers.h"

#include <gtest/gtest.h>

#include "cli/golden_test_support.h"

namespace quelp::cli {
namespace {

using testing::expect_golden_record;

TEST(ResultPrinters, ImportOutcomes) {
  EXPECT_EQ(import_outcomes_json({}), "[]");
  const std::vector<ImportOutcome> outcomes{
      {"Dune.epub", ImportOutcomeCode::added, "01j00000000000000000000b01", "Dune", {}, std::nullopt},
      {"Dune (fr).epub", ImportOutcomeCode::skipped, "01j00000000000000000000b01", "Dune",
       {"01j00000000000000000000b01", "01j00000000000000000000b02"}, std::nullopt},
      {"broken.epub", ImportOutcomeCode::failed, std::nullopt, std::nullopt, {}, "invalid EPUB: no container"},
      {"again.epub", ImportOutcomeCode::duplicate, "b", "Again", {}, std::nullopt},
      {"audio/", ImportOutcomeCode::edition, "b", "Again", {}, std::nullopt},
  };
  expect_golden_record("import_outcomes.json", import_outcomes_json(outcomes));
}

TEST(ResultPrinters, AttachKindMissingRemoveAndInit) {
  const AttachResult attach{"b", "e", "Ebook/Dune.epub"};
  EXPECT_EQ(attach_result_json(attach),
            "{\n  \"book\": \"b\",\n  \"edition\": \"e\",\n  \"file\": \"Ebook/Dune.epub\"\n}");
  EXPECT_EQ(format::to_json(attach_dry_run_value(attach)),
            R"({"book":"b","dryRun":true,"edition":"e","file":"Ebook/Dune.epub"})");
  const KindResult kind{"b", "e", "Audiobook"};
  EXPECT_EQ(kind_result_json(kind), "{\n  \"book\": \"b\",\n  \"edition\": \"e\",\n  \"folder\": \"Audiobook\"\n}");
  EXPECT_EQ(format::to_json(kind_dry_run_value(kind, format::EditionKind::Audiobook)),
            R"({"book":"b","dryRun":true,"edition":"e","folder":"Audiobook","kind":"audiobook"})");

  EXPECT_EQ(missing_deleted_json({}, false), "{\n  \"deleted\": [],\n  \"dryRun\": false\n}");
  EXPECT_EQ(missing_deleted_json({"Gone/Book"}, true),
            "{\n  \"deleted\": [\n    \"Gone/Book\"\n  ],\n  \"dryRun\": true\n}");

  // The edition is an object of its own, never flat keys beside the book.
  expect_golden_record("remove_result.json",
                       remove_result_json({{"b", "Dune", "Frank Herbert/Dune"}, "e", "Ebook (fr)", true, false}));
  EXPECT_EQ(library_made_json("/home/a/Books", 0), "{\n  \"library\": \"/home/a/Books\",\n  \"books\": 0\n}");
}

TEST(ResultPrinters, KoboSync) {
  KoboSyncRecord synced{"/media/a/KOBOeReader", {"Dune"}, AnnotationCounts{3, 1, 0}, {"Emma"}, 1, 2, 3, 4, {}};
  expect_golden_record("kobo_sync.json", kobo_result_json(synced));

  KoboSyncRecord failed{"/media/a/KOBOeReader", {}, std::nullopt, {}, 0, 0, 0, 0, {}};
  failed.problems.push_back("Annotations from the Kobo couldn't be brought in: disk full");
  kepub_failure_messages(failed.problems, {{"Dune", "invalid EPUB: no spine"}, {"Emma", "out of memory"}});
  EXPECT_EQ(failed.problems, (std::vector<std::string>{"Annotations from the Kobo couldn't be brought in: disk full",
                                                       "Dune couldn't be made a kepub: invalid EPUB: no spine",
                                                       "Emma couldn't be made a kepub: out of memory"}));
  const std::string json = kobo_result_json(failed);
  EXPECT_NE(json.find("\"logs\": [],\n  \"annotations\": null,\n  \"finished\": [],"), std::string::npos) << json;
}

TEST(ResultPrinters, MergeInEveryMode) {
  const std::vector<Row> rows{{"Dune 2/Ebook/Dune.epub", "Dune/Ebook (2)/Dune.epub"}, {"Dune 2/Audio\tbook/", "x"}};
  const MergeRecord record{"01j00000000000000000000b02", "01j00000000000000000000b01", true,
                           {{"e1", "Dune 2/Ebook/Dune.epub", "Dune/Ebook (2)/Dune.epub"}}};
  expect_golden_record("merge_result.json", merge_record_json(record));
  EXPECT_EQ(merge_result_text(OutputMode::Json, rows, record, std::nullopt).out, merge_record_json(record) + "\n");
  EXPECT_EQ(merge_result_text(OutputMode::Plain, rows, record, std::nullopt),
            (PrintedText{"Dune 2/Ebook/Dune.epub\tDune/Ebook (2)/Dune.epub\nDune 2/Audio book/\tx\n", ""}));
  EXPECT_EQ(merge_result_text(OutputMode::Table, rows, record, std::nullopt).out,
            "FILE                     MOVED TO\n"
            "Dune 2/Ebook/Dune.epub   Dune/Ebook (2)/Dune.epub\n"
            "Dune 2/Audio\\u0009book/  x\n");

  // No moves: a note in table mode, nothing in plain mode, [] in JSON.
  const MergeRecord none{"a", "b", false, {}};
  EXPECT_EQ(merge_result_text(OutputMode::Table, {}, none, 80), (PrintedText{"", "It has no editions to move.\n"}));
  EXPECT_EQ(merge_result_text(OutputMode::Plain, {}, none, 80), PrintedText{});
  EXPECT_EQ(merge_result_text(OutputMode::Json, {}, none, 80).out,
            "{\n  \"from\": \"a\",\n  \"into\": \"b\",\n  \"dryRun\": false,\n  \"editions\": []\n}\n");
}

}  // namespace
}  // namespace quelp::cli
