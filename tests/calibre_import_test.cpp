// Importing a Calibre library, run as the built program: the dry run's text
// and JSON, a real import's lines, summary and events, a second run that
// brings nothing twice, and copies of the committed Calibre library changed
// by SQL (no annotations table, no books, a WAL database that can't be
// opened read-only, a text file for a database, a highlight whose text
// changed). The Calibre folder is only ever read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/platform/test_support.h"
#include "core/sqlite.h"
#include "format/json.h"
#include "frontend_support.h"

namespace quelp::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

const std::string committed = std::string(QUELP_FIXTURES) + "/calibre/library";
const std::string listing = std::string(QUELP_FIXTURES) + "/calibre/listing.json";

const char *const dry_run_text =
    "Would import 3 of the 4 books in the Calibre library.\n"
    "- Calibre's titles, authors, series, and other details are written into the copied files where they differ. "
    "The Calibre library isn't changed.\n"
    "- Tags become genres, as Calibre writes them into files (1 books).\n"
    "- Half stars are rounded up to whole stars (1 of 1 ratings).\n"
    "- Read status and dates come from #reading_status, #read, #percent_read, #last_read. A book at 100% is read, "
    "and one started is being read.\n"
    "- Subtitles come from #subtitle.\n"
    "- Books whose status is \u201cFinished\u201d (1) are marked read.\n"
    "- Books whose status is \u201cReading\u201d (1) are marked reading.\n"
    "- Books with both an EPUB and an audiobook become one book with two editions (1).\n"
    "- Highlights are found in the EPUB by their text (1); any whose text has changed are left out.\n"
    "- Bookmarks aren't imported: Calibre keeps no text to find them by (1).\n"
    "- Books with no files are added as print books; quelp kind changes that (1).\n"
    "- Books with only MOBI, PDF stay in Calibre: Quelp reads EPUBs and audiobooks (1).\n";

const char *const dry_run_json = R"({
  "books": 4,
  "importable": 3,
  "merging": [],
  "leftOut": {
    "MOBI, PDF": 1
  },
  "print": 1,
  "withAudiobook": 1,
  "rated": 1,
  "halfStars": 1,
  "tagged": 1,
  "highlights": 1,
  "bookmarks": 1,
  "readColumn": "#read",
  "percentReadColumn": "#percent_read",
  "lastReadColumn": "#last_read",
  "already": 0,
  "statusColumn": "#reading_status",
  "dateReadColumn": null,
  "statusValues": {
    "Finished": "read",
    "Reading": "reading"
  }
}
)";

// Every event line of the library's logs, by file.
std::map<std::string, std::string> logs_of(const std::string &root) {
  std::map<std::string, std::string> logs;
  for (const auto &entry : fs::recursive_directory_iterator(root))
    if (entry.path().extension() == ".jsonl") logs[entry.path().string()] = core::testing::read_file(entry.path());
  return logs;
}

// The data of every event of the type, in the order of the logs' files.
std::vector<format::JsonValue> events_of(const std::string &root, const std::string &type) {
  std::vector<format::JsonValue> found;
  for (const auto &[path, text] : logs_of(root))
    for (const std::string &line : lines_of(text))
      if (auto json = format::parse_json(line); json && json->find("type")->as_string() == type)
        found.push_back(*json->find("data"));
  return found;
}

class CalibreImport : public ::testing::Test {
 protected:
  Home home;
  core::testing::TempDir dir;
  std::string root = dir / "lib";
  // A folder name that a URI must escape.
  std::string calibre = dir / "Calibre ?#% Library";

  CalibreImport() {
    core::testing::write_file(root + "/.quelp/quelp.json", "{\"version\": 1}\n");
    fs::copy(committed, calibre, fs::copy_options::recursive);
  }

  Outcome quelp(std::vector<std::string> args) {
    QuelpRun run;
    run.args = {"--library", root};
    for (auto &a : args) run.args.push_back(std::move(a));
    run.env = home.env();
    return run_quelp(run);
  }
  format::JsonValue json_of(std::vector<std::string> args, int status = 0) {
    args.insert(args.begin(), "--json");
    Outcome out = quelp(std::move(args));
    EXPECT_EQ(out.status, status) << out.err;
    EXPECT_EQ(out.err, "");
    auto json = format::parse_json(out.out);
    EXPECT_TRUE(json) << out.out;
    return json ? *json : format::JsonValue();
  }
  // Changes the copy of the Calibre library by SQL. Calibre's triggers call
  // functions of its own, so they are dropped first where rows go.
  void change_calibre(const std::string &sql, const std::string &folder = {}) {
    const std::string db_path = (folder.empty() ? calibre : folder) + "/metadata.db";
    auto db = core::SqliteDb::open(db_path, {.read_write = true});
    ASSERT_TRUE(db) << db.error().message;
    std::string_view rest = sql;
    while (!rest.empty()) {
      const std::size_t end = rest.find(";\n");
      const std::string_view statement = rest.substr(0, end);
      if (!statement.empty()) ASSERT_TRUE(db->execute(statement)) << statement;
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    }
  }
  static std::vector<std::string> words_of(const format::JsonValue &outcomes, const std::string &key) {
    std::vector<std::string> words;
    for (const format::JsonValue &item : outcomes.as_array()) {
      const format::JsonValue *value = item.find(key);
      words.push_back(value == nullptr ? "-" : value->is_string() ? value->as_string() : format::to_json(*value));
    }
    return words;
  }
};

TEST_F(CalibreImport, TheDryRunSaysThePlanInTextAndJsonAndLeavesCalibreAsItWas) {
  const auto before = core::testing::folder_snapshot(calibre);
  Outcome text = quelp({"import", "--dry-run", calibre});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, dry_run_text);
  EXPECT_EQ(text.err, "Nothing was imported: this was a dry run.\n");

  Outcome json = quelp({"--json", "import", "--dry-run", calibre});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, dry_run_json);
  EXPECT_EQ(json.err, "");

  // Two libraries give one array of their plans, in the order given.
  const std::string second = dir / "Second";
  fs::copy(committed, second, fs::copy_options::recursive);
  format::JsonValue both = json_of({"import", "--dry-run", calibre, second});
  ASSERT_TRUE(both.is_array());
  ASSERT_EQ(both.as_array().size(), 2u);
  EXPECT_EQ(format::to_json(both.as_array()[0]), format::to_json(*format::parse_json(dry_run_json)));

  // Nothing was written into Calibre's folder, not even a -wal, -shm or
  // -journal file beside its database.
  EXPECT_EQ(core::testing::folder_snapshot(calibre), before);
  EXPECT_TRUE(events_of(root, "device.registered").empty());
}

TEST_F(CalibreImport, ImportsEachBookOnceWithCalibresDetailsAndReading) {
  const auto before = core::testing::folder_snapshot(calibre);
  Outcome first = quelp({"import", calibre});
  EXPECT_EQ(first.status, 0) << first.err;
  const std::vector<std::string> lines = lines_of(first.out);
  ASSERT_EQ(lines.size(), 4u) << first.out;
  EXPECT_THAT(lines[0], ::testing::StartsWith("added\tSalt in Calibre\t"));
  EXPECT_THAT(lines[1], ::testing::StartsWith("added\tThe Lantern Keeper\t"));
  EXPECT_THAT(lines[2], ::testing::StartsWith("added\tA Print Book\t"));
  EXPECT_EQ(lines[3], "noFiles\tKept in Calibre\t");
  EXPECT_EQ(first.err,
            "\nImported 3 of the 4 books from Calibre.\n"
            "- Brought over 2 read statuses.\n"
            "- Brought over 1 rating.\n"
            "- Brought over 1 highlight.\n"
            "- Brought over where you were in 1 book.\n"
            "- Rounded up 1 half-star rating to whole stars.\n"
            "- Left out 1 bookmark: Calibre keeps no text to find them by.\n"
            "- Left 1 book with only MOBI, PDF in Calibre.\n");

  // Every edition carries its book's uuid as Calibre lists it.
  std::map<std::string, std::string> uuids;  // title to uuid
  const format::JsonValue listed = *format::parse_json(core::testing::read_file(listing));
  for (const format::JsonValue &book : listed.as_array())
    uuids[book.find("title")->as_string()] = book.find("uuid")->as_string();
  std::multiset<std::string> marked;
  for (const format::JsonValue &data : events_of(root, "edition.added"))
    if (const format::JsonValue *imported = data.find("imported")) marked.insert(imported->find("calibre")->as_string());
  for (const format::JsonValue &data : events_of(root, "edition.updated"))
    if (const format::JsonValue *imported = data.find("imported")) marked.insert(imported->find("calibre")->as_string());
  EXPECT_EQ(marked, (std::multiset<std::string>{uuids["Salt in Calibre"], uuids["The Lantern Keeper"],
                                                uuids["The Lantern Keeper"], uuids["A Print Book"]}));

  // Calibre's details are the editions' changes where the files differ:
  // its title for the EPUB whose own title is another, tags as genres.
  bool salt = false;
  for (const format::JsonValue &data : events_of(root, "metadata.updated")) {
    const format::JsonValue &changes = *data.find("changes");
    if (const format::JsonValue *title = changes.find("title"); title && title->as_string() == "Salt in Calibre") {
      salt = true;
      EXPECT_EQ(format::to_json(*changes.find("genres")), R"(["Classic","Sea"])");
      EXPECT_EQ(changes.find("subtitle")->as_string(), "A Sea Story");
      EXPECT_EQ(changes.find("series")->as_array()[0].find("name")->as_string(), "Tides");
    }
  }
  EXPECT_TRUE(salt);
  ASSERT_EQ(events_of(root, "rating.updated").size(), 1u);
  EXPECT_EQ(format::to_json(events_of(root, "rating.updated")[0]), R"({"rating":4})");
  std::vector<std::string> kinds;
  for (const format::JsonValue &data : events_of(root, "edition.added"))
    if (const format::JsonValue *kind = data.find("kind")) kinds.push_back(kind->as_string());
  EXPECT_EQ(kinds, std::vector<std::string>{"print"});
  const auto highlights = events_of(root, "annotation.created");
  ASSERT_EQ(highlights.size(), 1u);
  EXPECT_EQ(highlights[0].find("color")->as_string(), "pink");  // Calibre's red
  EXPECT_EQ(highlights[0].find("body")->as_string(), "the light");
  EXPECT_EQ(highlights[0].find("target")->find("text")->find("highlight")->as_string(), "burned all night");

  // A second run finds every book by its uuid and records nothing.
  const auto logs = logs_of(root);
  format::JsonValue again = json_of({"import", calibre});
  EXPECT_EQ(words_of(again, "outcome"), (std::vector<std::string>{"duplicate", "duplicate", "duplicate", "noFiles"}));
  EXPECT_EQ(logs_of(root), logs);
  format::JsonValue plan = json_of({"import", "--dry-run", calibre});
  EXPECT_EQ(format::to_json(*plan.find("already")), "3");
  EXPECT_EQ(format::to_json(*plan.find("importable")), "0");

  EXPECT_EQ(core::testing::folder_snapshot(calibre), before);

  // The copy holds Calibre's title and authors, as Calibre reads it.
  if (std::system("command -v ebook-meta >/dev/null 2>&1") != 0) GTEST_SKIP() << "ebook-meta isn't installed";
  std::string copy;
  for (const auto &entry : fs::recursive_directory_iterator(root))
    if (entry.path().extension() == ".epub" && entry.path().string().find("Salt") != std::string::npos)
      copy = entry.path().string();
  ASSERT_FALSE(copy.empty());
  const std::string meta = shell_output("ebook-meta '" + copy + "' 2>/dev/null");
  EXPECT_THAT(meta, ::testing::ContainsRegex("Title +: Salt in Calibre\n"));
  EXPECT_THAT(meta, ::testing::ContainsRegex("Author\\(s\\) +: Ursa Lane & Zed Able"));
}

TEST_F(CalibreImport, TheJsonImportGivesEachBooksOutcome) {
  format::JsonValue outcomes = json_of({"import", calibre});
  EXPECT_EQ(words_of(outcomes, "outcome"), (std::vector<std::string>{"added", "added", "added", "noFiles"}));
  EXPECT_EQ(words_of(outcomes, "editions"), (std::vector<std::string>{"1", "2", "1", "0"}));
  EXPECT_EQ(words_of(outcomes, "status"), (std::vector<std::string>{"read", "reading", "-", "-"}));
  EXPECT_EQ(words_of(outcomes, "rating"), (std::vector<std::string>{"4", "-", "-", "-"}));
  EXPECT_EQ(words_of(outcomes, "rounded"), (std::vector<std::string>{"true", "false", "false", "false"}));
  EXPECT_EQ(words_of(outcomes, "progress"), (std::vector<std::string>{"false", "true", "false", "false"}));
  EXPECT_EQ(words_of(outcomes, "highlights"), (std::vector<std::string>{"1", "0", "0", "0"}));
  EXPECT_EQ(words_of(outcomes, "bookmarksLeftOut"), (std::vector<std::string>{"1", "0", "0", "0"}));
  EXPECT_EQ(words_of(outcomes, "problems"), (std::vector<std::string>{"-", "-", "-", "-"}));

  // Two libraries give one array of their outcome arrays.
  const std::string second = dir / "Second";
  fs::copy(committed, second, fs::copy_options::recursive);
  format::JsonValue both = json_of({"import", calibre, second});
  ASSERT_EQ(both.as_array().size(), 2u);
  EXPECT_EQ(words_of(both.as_array()[1], "outcome"),
            (std::vector<std::string>{"duplicate", "duplicate", "duplicate", "noFiles"}));
}

TEST_F(CalibreImport, ABookLikeOneHereBringsItsReadingUnlessLeftOut) {
  // The files share an ISBN with Calibre's first book, which would match
  // too without it.
  change_calibre("DELETE FROM identifiers WHERE book = 1");
  const std::string epub = calibre + "/Ada Quill/The Lantern Keeper (2)/The Lantern Keeper - Ada Quill.epub";
  Outcome added = quelp({"import", epub});
  ASSERT_EQ(added.status, 0) << added.err;
  const std::string book = lines_of(added.out).at(0).substr(lines_of(added.out).at(0).rfind('\t') + 1);

  Outcome plan = quelp({"import", "--dry-run", calibre});
  EXPECT_THAT(plan.out, HasSubstr("Would import 2 of the 4 books in the Calibre library.\n"));
  EXPECT_THAT(plan.out, HasSubstr("- 1 book look like books already here, which get their reading from Calibre "
                                  "instead of a second copy: \u201cThe Lantern Keeper\u201d (2). Leave one out with "
                                  "--leave-out and its ID.\n"));
  format::JsonValue merging = *json_of({"import", "--dry-run", calibre}).find("merging");
  EXPECT_EQ(words_of(merging, "id"), std::vector<std::string>{"2"});
  EXPECT_EQ(words_of(merging, "title"), std::vector<std::string>{"The Lantern Keeper"});
  EXPECT_EQ(words_of(merging, "book"), std::vector<std::string>{book});

  format::JsonValue left = json_of({"import", "--leave-out", "2", calibre});
  EXPECT_EQ(words_of(left, "outcome")[1], "skipped");
  EXPECT_EQ(format::to_json(*left.as_array()[1].find("matches")), "[\"" + book + "\"]");

  format::JsonValue merged = json_of({"import", calibre});
  EXPECT_EQ(words_of(merged, "outcome")[1], "merged");
  EXPECT_EQ(words_of(merged, "book")[1], book);
  EXPECT_EQ(words_of(merged, "status")[1], "reading");
  // The book here now carries the uuid, so the next run leaves it alone.
  EXPECT_EQ(words_of(json_of({"import", calibre}), "outcome")[1], "duplicate");
}

TEST_F(CalibreImport, OptionsThatNameNoColumnOrStatusStopBeforeAnything) {
  struct Case {
    std::vector<std::string> options;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--read-column", "#Shelf"}, "error: The Calibre library has no column \u201c#Shelf\u201d\n"},
      {{"--read-column", "#my_stars"}, "error: The Calibre library has no column \u201c#my_stars\u201d\n"},
      {{"--status-value", "Maybe"}, "error: \u201cMaybe\u201d isn't VALUE=STATUS, such as Someday=unread\n"},
      {{"--status-value", "Maybe=Soon"},
       "error: \u201csoon\u201d isn't a status: use unread, reading, paused, read, stopped, or none\n"},
  };
  for (const Case &c : cases) {
    for (bool dry_run : {true, false}) {
      std::vector<std::string> args = {"import"};
      if (dry_run) args.push_back("--dry-run");
      args.insert(args.end(), c.options.begin(), c.options.end());
      args.push_back(calibre);
      Outcome out = quelp(args);
      EXPECT_EQ(out.status, 1) << c.options[1];
      EXPECT_EQ(out.out, "");
      EXPECT_THAT(out.err, ::testing::StartsWith(c.error));
    }
  }
  EXPECT_TRUE(logs_of(root).empty());

  // Given none, a detected column is cleared; a status value maps a value.
  Outcome none = quelp({"import", "--dry-run", "--read-column", "none", "--status-value", "Finished=none", calibre});
  EXPECT_THAT(none.out, HasSubstr("come from #reading_status, #percent_read, #last_read."));
  EXPECT_THAT(none.out, HasSubstr("- Books whose status is \u201cFinished\u201d (1) keep no status: set one with "
                                  "--status-value.\n"));
}

TEST_F(CalibreImport, CopiesChangedBySql) {
  // No annotations table (and its trigger gone with it): nothing to count.
  change_calibre("DROP TRIGGER IF EXISTS books_delete_trg;\nDROP TABLE annotations");
  format::JsonValue plan = json_of({"import", "--dry-run", calibre});
  EXPECT_EQ(format::to_json(*plan.find("highlights")), "0");
  EXPECT_EQ(format::to_json(*plan.find("bookmarks")), "0");
  format::JsonValue outcomes = json_of({"import", calibre});
  EXPECT_EQ(words_of(outcomes, "outcome"), (std::vector<std::string>{"added", "added", "added", "noFiles"}));
  EXPECT_EQ(words_of(outcomes, "highlights"), (std::vector<std::string>{"0", "0", "0", "0"}));
}

TEST_F(CalibreImport, TimeSpentAndPlaceFromColumnsOfTheirOwn) {
  // Columns as Calibre keeps them: values in a table per column.
  change_calibre(
      "INSERT INTO custom_columns (id, label, name, datatype, normalized) VALUES "
      "(7, 'time_spent_reading', 'Time spent reading', 'int', 0), (8, 'location', 'Location', 'text', 0);\n"
      "CREATE TABLE custom_column_7 (id INTEGER PRIMARY KEY, book INTEGER, value INT NOT NULL, UNIQUE(book));\n"
      "CREATE TABLE custom_column_8 (id INTEGER PRIMARY KEY, book INTEGER, value TEXT NOT NULL, UNIQUE(book));\n"
      "INSERT INTO custom_column_7 (book, value) VALUES (2, 3600);\n"
      "INSERT INTO custom_column_8 (book, value) VALUES (2, 'story_split_000.html#kobo.1.1');\n"
      // Without its percent read, only the place column says where it is.
      "DELETE FROM custom_column_3 WHERE book = 2");
  Outcome plan = quelp({"import", "--dry-run", calibre});
  EXPECT_THAT(plan.out, HasSubstr("- Time spent reading comes from #time_spent_reading.\n"));
  EXPECT_THAT(plan.out, Not(HasSubstr("#location")));

  format::JsonValue outcomes = json_of({"import", calibre});
  EXPECT_EQ(words_of(outcomes, "timeSpent"), (std::vector<std::string>{"false", "true", "false", "false"}));
  EXPECT_EQ(words_of(outcomes, "progress"), (std::vector<std::string>{"false", "true", "false", "false"}));
  // One session of the whole time, ending when Calibre says the book was
  // last read (2024-01-05 10:20:30 UTC).
  const auto sessions = events_of(root, "session.created");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].find("ended")->as_u64(), 1704450030000u);
  EXPECT_EQ(sessions[0].find("started")->as_u64(), 1704450030000u - 3600000u);
  EXPECT_TRUE(sessions[0].find("total")->as_bool());
  const auto progress = events_of(root, "progress.updated");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].find("locator")->find("href")->as_string(), "story_split_000.html");
}

TEST_F(CalibreImport, AHighlightWhoseTextChangedIsLeftUnplaced) {
  change_calibre(
      "UPDATE annotations SET annot_data = json_set(annot_data, '$.highlighted_text', 'words the book lacks') "
      "WHERE annot_type = 'highlight'");
  Outcome out = quelp({"import", calibre});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_THAT(out.err, HasSubstr("- Couldn't place 1 highlight in their EPUBs: their text isn't there, or is there "
                                 "more than once with nothing to tell which.\n"));
  EXPECT_THAT(out.err, Not(HasSubstr("Brought over 1 highlight")));
  EXPECT_TRUE(events_of(root, "annotation.created").empty());
}

TEST_F(CalibreImport, AnEmptyLibraryRegistersNoDevice) {
  change_calibre(
      "DROP TRIGGER IF EXISTS books_delete_trg;\nDROP TRIGGER IF EXISTS books_update_trg;\n"
      "DROP TRIGGER IF EXISTS books_insert_trg;\nDELETE FROM books");
  Outcome out = quelp({"import", calibre});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "\nImported 0 of the 0 books from Calibre.\n");
  EXPECT_TRUE(logs_of(root).empty());
}

TEST_F(CalibreImport, AWalDatabaseOnAReadOnlyFootingIsReadImmutable) {
  // A folder where SQLite would keep the write-ahead log: read-only opening
  // fails even for root, so the second way of opening is what reads it.
  change_calibre("PRAGMA journal_mode=WAL");
  fs::create_directory(calibre + "/metadata.db-wal");
  const auto before = core::testing::folder_snapshot(calibre);
  Outcome out = quelp({"import", "--dry-run", calibre});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, dry_run_text);
  EXPECT_EQ(core::testing::folder_snapshot(calibre), before);
}

TEST_F(CalibreImport, ADatabaseThatIsNoneIsRefused) {
  core::testing::write_file(calibre + "/metadata.db", "not a database\n");
  Outcome out = quelp({"import", "--dry-run", calibre});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.out, "");
  EXPECT_THAT(out.err, ::testing::StartsWith("error: Couldn't open the Calibre library: invalid Calibre library: " +
                                             calibre + "/metadata.db: "));
  EXPECT_TRUE(logs_of(root).empty());
}

}  // namespace
}  // namespace quelp::testing
