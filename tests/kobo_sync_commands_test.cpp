// The devices command and the Kobo sync, run as the built program on a small
// library and a stand-in for a Kobo's drive made by
// tests/fixtures/kobo/make-fixtures (a folder laid out like the device's,
// with a reader database of the documented schema).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/kobo/addon_records.h"
#include "core/kobo/library_index.h"
#include "core/kobo/nickel_writer.h"
#include "core/library/model/model_test_support.h"
#include "core/library/model/scan.h"
#include "core/library/files/test_epub.h"
#include "core/platform/clock.h"
#include "core/platform/test_support.h"
#include "format/event.h"
#include "format/event_line.h"
#include "format/json.h"
#include "frontend_support.h"

namespace quelp::testing {
namespace {

using core::testing::device;
using core::testing::id;
using core::testing::read_file;
using core::testing::write_file;
using format::EventKind;
using format::make_event;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

const std::string kBook = "01j00000000000000000000b01";
const std::string kEdition = "01j00000000000000000000e01";
const std::string kBookFolder = "Author/Book 1";
const std::string kKepub = "quelp/Author/Book 1/Ebook/Book.kepub.epub";
const std::string kVolume = "file:///mnt/onboard/" + kKepub;

std::string shell_quote(const std::string &text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

int run_shell(const std::string &command) { return std::system(command.c_str()); }

bool have(const char *tool) { return run_shell(std::string("command -v ") + tool + " >/dev/null 2>&1") == 0; }

std::vector<format::JsonValue> json_lines(const std::string &path) {
  std::vector<format::JsonValue> lines;
  if (!fs::exists(path)) return lines;
  for (const std::string &line : lines_of(read_file(path)))
    if (auto json = format::parse_json(line)) lines.push_back(std::move(*json));
  return lines;
}

// The problem lines of a JSON outcome.
std::vector<std::string> problems_of(const Outcome &outcome) {
  std::vector<std::string> problems;
  const format::JsonValue result = format::parse_json(outcome.out).value();
  for (const auto &p : result.find("problems")->as_array()) problems.push_back(p.as_string());
  return problems;
}

std::vector<std::string> types_of(const std::vector<format::JsonValue> &lines) {
  std::vector<std::string> types;
  for (const auto &line : lines) types.push_back(line.find("type")->as_string());
  return types;
}

std::string line_of(std::string_view device_text, std::uint64_t sequence, const format::Event &event,
                    core::TimeMs at = 1'700'000'000'000) {
  core::EventLine line{at, 0, device(device_text), sequence, event, nullptr};
  return format::write_event_line(line).value() + "\n";
}

class KoboSync : public ::testing::Test {
 protected:
  Home home;
  core::testing::TempDir dir;
  std::string root = dir / "lib";
  std::string drive = dir / "KOBOeReader";

  KoboSync() {
    write_file(root + "/.quelp/quelp.json", "{\"version\": 1}\n");
    const std::string bytes = core::testing::small_epub("Book One", "Ann Author");
    write_file(root + "/" + kBookFolder + "/Ebook/Book.epub", bytes);
    format::EditionAdded added;
    added.id = id<core::EditionId>(kEdition);
    added.file = "Ebook/Book.epub";
    added.hash = core::sha256_hex(bytes);
    const core::BookId book = id<core::BookId>(kBook);
    write_file(root + "/" + kBookFolder + "/.quelp/other-dev.jsonl",
               line_of("other-dev", 1, make_event<EventKind::LogStarted>(format::LogStarted{book})) +
                   line_of("other-dev", 2, make_event<EventKind::BookImported>(format::BookImported{book})) +
                   line_of("other-dev", 3, make_event<EventKind::EditionAdded>(std::move(added))));
    // The Kobo registered itself through its add-on's root log.
    write_file(root + "/.quelp/kobo-1.jsonl",
               line_of("kobo-1", 1, make_event<EventKind::LogStarted>(format::LogStarted{})) +
                   line_of("kobo-1", 2,
                           make_event<EventKind::DeviceRegistered>(
                               format::DeviceRegistered{"Kobo Libra", "nickel", "Libra 2", std::nullopt})));
    make_drive({});
    write_file(drive + "/.adds/quelp/settings.json", "{\"deviceId\": \"kobo-1\", \"lastSequence\": 40}");
  }

  // `extra` are further options of make-fixtures.
  void make_drive(const std::vector<std::string> &sql, bool color = true, const std::vector<std::string> &extra = {}) {
    std::string command = shell_quote(std::string(QUELP_FIXTURES) + "/kobo/make-fixtures") + " " +
                          shell_quote(drive) + " --kepub " + shell_quote(kKepub);
    if (!color) command += " --no-color";
    for (const std::string &statement : sql) command += " --sql " + shell_quote(statement);
    for (const std::string &option : extra) command += " " + shell_quote(option);
    ASSERT_EQ(run_shell(command), 0) << command;
  }

  Outcome quelp(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    QuelpRun run;
    run.args = {"--library", root};
    for (auto &a : args) run.args.push_back(std::move(a));
    run.env = home.env();
    for (auto &[name, value] : env) run.env[name] = value;
    return run_quelp(run);
  }
  Outcome sync(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"devices", "sync", "--kobo", drive};
    for (auto &a : extra) args.push_back(a);
    return quelp(args);
  }

  std::string book_log(std::string_view device_text = "kobo-1") const {
    return root + "/" + kBookFolder + "/.quelp/" + std::string(device_text) + ".jsonl";
  }
  format::JsonValue settings() const {
    return format::parse_json(read_file(drive + "/.adds/quelp/settings.json")).value();
  }

  static std::string highlight_row(std::string_view bookmark, std::string_view color_column = ", Color",
                                   std::string_view color = ", 3") {
    return "INSERT INTO Bookmark (BookmarkID, VolumeID, ContentID, StartContainerPath, StartContainerChildIndex, "
           "StartOffset, EndContainerPath, EndContainerChildIndex, EndOffset, Type, DateCreated, DateModified" +
           std::string(color_column) + ") VALUES ('" + std::string(bookmark) + "', '" + kVolume + "', '" + kVolume +
           "!OEBPS!Text/ch1.xhtml', 'span#kobo\\.1\\.1', -99, 4, 'span#kobo\\.1\\.2', -99, 5, 'highlight', "
           "'2024-05-01T18:03:09Z', '2024-05-01T18:03:09Z'" +
           std::string(color) + ")";
  }
  // The number of rows of a table of the Kobo's database, through sqlite3.
  int count_rows(const std::string &table, const std::string &where = "") const {
    return std::stoi(sqlite_value("SELECT count(*) FROM " + table + (where.empty() ? "" : " WHERE " + where)));
  }
  std::string sqlite_value(const std::string &query) const {
    const std::string out = dir / "query.out";
    const std::string command = "sqlite3 -readonly " + shell_quote(drive + "/.kobo/KoboReader.sqlite") + " " +
                                shell_quote(query) + " > " + shell_quote(out);
    if (run_shell(command) != 0) return "query failed: " + query;
    std::string text = read_file(out);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  static std::string finished_row() {
    return "INSERT INTO content (ContentID, ContentType, MimeType, ___UserID, ReadStatus, LastTimeFinishedReading) "
           "VALUES ('" + kVolume + "', '6', 'application/x-kobo-epub+zip', '', 2, '2024-05-02T10:00:00Z')";
  }
};

TEST_F(KoboSync, AHighlightAndAFinishedBookComeInOnceInTheKobosName) {
  make_drive({highlight_row("bm-1"), finished_row()});
  Outcome first = sync({"--json"});
  EXPECT_EQ(first.status, 0) << first.err;
  // After both the send and the database, no line says something is missing.
  EXPECT_THAT(first.err, Not(HasSubstr("yet")));
  format::JsonValue result = format::parse_json(first.out).value();
  EXPECT_EQ(result.find("annotations")->find("new")->as_u64(), 1u);
  EXPECT_EQ(result.find("finished")->as_array().at(0).as_string(), "Book.kepub.epub");

  std::vector<format::JsonValue> lines = json_lines(book_log());
  EXPECT_EQ(types_of(lines), (std::vector<std::string>{"log.started", "annotation.created", "status.updated",
                                                       "readthrough.started", "readthrough.finished"}));
  std::uint64_t highest = 0;
  for (const auto &line : lines) {
    EXPECT_EQ(line.find("device")->as_string(), "kobo-1");
    EXPECT_GT(line.find("sequence")->as_u64(), 40u);
    highest = std::max(highest, line.find("sequence")->as_u64());
  }
  const format::JsonValue &created = *lines[1].find("data");
  EXPECT_EQ(created.find("color")->as_string(), "green");
  EXPECT_EQ(created.find("target")->find("text")->find("highlight")->as_string(), "two. Three");
  const format::JsonValue &locations = *created.find("target")->find("locations");
  EXPECT_EQ(locations.find("x-kobo-bookmark")->as_string(), "bm-1");
  EXPECT_EQ(locations.find("x-kobo-device")->as_string(), "kobo-1");
  EXPECT_EQ(locations.find("x-kobo-span")->as_string(), "kobo.1.1");
  EXPECT_EQ(created.find("at")->as_u64(), 1714586589000u);
  EXPECT_EQ(lines[4].find("data")->find("at")->as_u64(), 1714644000000u);
  // The device key's registration in the root log came last.
  for (const auto &line : json_lines(root + "/.quelp/kobo-1.jsonl"))
    highest = std::max(highest, line.find("sequence")->as_u64());
  EXPECT_EQ(settings().find("lastSequence")->as_u64(), highest);
  EXPECT_TRUE(settings().find("usbSynced")->is_string());
  // Book.md follows the events.
  EXPECT_THAT(read_file(root + "/" + kBookFolder + "/Book.md"), HasSubstr("read"));
  // The highlight that came from the Kobo isn't written back to it.
  EXPECT_EQ(count_rows("Bookmark"), 1);
  // The library's own files are copied for the add-on.
  EXPECT_TRUE(fs::exists(drive + "/quelp/" + kBookFolder + "/.quelp/other-dev.jsonl"));
  EXPECT_TRUE(fs::exists(drive + "/.adds/quelp/copied.json"));

  const std::string db_before = read_file(drive + "/.kobo/KoboReader.sqlite");
  Outcome second = sync();
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(json_lines(book_log()).size(), lines.size());
  EXPECT_THAT(second.out, HasSubstr("Already in sync."));
  // Nothing to change: the reader's database is left byte for byte.
  EXPECT_EQ(read_file(drive + "/.kobo/KoboReader.sqlite"), db_before);
}

TEST_F(KoboSync, WithoutAColorColumnAHighlightIsYellow) {
  make_drive({highlight_row("bm-2", "", "")}, false);
  Outcome outcome = sync();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_THAT(outcome.out, HasSubstr("Annotations from the Kobo: 1 new, 0 changed, 0 deleted"));
  std::vector<format::JsonValue> lines = json_lines(book_log());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].find("data")->find("color")->as_string(), "yellow");
}

TEST_F(KoboSync, KoboLogsAreMergedLineByLine) {
  const std::string kobo_log = drive + "/quelp/" + kBookFolder + "/.quelp/kobo-1.jsonl";
  const std::string a = line_of("kobo-1", 41, make_event<EventKind::LogStarted>(format::LogStarted{}));
  const std::string b = line_of("kobo-1", 42, make_event<EventKind::ReviewUpdated>(format::Review{"from the kobo"}));
  const std::string c = line_of("kobo-1", 43, make_event<EventKind::ReviewUpdated>(format::Review{"again"}));
  // The last line is still being written: it stays on the Kobo.
  write_file(kobo_log, a + b + c.substr(0, 20));
  Outcome first = sync();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(first.out, HasSubstr("Brought in the Kobo's reading for 1 books"));
  EXPECT_EQ(read_file(book_log()), a + b);
  // Diverged: the library holds another line under sequence 43; the Kobo's
  // line 43 is not taken, a new sequence is.
  write_file(book_log(), a + b + line_of("kobo-1", 43, make_event<EventKind::ReviewUpdated>(format::Review{"x"})));
  const std::string d = line_of("kobo-1", 44, make_event<EventKind::ReviewUpdated>(format::Review{"fourth"}));
  write_file(kobo_log, a + b + c + d);
  sync();
  std::string merged = read_file(book_log());
  EXPECT_THAT(merged, Not(HasSubstr("\"again\"")));
  EXPECT_THAT(merged, HasSubstr("\"fourth\""));
}

TEST_F(KoboSync, ACraftedDriveChangesNothingInTheLibrary) {
  const std::string root_before = read_file(root + "/.quelp/kobo-1.jsonl");
  // A line of this book's log written as another device, and a deletion of
  // the book in the root log.
  write_file(drive + "/quelp/" + kBookFolder + "/.quelp/kobo-1.jsonl",
             line_of("other-dev", 99, make_event<EventKind::ReviewUpdated>(format::Review{"forged"})));
  write_file(drive + "/quelp/.quelp/kobo-1.jsonl",
             line_of("kobo-1", 50, make_event<EventKind::BookDeleted>(format::BookDeleted{id<core::BookId>(kBook)})));
  // A link that would lead a write outside the drive, and a cycle.
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", drive + "/quelp/Author/Elsewhere");
  fs::create_directory_symlink(drive + "/quelp", drive + "/quelp/Author/Loop");
  Outcome outcome = sync({"--json"});
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  EXPECT_THAT(problems_of(outcome), ::testing::Contains(HasSubstr("has lines that weren't brought in")));
  EXPECT_FALSE(fs::exists(book_log()));
  // Only the device key's registration joined the root log.
  EXPECT_THAT(read_file(root + "/.quelp/kobo-1.jsonl"), HasSubstr(root_before));
  EXPECT_THAT(read_file(root + "/.quelp/kobo-1.jsonl"), Not(HasSubstr("book.deleted")));
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  EXPECT_TRUE(fs::exists(root + "/" + kBookFolder + "/Ebook/Book.epub"));
  // The Kobo's own lines stay on the Kobo.
  EXPECT_THAT(read_file(drive + "/quelp/.quelp/kobo-1.jsonl"), HasSubstr("book.deleted"));
}

TEST_F(KoboSync, TheLogOfADeletedBookGoesWithItsEmptyFolders) {
  const core::BookId gone = id<core::BookId>("01j00000000000000000000b09");
  write_file(root + "/.quelp/other-dev.jsonl",
             line_of("other-dev", 10, make_event<EventKind::LogStarted>(format::LogStarted{})) +
                 line_of("other-dev", 11, make_event<EventKind::BookDeleted>(format::BookDeleted{gone})));
  const std::string folder = drive + "/quelp/Gone Author/Gone";
  write_file(folder + "/.quelp/kobo-1.jsonl",
             line_of("kobo-1", 41, make_event<EventKind::LogStarted>(format::LogStarted{gone})));
  write_file(folder + "/._Gone.kepub.epub", "");
  write_file(folder + "/.DS_Store", "");
  Outcome outcome = sync();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_FALSE(fs::exists(drive + "/quelp/Gone Author"));
  EXPECT_TRUE(fs::is_directory(drive + "/quelp"));
}

// A sync cut off while it sent a book leaves the copy's part file; the
// book deleted before the next sync, nothing sends it again, and the next
// sync takes the part file and the folders it alone held off the Kobo.
TEST_F(KoboSync, APartFileOfASendCutOffGoesWithTheFoldersItAloneHeld) {
  const std::string folder = drive + "/quelp/Gone Author/Gone";
  write_file(folder + "/Ebook/.Gone - Gone Author.kepub.epub.quelp-part", "half a book");
  write_file(drive + "/quelp/" + kBookFolder + "/Ebook/.Other.kepub.epub.quelp-part", "half a book");
  Outcome outcome = sync();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_FALSE(fs::exists(drive + "/quelp/Gone Author"));
  EXPECT_FALSE(fs::exists(drive + "/quelp/" + kBookFolder + "/Ebook/.Other.kepub.epub.quelp-part"));
  EXPECT_TRUE(fs::exists(drive + "/" + kKepub)) << "the library's book is sent as ever";
}

// A book whose folder left the library leaves the Kobo with the library's
// files copied beside it, and the folders they leave empty go: the send
// takes the book off before the copy looks at the drive.
TEST_F(KoboSync, ABookGoneFromTheLibraryLeavesNoFolderOnTheKobo) {
  Outcome first = sync();
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_TRUE(fs::exists(drive + "/" + kKepub));
  ASSERT_TRUE(fs::exists(drive + "/quelp/" + kBookFolder + "/.quelp/other-dev.jsonl"));
  fs::remove_all(root + "/Author");
  Outcome second = sync({"--json"});
  EXPECT_EQ(format::parse_json(second.out).value().find("removed")->as_u64(), 1u) << second.err;
  EXPECT_FALSE(fs::exists(drive + "/quelp/Author"));
  EXPECT_TRUE(fs::is_directory(drive + "/quelp"));
}

TEST_F(KoboSync, ConflictCopiesAreRenumberedAfterTheKobosLastSequenceOnce) {
  const std::string copy = root + "/" + kBookFolder + "/.quelp/kobo-1 (conflicted copy).jsonl";
  std::string text;
  for (int i = 0; i < 3; ++i)
    text += line_of("kobo-1", 5 + i, make_event<EventKind::ReviewUpdated>(format::Review{"r" + std::to_string(i)}));
  write_file(copy, text);
  write_file(book_log(), "");
  Outcome first = sync();
  EXPECT_EQ(first.status, 0) << first.err;
  std::vector<format::JsonValue> lines = json_lines(book_log());
  ASSERT_EQ(lines.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lines[i].find("sequence")->as_u64(), 41u + i);
  EXPECT_FALSE(fs::exists(copy));
  // 44: the device key's registration follows the fold.
  EXPECT_EQ(settings().find("lastSequence")->as_u64(), 44u);
  // The copy came back (its removal had failed, or the sync stopped after
  // the append): nothing is appended again.
  write_file(copy, text);
  sync();
  EXPECT_EQ(json_lines(book_log()).size(), 3u);
}

TEST_F(KoboSync, ACopyWithAnotherDevicesLineItsLogLacksStaysAndIsReportedOnEverySync) {
  const std::string quelp = root + "/" + kBookFolder + "/.quelp/";
  const std::string kept = "kobo-1 (conflicted copy).jsonl";
  const std::string gone = "kobo-1 (conflicted copy 2).jsonl";
  const std::string kobo_line = line_of("kobo-1", 5, make_event<EventKind::ReviewUpdated>(format::Review{"kobo"}));
  // other-dev's log holds its log.started under sequence 1: the same event
  // under sequence 9 is held, the review is not.
  write_file(quelp + kept,
             kobo_line + line_of("other-dev", 9, make_event<EventKind::ReviewUpdated>(format::Review{"lost?"})));
  write_file(quelp + gone,
             line_of("kobo-1", 6, make_event<EventKind::ReviewUpdated>(format::Review{"kobo 2"})) +
                 line_of("other-dev", 9,
                         make_event<EventKind::LogStarted>(format::LogStarted{id<core::BookId>(kBook)})));
  const std::string problem = kBookFolder + "/.quelp/" + kept +
                              " is a sync conflict copy that couldn't be resolved automatically.";
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    Outcome outcome = sync({"--json"});
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_THAT(problems_of(outcome), ::testing::ElementsAre(problem));
    // The Kobo's lines of both copies are folded, once.
    EXPECT_EQ(types_of(json_lines(book_log())), (std::vector<std::string>{"review.updated", "review.updated"}));
    EXPECT_TRUE(fs::exists(quelp + kept));
    EXPECT_FALSE(fs::exists(quelp + gone));
  }
  EXPECT_THAT(read_file(quelp + "other-dev.jsonl"), Not(HasSubstr("lost?")));
}

TEST_F(KoboSync, TheSettingsAreRewrittenWholeWithTheirOtherKeys) {
  write_file(drive + "/.adds/quelp/settings.json", "{\"zeta\": 1, \"deviceId\": \"kobo-1\", \"lastSequence\": 40}");
  ASSERT_EQ(sync().status, 0);
  std::string text = read_file(drive + "/.adds/quelp/settings.json");
  EXPECT_THAT(text, ::testing::MatchesRegex("\\{\n  \"deviceId\": \"kobo-1\",\n  \"lastSequence\": 4[0-9],\n  "
                                            "\"usbSynced\": \"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z\",\n  \"zeta\": 1\n\\}\n"));
}

TEST_F(KoboSync, WithoutTheModsDeviceIdTheContentStepsReportIt) {
  write_file(drive + "/.adds/quelp/settings.json", "{}");
  Outcome outcome = sync();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_THAT(outcome.err, HasSubstr("Annotations from the Kobo couldn't be brought in: The Quelp mod hasn't run"));
  EXPECT_THAT(outcome.err, HasSubstr("Books finished on the Kobo couldn't be marked read: The Quelp mod hasn't run"));
  EXPECT_THAT(outcome.err, HasSubstr("The Kobo's reader was left where it was: The Quelp mod hasn't run"));
  EXPECT_THAT(outcome.err, Not(HasSubstr("reader database yet")));
  EXPECT_FALSE(fs::exists(drive + "/.adds/quelp/kepubs.json"));
  EXPECT_FALSE(settings().find("usbSynced"));
}

TEST_F(KoboSync, ADamagedReaderDatabaseOrSettingsFileIsNamedForWhatItIs) {
  std::mt19937 random(302);
  auto random_bytes = [&](std::size_t size) {
    std::string bytes(size, '\0');
    for (char &c : bytes) c = static_cast<char>(random() & 0xff);
    return bytes;
  };
  const std::string database = ".kobo/KoboReader.sqlite";
  const std::string settings_file = ".adds/quelp/settings.json";
  const std::string reader = "The Kobo's reader was left where it was: Nickel's database is damaged (";
  const std::string settings = "Quelp for Kobo's settings file " + drive + "/" + settings_file + " can't be read (";
  const std::string skipped = "), so the Kobo's highlights, finished books, books and reader weren't synced.";
  struct Case {
    std::string name;
    std::string file;  // on the drive
    std::function<std::string(std::string)> damage;  // the file's new bytes from its old ones
    std::string problem;                              // a warning line, from its start
  };
  const std::vector<Case> cases = {
      {"random database", database, [&](const std::string &) { return random_bytes(40'000); },
       reader + "file is not a database), so it's left as it is."},
      {"text database", database, [](const std::string &) { return std::string(3000, 'a') + "\n"; },
       reader + "file is not a database), so it's left as it is."},
      {"truncated database", database, [](const std::string &old) { return old.substr(0, old.size() / 2); },
       reader},
      {"random settings", settings_file, [&](const std::string &) { return random_bytes(3000); },
       settings + "it isn't UTF-8 text" + skipped},
      {"oversized settings", settings_file,
       [](const std::string &) {
         return "{\"deviceId\": \"kobo-1\", \"pad\": \"" + std::string(20 << 20, 'x') + "\"}";
       },
       settings + "the file is larger than 16 MiB" + skipped},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(drive);
    make_drive({});
    write_file(drive + "/" + settings_file, "{\"deviceId\": \"kobo-1\", \"lastSequence\": 40}");
    const std::string damaged = c.damage(read_file(drive + "/" + c.file));
    write_file(drive + "/" + c.file, damaged);
    Outcome outcome = sync();
    EXPECT_EQ(outcome.status, 1);
    std::vector<std::string> problems;
    for (const std::string &line : lines_of(outcome.err))
      if (line.starts_with("warning: ")) problems.push_back(line.substr(9));
    EXPECT_EQ(std::ranges::count_if(problems, [&](const std::string &p) { return p.starts_with(c.problem); }), 1)
        << outcome.err;
    EXPECT_THAT(outcome.err, Not(HasSubstr("Another app")));
    EXPECT_THAT(outcome.err, Not(HasSubstr("hasn't run")));
    EXPECT_THAT(outcome.out, Not(HasSubstr("Already in sync.")));
    EXPECT_TRUE(read_file(drive + "/" + c.file) == damaged);
  }
}

TEST_F(KoboSync, AKoboClaimingThisMachinesIdIsRefusedBeforeAnyWrite) {
  ASSERT_EQ(quelp({"status", "Book One", "reading"}).status, 0);
  std::string this_id = format::parse_json(read_file(home / "state/quelp/device.json")).value().find("id")->as_string();
  write_file(drive + "/.adds/quelp/settings.json", "{\"deviceId\": \"" + this_id + "\"}");
  write_file(drive + "/.adds/quelp/settings.json.keep", read_file(drive + "/.adds/quelp/settings.json"));
  Outcome outcome = sync();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_THAT(outcome.err, HasSubstr("uses the ID " + this_id + ", which is this machine's in this library"));
  EXPECT_THAT(outcome.err, HasSubstr("Reinstall Quelp for Kobo on it"));
  EXPECT_FALSE(fs::exists(drive + "/.adds/quelp/copied.json"));

  write_file(drive + "/.adds/quelp/settings.json", "{\"deviceId\": \"Not An ID\"}");
  Outcome invalid = sync();
  EXPECT_EQ(invalid.status, 1);
  EXPECT_THAT(invalid.err, HasSubstr("invalid device ID"));
}

TEST_F(KoboSync, TheDeviceKeyIsMadeOnceAndRecorded) {
  ASSERT_EQ(sync().status, 0);
  const std::string key = drive + "/.adds/quelp/key";
  struct stat st;
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 83);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<format::JsonValue> root_lines = json_lines(root + "/.quelp/kobo-1.jsonl");
  ASSERT_EQ(root_lines.size(), 3u);
  const std::string recorded = root_lines[2].find("data")->find("key")->as_string();
  EXPECT_EQ(recorded.size(), 43u);
  EXPECT_EQ(root_lines[2].find("data")->find("model")->as_string(), "Libra 2");
  ASSERT_EQ(sync().status, 0);
  EXPECT_EQ(json_lines(root + "/.quelp/kobo-1.jsonl").size(), 3u);

  if (!have("openssl") || !have("basenc")) GTEST_SKIP() << "openssl or basenc is not installed";
  const std::string parsed = dir / "asn1.txt";
  ASSERT_EQ(run_shell("openssl asn1parse -inform DER -in " + shell_quote(key) + " > " + shell_quote(parsed)), 0);
  EXPECT_THAT(read_file(parsed), HasSubstr("cont [ 1 ]"));
  // The seed wrapped as a version 1 document, as every tool reads it.
  const std::string bytes = read_file(key);
  const std::string v1 = std::string("\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16) +
                         bytes.substr(16, 32);
  write_file(dir / "v1.der", v1);
  const std::string out = dir / "pub.txt";
  ASSERT_EQ(run_shell("openssl pkey -inform DER -in " + shell_quote(dir / "v1.der") +
                      " -pubout -outform DER | tail -c 32 | basenc --base64url | tr -d '=\\n' > " + shell_quote(out)),
            0);
  EXPECT_EQ(read_file(out), recorded);
}

TEST_F(KoboSync, RemoveAsksOnATerminalThenTakesQuelpOff) {
  ASSERT_EQ(sync().status, 0);
  QuelpRun run;
  run.args = {"--library", root, "--no-input", "devices", "remove", "--kobo", drive};
  run.env = home.env();
  run.input = "n\n";
  Outcome refused = run_quelp_on_terminal(run, 100);
  EXPECT_THAT(refused.out, HasSubstr("Remove Quelp from the Kobo at " + drive + "?"));
  EXPECT_THAT(refused.out, HasSubstr("Didn't remove Quelp from the Kobo"));
  EXPECT_TRUE(fs::exists(drive + "/.adds/quelp"));
  // Not on a terminal and without --force: refused.
  EXPECT_EQ(quelp({"devices", "remove", "--kobo", drive}).status, 1);
  // What the Kobo logged since is brought in first.
  write_file(drive + "/quelp/" + kBookFolder + "/.quelp/kobo-1.jsonl",
             line_of("kobo-1", 60, make_event<EventKind::LogStarted>(format::LogStarted{})) +
                 line_of("kobo-1", 61, make_event<EventKind::ReviewUpdated>(format::Review{"last words"})));
  Outcome removed = quelp({"devices", "remove", "--kobo", drive, "--force"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_THAT(removed.out, HasSubstr("Removed Quelp from the Kobo."));
  EXPECT_THAT(read_file(book_log()), HasSubstr("last words"));
  EXPECT_FALSE(fs::exists(drive + "/quelp"));
  EXPECT_FALSE(fs::exists(drive + "/.adds/quelp"));
  EXPECT_TRUE(fs::exists(drive + "/quelp_uninstall"));
  EXPECT_TRUE(fs::exists(drive + "/.kobo/KoboReader.sqlite"));
  Outcome list = quelp({"devices", "--json"});
  EXPECT_THAT(list.out, Not(HasSubstr("\"kobo-1\"")));
}

// Another book of the library: a one-edition book in `folder` whose file is
// `file` with the bytes given.
void add_book(const std::string &root, const std::string &folder, const std::string &file, const std::string &bytes,
              std::string_view book_id) {
  write_file(root + "/" + folder + "/" + file, bytes);
  format::EditionAdded added;
  added.id = id<core::EditionId>("01j00000000000000000000e09");
  added.file = file;
  added.hash = core::sha256_hex(bytes);
  const core::BookId book = id<core::BookId>(book_id);
  write_file(root + "/" + folder + "/.quelp/other-dev.jsonl",
             line_of("other-dev", 1, make_event<EventKind::LogStarted>(format::LogStarted{book})) +
                 line_of("other-dev", 2, make_event<EventKind::BookImported>(format::BookImported{book})) +
                 line_of("other-dev", 3, make_event<EventKind::EditionAdded>(std::move(added))));
}

std::string book_hash(const std::string &root) { return core::sha256_hex(read_file(root + "/" + kBookFolder + "/Ebook/Book.epub")); }

TEST_F(KoboSync, TheLibrarysBookIsSentOnceAsAKepub) {
  Outcome first = sync();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(first.out, HasSubstr("Books on the Kobo: 1 sent, 0 updated, 0 removed"));
  EXPECT_EQ(read_file(drive + "/.adds/quelp/kepubs.json"),
            "{\n  \"" + kKepub + "\": \"" + book_hash(root) + ".tresslin-5.0.0\"\n}\n");
  for (const auto &entry : fs::recursive_directory_iterator(drive + "/quelp"))
    EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr("quelp-part")));
  // The Kobo's file is the KEPUB of the library's book, not the one it had.
  EXPECT_THAT(read_file(drive + "/" + kKepub), HasSubstr("OEBPS/c.xhtml"));
  EXPECT_THAT(read_file(drive + "/" + kKepub), Not(HasSubstr("OEBPS/Text/ch1.xhtml")));
  EXPECT_FALSE(fs::exists(drive + "/.adds/quelp/renewed.json"));

  Outcome second = sync({"--json"});
  EXPECT_EQ(second.status, 0) << second.err;
  format::JsonValue result = format::parse_json(second.out).value();
  EXPECT_EQ(result.find("sent")->as_u64(), 0u);
  EXPECT_EQ(result.find("updated")->as_u64(), 0u);
  EXPECT_EQ(result.find("removed")->as_u64(), 0u);
}

TEST_F(KoboSync, AKepubOfAnOlderConverterIsSentAgainANewerOneStays) {
  make_drive({}, true, {"--record", kKepub + "=" + book_hash(root) + ".tresslin-4.9.0"});
  write_file(drive + "/.adds/quelp/collections.json", R"({"members":{"c1":["Author/Book 1","Other/Book"]}})");
  Outcome old = sync();
  EXPECT_EQ(old.status, 0) << old.err;
  EXPECT_THAT(old.out, HasSubstr("Books on the Kobo: 0 sent, 1 updated, 0 removed"));
  EXPECT_THAT(read_file(drive + "/.adds/quelp/renewed.json"), HasSubstr("\"" + kKepub + "\": 1"));
  // The send took the renewed book off the snapshot; the reader's database
  // step then wrote the snapshot of this sync, which holds neither.
  EXPECT_EQ(read_file(drive + "/.adds/quelp/collections.json"), R"({"names":{},"members":{}})");

  // Made by 5.0.1 where the converter says 5.0.0: the same KEPUB.
  make_drive({}, true, {"--record", kKepub + "=" + book_hash(root) + ".tresslin-5.0.1"});
  const std::string before = read_file(drive + "/" + kKepub);
  Outcome newer = sync();
  EXPECT_EQ(newer.status, 0) << newer.err;
  EXPECT_THAT(newer.out, Not(HasSubstr("Books on the Kobo")));
  EXPECT_EQ(read_file(drive + "/" + kKepub), before);
}

TEST_F(KoboSync, ABookTheLibraryNoLongerHasLeavesWithWhatBelongsToIt) {
  const std::string gone = "quelp/Old Author/Gone/Ebook/Gone.kepub.epub";
  make_drive({}, true, {"--record", gone + "=" + std::string(64, 'a') + ".tresslin-5.0.0", "--kepub", gone,
                        "--thumbnail", gone, "--appledouble", gone});
  write_file(drive + "/.adds/quelp/details.json", "{\"" + gone + "\": {\"key\": \"k\", \"details\": {\"title\": \"Gone\"}}}");
  ASSERT_FALSE(fs::is_empty(drive + "/.kobo-images"));
  Outcome outcome = sync({"--json"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(format::parse_json(outcome.out).value().find("removed")->as_u64(), 1u);
  EXPECT_FALSE(fs::exists(drive + "/quelp/Old Author"));
  EXPECT_TRUE(fs::exists(drive + "/" + kKepub));
  for (const auto &entry : fs::recursive_directory_iterator(drive + "/.kobo-images"))
    EXPECT_FALSE(entry.is_regular_file()) << entry.path();
  EXPECT_EQ(read_file(drive + "/.adds/quelp/details.json"), "{}\n");
  EXPECT_THAT(read_file(drive + "/.adds/quelp/kepubs.json"), Not(HasSubstr("Gone")));
}

TEST_F(KoboSync, PathsTheKoboNamesNeverLeadOutsideIt) {
  write_file(dir / "x.kepub.epub", "outside the drive");
  fs::create_directories(dir / "outside");
  write_file(dir / "outside/x.kepub.epub", "outside too");
  fs::create_directory_symlink(dir / "outside", drive + "/quelp/A");
  make_drive({}, true, {"--record", "quelp/../../x.kepub.epub=k.tresslin-5.0.0", "--record",
                        "quelp/A/x.kepub.epub=k.tresslin-5.0.0"});
  Outcome outcome = sync();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(read_file(dir / "x.kepub.epub"), "outside the drive");
  EXPECT_EQ(read_file(dir / "outside/x.kepub.epub"), "outside too");
  EXPECT_TRUE(fs::is_symlink(drive + "/quelp/A"));
}

TEST_F(KoboSync, TwoBooksThatWouldBeOneFileOnTheKoboSendTheFirst) {
  add_book(root, "author/book 1", "Ebook/Book.epub", core::testing::small_epub("Other", "Someone"),
           "01j00000000000000000000b05");
  Outcome outcome = sync({"--json"});
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  EXPECT_EQ(format::parse_json(outcome.out).value().find("sent")->as_u64(), 1u);
  EXPECT_THAT(problems_of(outcome),
              ::testing::Contains("quelp/author/book 1/Ebook/Book.kepub.epub isn't sent to the Kobo: it would be the "
                                  "same file there as " + kKepub));
  EXPECT_FALSE(fs::exists(drive + "/quelp/author/book 1/Ebook"));
}

TEST_F(KoboSync, ABookTheKoboHasFromElsewhereIsntSentAgain) {
  make_drive({}, true, {"--other-epub", "Books/Book.epub"});
  fs::remove(drive + "/" + kKepub);
  Outcome outcome = sync();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_THAT(outcome.out, Not(HasSubstr("Books on the Kobo")));
  EXPECT_FALSE(fs::exists(drive + "/" + kKepub));
}

TEST_F(KoboSync, ABookThatCantBeMadeAKepubIsAProblemTheOthersGo) {
  add_book(root, "Broken/Book", "Ebook/Broken.epub", "not an EPUB at all", "01j00000000000000000000b06");
  Outcome outcome = sync({"--json"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(format::parse_json(outcome.out).value().find("sent")->as_u64(), 1u);
  EXPECT_THAT(problems_of(outcome), ::testing::Contains(::testing::StartsWith(
                                        "quelp/Broken/Book/Ebook/Broken.kepub.epub couldn't be made a kepub: ")));
}

TEST_F(KoboSync, AFileWhereABooksFolderGoesLeavesThatBookOutAndTheRestIsSynced) {
  add_book(root, "Other/Two", "Ebook/Two.epub", core::testing::small_epub("Two", "Someone"),
           "01j00000000000000000000b07");
  const std::string two = "quelp/Other/Two/Ebook/Two.kepub.epub";
  const std::string fix = ". Move or remove it and sync again.";
  struct Case {
    std::string in_way;
    std::uint64_t sent;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"quelp/Other/Two", 1,
       two + " isn't sent to the Kobo: quelp/Other/Two is a file where its folder goes" + fix},
      {"quelp/Other/Two/Ebook", 1,
       two + " isn't sent to the Kobo: quelp/Other/Two/Ebook is a file where its folder goes" + fix},
      // The book goes; the library's files for it can't.
      {"quelp/Other/Two/.quelp", 2,
       "quelp/Other/Two/.quelp is a file where a folder of the library's files for the Kobo goes" + fix},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in_way);
    fs::remove_all(drive);
    make_drive({});
    write_file(drive + "/.adds/quelp/settings.json", "{\"deviceId\": \"kobo-1\", \"lastSequence\": 40}");
    write_file(drive + "/" + c.in_way, "in the way");
    Outcome outcome = sync({"--json"});
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    ASSERT_TRUE(format::parse_json(outcome.out)) << outcome.err;
    EXPECT_EQ(format::parse_json(outcome.out).value().find("sent")->as_u64(), c.sent);
    EXPECT_THAT(problems_of(outcome), ::testing::ElementsAre(c.problem));
    EXPECT_EQ(read_file(drive + "/" + c.in_way), "in the way");
    // The other book, the library's files for it and the end of the sync.
    EXPECT_THAT(read_file(drive + "/.adds/quelp/kepubs.json"), HasSubstr(kKepub));
    EXPECT_TRUE(fs::exists(drive + "/quelp/" + kBookFolder + "/.quelp/other-dev.jsonl"));
    EXPECT_TRUE(settings().find("usbSynced"));
  }
}

// The sent KEPUB checked with the field's tools, each skipped when absent.
TEST_F(KoboSync, TheSentKepubPassesTheFieldsTools) {
  const std::string source = std::string(QUELP_FIXTURES) + "/kepub/tide.epub";
  add_book(root, "Tide Author/Tide", "Ebook/Tide.epub", read_file(source), "01j00000000000000000000b07");
  ASSERT_EQ(sync().status, 0);
  const std::string sent = drive + "/quelp/Tide Author/Tide/Ebook/Tide.kepub.epub";
  ASSERT_TRUE(fs::exists(sent));
  std::string cached;
  for (const auto &entry : fs::recursive_directory_iterator(home / "cache"))
    if (entry.path().string().ends_with(core::sha256_hex(read_file(source)) + ".tresslin-5.0.0.kepub.epub"))
      cached = entry.path();
  ASSERT_FALSE(cached.empty());
  if (have("sha256sum")) {
    const std::string sums = dir / "sums.txt";
    ASSERT_EQ(run_shell("sha256sum " + shell_quote(sent) + " " + shell_quote(cached) + " | cut -d' ' -f1 > " +
                        shell_quote(sums)), 0);
    std::vector<std::string> lines = lines_of(read_file(sums));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], lines[1]);
  }
  if (have("zipinfo")) {
    const std::string listing = dir / "zipinfo.txt";
    ASSERT_EQ(run_shell("zipinfo -v " + shell_quote(sent) + " > " + shell_quote(listing)), 0);
    std::string text = read_file(listing);
    std::size_t first = text.find("Central directory entry #1:");
    ASSERT_NE(first, std::string::npos);
    std::string entry = text.substr(first, text.find("Central directory entry #2:") - first);
    EXPECT_THAT(entry, HasSubstr("mimetype"));
    EXPECT_THAT(entry, HasSubstr("compression method:                             none (stored)"));
  }
  if (have("ebook-meta")) {
    const std::string meta = dir / "meta.txt";
    ASSERT_EQ(run_shell("ebook-meta " + shell_quote(sent) + " > " + shell_quote(meta) + " 2>&1"), 0);
    std::string source_meta = dir / "source-meta.txt";
    ASSERT_EQ(run_shell("ebook-meta " + shell_quote(source) + " > " + shell_quote(source_meta) + " 2>&1"), 0);
    for (const std::string &line : lines_of(read_file(source_meta)))
      if (line.starts_with("Title") || line.starts_with("Author(s)")) {
        EXPECT_THAT(read_file(meta), HasSubstr(line));
      }
  }
  if (!fs::exists("/usr/bin/epubcheck") || !have("java")) GTEST_SKIP() << "epubcheck is not installed";
  const std::string source_check = dir / "source-check.txt", sent_check = dir / "sent-check.txt";
  int source_status = run_shell("java -jar /usr/bin/epubcheck " + shell_quote(source) + " > " +
                                shell_quote(source_check) + " 2>&1");
  ASSERT_EQ(source_status, 0) << read_file(source_check);
  EXPECT_EQ(run_shell("java -jar /usr/bin/epubcheck " + shell_quote(sent) + " > " + shell_quote(sent_check) + " 2>&1"),
            0)
      << read_file(sent_check);
}

class DevicesList : public KoboSync {};

TEST_F(DevicesList, ShowsActivityInWordsAndLeavesForgottenDevicesOut) {
  const core::TimeMs now = core::now_epoch_millis();
  auto registered = [](std::string name, std::string platform) {
    return make_event<EventKind::DeviceRegistered>(format::DeviceRegistered{name, platform, std::nullopt, std::nullopt});
  };
  auto review = make_event<EventKind::ReviewUpdated>(format::Review{"x"});
  write_file(root + "/.quelp/phone-1.jsonl", line_of("phone-1", 1, registered("Phone", "ios"), now - 90'000) +
                                                 line_of("phone-1", 2, review, now - 90'000));
  write_file(root + "/.quelp/mac-1.jsonl", line_of("mac-1", 1, registered("Mac", "macos"), now - 150'000) +
                                               line_of("mac-1", 2, review, now - 150'000));
  write_file(root + "/.quelp/old-1.jsonl", line_of("old-1", 1, registered("Old", "linux"), now - 40 * 86'400'000ull) +
                                               line_of("old-1", 2, review, now - 40 * 86'400'000ull));
  QuelpRun run;
  run.args = {"--library", root, "devices"};
  run.env = home.env();
  run.env["NO_COLOR"] = "1";
  run.env["QUELP_KOBO"] = drive;
  Outcome table = run_quelp_on_terminal(run, 160);
  EXPECT_EQ(table.status, 0) << table.out;
  EXPECT_THAT(table.out, HasSubstr("1 minute ago"));
  EXPECT_THAT(table.out, HasSubstr("2 minutes ago"));
  EXPECT_THAT(table.out, ::testing::ContainsRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}"));
  EXPECT_THAT(table.out, HasSubstr("USB"));
  EXPECT_THAT(table.out, HasSubstr("Kobo Libra"));

  Outcome plain = quelp({"devices", "--plain"}, {{"QUELP_KOBO", drive}});
  EXPECT_THAT(plain.out, HasSubstr("Kobo Libra\tnickel\tLibra 2\t\tfalse\t" + drive + "\tkobo-1\n"));
  Outcome json = quelp({"devices", "--json"});
  format::JsonValue rows = format::parse_json(json.out).value();
  EXPECT_EQ(rows.as_array().at(0).find("id")->as_string(), "phone-1");

  Outcome dry = quelp({"devices", "forget", "MAC-1", "--dry-run", "--json"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(format::parse_json(dry.out).value().find("dryRun")->as_bool(), true);
  EXPECT_THAT(quelp({"devices", "forget", "Mac", "--dry-run"}).err, HasSubstr("Would forget Mac. Nothing changed."));
  EXPECT_THAT(quelp({"devices", "--json"}).out, HasSubstr("\"mac-1\""));
  Outcome forgot = quelp({"devices", "forget", "Mac", "--force"});
  EXPECT_EQ(forgot.status, 0) << forgot.err;
  EXPECT_THAT(forgot.out, HasSubstr("Forgot Mac."));
  EXPECT_THAT(quelp({"devices", "--json"}).out, Not(HasSubstr("\"mac-1\"")));
  EXPECT_THAT(quelp({"devices", "forget", "Nobody", "--force"}).err, HasSubstr("No device is called \u201cNobody\u201d"));
}


// Writing the reader's database: the library's reading, highlights and
// collections go into Nickel's rows in one transaction.
class KoboDatabase : public KoboSync {
 protected:
  const std::string kAnnotation = "01j00000000000000000000a01";
  const core::TimeMs kRead = 1'714'644'000'000;  // 2024-05-02T10:00:00Z

  void SetUp() override {
    if (!have("sqlite3") || !have("cmp") || !have("python3")) GTEST_SKIP() << "sqlite3, cmp or python3 is missing";
  }

  // The drive with the library's book on it as this build would send it, so
  // that the send keeps it.
  void make_kobo(const std::vector<std::string> &sql, bool color = true) {
    make_drive(sql, color, {"--record", kKepub + "=" + book_hash(root) + ".tresslin-5.0.1"});
  }

  static std::string book_row(int status) {
    return "INSERT INTO content (ContentID, ContentType, MimeType, ___UserID, ReadStatus) VALUES ('" + kVolume +
           "', '6', 'application/x-kobo-epub+zip', '', " + std::to_string(status) + ")";
  }
  // Another device read on, highlighted and shelved the book.
  void read_elsewhere() {
    format::Locator at;
    at.href = "OEBPS/Text/ch1.xhtml";
    at.text.highlight = "Three four.";
    at.locations.total_progression = 0.5;
    format::Locator passage;
    passage.href = "OEBPS/Text/ch1.xhtml";
    passage.text.highlight = "two";
    passage.locations.progression = 0.25;
    format::AnnotationCreated created{id<core::AnnotationId>(kAnnotation), id<core::EditionId>(kEdition),
                                      format::Motivation::Highlighting, passage, format::AnnotationColor::Green,
                                      std::nullopt, kRead};
    std::string log = read_file(root + "/" + kBookFolder + "/.quelp/other-dev.jsonl");
    log += line_of("other-dev", 4,
                   make_event<EventKind::ProgressUpdated>(format::ProgressUpdated{id<core::EditionId>(kEdition), at, kRead}),
                   kRead);
    log += line_of("other-dev", 5, make_event<EventKind::AnnotationCreated>(std::move(created)), kRead);
    log += line_of("other-dev", 6, make_event<EventKind::CollectionAdded>(format::CollectionNamed{"Beach"}), kRead);
    write_file(root + "/" + kBookFolder + "/.quelp/other-dev.jsonl", log);
  }
  std::string database() const { return drive + "/.kobo/KoboReader.sqlite"; }
  std::string backups() const { return home / "state/quelp/kobo/backups/kobo-1"; }
  std::vector<std::string> backup_names() const {
    std::vector<std::string> names;
    if (!fs::exists(backups())) return names;
    for (const auto &entry : fs::directory_iterator(backups())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string dump(const std::string &file) const {
    const std::string out = dir / "dump.out";
    run_shell("sqlite3 -readonly " + shell_quote(file) + " .dump > " + shell_quote(out));
    return read_file(out);
  }
  bool same_bytes(const std::string &a, const std::string &b) const {
    return run_shell("cmp -s " + shell_quote(a) + " " + shell_quote(b)) == 0;
  }
  void expect_intact() const { EXPECT_EQ(sqlite_value("PRAGMA integrity_check"), "ok"); }
};

TEST_F(KoboDatabase, TheLibrarysReadingGoesInOnceAndTheNextSyncChangesNothing) {
  make_kobo({book_row(0)});
  read_elsewhere();
  const std::string before = dump(database());
  Outcome first = sync();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(first.out, HasSubstr("Moved 1 books to where you read last on other devices"));
  expect_intact();
  const std::string row = "ContentID = '" + kVolume + "'";
  EXPECT_EQ(sqlite_value("SELECT ChapterIDBookmarked, ___PercentRead, ReadStatus, FirstTimeReading, DateLastRead, "
                         "Title FROM content WHERE " + row),
            "OEBPS/Text/ch1.xhtml#kobo.1.2|50|1|false|2024-05-02T10:00:00Z|Book One");
  const std::string bookmark = core::annotation_bookmark_id(id<core::AnnotationId>(kAnnotation));
  EXPECT_EQ(sqlite_value("SELECT BookmarkID, ContentID, StartContainerPath, StartContainerChildIndex, StartOffset, "
                         "EndContainerPath, EndOffset, Text, Type, Color, ChapterProgress, typeof(Hidden), Hidden, "
                         "Published, DateCreated FROM Bookmark"),
            bookmark + "|" + kVolume.substr(7) +
                "!OEBPS!Text/ch1.xhtml|span#kobo\\.1\\.1|-99|4|span#kobo\\.1\\.1|7|two|highlight|3|0.25|text|false|"
                "false|2024-05-02T10:00:00Z");
  EXPECT_EQ(sqlite_value("SELECT Name, Type, _IsDeleted FROM Shelf"), "Beach|UserTag|false");
  EXPECT_EQ(sqlite_value("SELECT ShelfName, ContentId FROM ShelfContent"), "Beach|" + kVolume);
  EXPECT_EQ(read_file(drive + "/.adds/quelp/highlights.json"), "[\n  \"" + kAnnotation + "\"\n]\n");
  EXPECT_EQ(read_file(drive + "/.adds/quelp/collections.json"),
            "{\"names\":{\"Beach\":\"Beach\"},\"members\":{\"Beach\":[\"Author/Book 1\"]}}");
  // The backup is the database as it was before the sync.
  ASSERT_EQ(backup_names().size(), 1u);
  EXPECT_EQ(dump(backups() + "/" + backup_names().front()), before);
  EXPECT_FALSE(fs::exists(backups() + "/KoboReader.pending.sqlite"));

  // After the Kobo is ejected, Nickel adds the book's chapter row and the
  // user highlights on it.
  run_shell("sqlite3 " + shell_quote(database()) + " " +
            shell_quote("INSERT INTO content (ContentID, ContentType, MimeType, BookID, ___UserID) VALUES ('" + kVolume +
                        "!OEBPS!Text/ch1.xhtml', '9', 'application/xhtml+xml', '" + kVolume + "', ''); " +
                        highlight_row("nickel-1")));
  Outcome second = sync();
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_THAT(second.out, HasSubstr("Annotations from the Kobo: 1 new"));
  expect_intact();
  const std::string counts = "SELECT (SELECT count(*) FROM content), (SELECT count(*) FROM Bookmark), (SELECT "
                             "count(*) FROM Shelf), (SELECT count(*) FROM ShelfContent)";
  EXPECT_EQ(sqlite_value(counts), "2|2|1|1");
  const std::vector<std::string> backups_after_two = backup_names();

  fs::copy_file(database(), dir / "before-third.sqlite");
  Outcome third = sync();
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_THAT(third.out, HasSubstr("Already in sync."));
  EXPECT_EQ(sqlite_value(counts), "2|2|1|1");
  EXPECT_TRUE(same_bytes(dir / "before-third.sqlite", database()));
  EXPECT_EQ(backup_names(), backups_after_two);
  expect_intact();
}

TEST_F(KoboDatabase, ANoChangeSyncLeavesNoCopyAndWritesTheAddOnFiles) {
  make_kobo({});
  Outcome synced = sync();
  EXPECT_EQ(synced.status, 0) << synced.err;
  EXPECT_THAT(synced.out, HasSubstr("Already in sync."));
  EXPECT_TRUE(backup_names().empty());
  EXPECT_EQ(read_file(drive + "/.adds/quelp/highlights.json"), "[]\n");
  EXPECT_EQ(read_file(drive + "/.adds/quelp/collections.json"), "{\"names\":{},\"members\":{}}");
  expect_intact();
}

TEST_F(KoboDatabase, AFinishedBookIsFinishedOnTheKoboAndFiveBackupsStayFive) {
  make_kobo({book_row(1)});
  const core::BookId book = id<core::BookId>(kBook);
  const auto readthrough = id<format::ReadthroughId>("01j00000000000000000000r01");
  std::string log = read_file(root + "/" + kBookFolder + "/.quelp/other-dev.jsonl");
  log += line_of("other-dev", 4, make_event<EventKind::StatusUpdated>(format::StatusUpdated{format::ReadingStatus::Read}),
                 kRead);
  log += line_of("other-dev", 5,
                 make_event<EventKind::ReadthroughStarted>(format::ReadthroughStarted{readthrough, std::nullopt, kRead - 1000}),
                 kRead);
  log += line_of("other-dev", 6, make_event<EventKind::ReadthroughFinished>(format::ReadthroughMarked{readthrough, kRead}),
                 kRead);
  write_file(root + "/" + kBookFolder + "/.quelp/other-dev.jsonl", log);
  (void)book;
  for (int day = 1; day <= 5; ++day)
    write_file(backups() + "/KoboReader-2020-01-0" + std::to_string(day) + "T00-00-00Z.sqlite", "old");

  Outcome synced = sync();
  EXPECT_EQ(synced.status, 0) << synced.err;
  EXPECT_EQ(sqlite_value("SELECT ReadStatus, ___PercentRead, DateLastRead, FirstTimeReading FROM content"),
            "2|100|2024-05-02T10:00:00Z|false");
  std::vector<std::string> names = backup_names();
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(names.front(), "KoboReader-2020-01-02T00-00-00Z.sqlite");
  EXPECT_THAT(names.back(), ::testing::MatchesRegex("KoboReader-20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}Z\\.sqlite"));
  expect_intact();
}

TEST_F(KoboDatabase, AnUnknownOrDamagedDatabaseIsLeftByteForByte) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--version", "165"}, "Nickel's database is version 165, older than Quelp supports (firmware 4.30 and later)"},
      {{"--version", "177"}, "Nickel's database is version 177, newer than Quelp has been tried with (176)"},
      // An index whose pages are the table's: the integrity check finds it.
      {{"--sql", "CREATE INDEX ratings_date ON ratings (Date)", "--sql", "INSERT INTO ratings VALUES ('x', 1, 'd')",
        "--sql", "PRAGMA writable_schema = ON", "--sql",
        "UPDATE sqlite_master SET rootpage = (SELECT rootpage FROM sqlite_master WHERE name = 'ratings') WHERE name "
        "= 'ratings_date'"},
       "Nickel's database is damaged ("},
  };
  const std::string log = root + "/" + kBookFolder + "/.quelp/other-dev.jsonl";
  const std::string original = read_file(log);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    write_file(log, original);
    std::string command = shell_quote(std::string(QUELP_FIXTURES) + "/kobo/make-fixtures") + " " + shell_quote(drive) +
                          " --kepub " + shell_quote(kKepub) + " --sql " + shell_quote(book_row(2)) + " --record " +
                          shell_quote(kKepub + "=" + book_hash(root) + ".tresslin-5.0.1");
    for (const std::string &arg : c.args) command += " " + shell_quote(arg);
    ASSERT_EQ(run_shell(command), 0);
    read_elsewhere();
    fs::copy_file(database(), dir / "before.sqlite", fs::copy_options::overwrite_existing);
    Outcome synced = sync();
    EXPECT_EQ(synced.status, 1);
    EXPECT_THAT(synced.err, HasSubstr("The Kobo's reader was left where it was: " + c.message));
    EXPECT_TRUE(same_bytes(dir / "before.sqlite", database()));
    EXPECT_FALSE(fs::exists(backups() + "/KoboReader.pending.sqlite"));
  }
}

TEST_F(KoboDatabase, AFailingStatementRollsBackTheRowsWrittenBeforeIt) {
  // A live shelf member without a ContentID fails the shelves, which come
  // after the book's position, highlight and details were written.
  make_kobo({book_row(0), "INSERT INTO Shelf (Id, Name, Type, _IsDeleted) VALUES ('Beach', 'Beach', 'UserTag', 'false')",
              "INSERT INTO ShelfContent (ShelfName, ContentId, _IsDeleted) VALUES ('Beach', NULL, 'false')"});
  read_elsewhere();
  fs::copy_file(database(), dir / "before.sqlite");
  Outcome synced = sync();
  EXPECT_EQ(synced.status, 1);
  EXPECT_THAT(synced.err, HasSubstr("The Kobo's reader was left where it was: column ContentId holds null"));
  EXPECT_TRUE(same_bytes(dir / "before.sqlite", database()));
  EXPECT_TRUE(backup_names().empty());
  EXPECT_FALSE(fs::exists(drive + "/.adds/quelp/collections.json"));
}

TEST_F(KoboDatabase, AnotherWritersLockIsWaitedOnThenTheDatabaseIsLeftAlone) {
  make_kobo({book_row(0)});
  read_elsewhere();
  fs::copy_file(database(), dir / "before.sqlite");
  const std::string ready = dir / "locked";
  write_file(dir / "hold.py",
             "import sqlite3, sys, time\n"
             "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
             "db.execute('BEGIN IMMEDIATE')\n"
             "open(sys.argv[2], 'w').close()\n"
             "time.sleep(60)\n");
  FILE *child = ::popen(("python3 " + shell_quote(dir / "hold.py") + " " + shell_quote(database()) + " " +
                         shell_quote(ready) + " >/dev/null 2>&1 & echo $!")
                            .c_str(),
                        "r");
  ASSERT_NE(child, nullptr);
  char pid_text[32] = {};
  ASSERT_NE(std::fgets(pid_text, sizeof pid_text, child), nullptr);
  ::pclose(child);
  const pid_t pid = static_cast<pid_t>(std::atoi(pid_text));
  for (int i = 0; i < 200 && !fs::exists(ready); ++i) ::usleep(50'000);
  ASSERT_TRUE(fs::exists(ready));

  Outcome synced = sync();
  ::kill(pid, SIGTERM);
  EXPECT_EQ(synced.status, 1);
  EXPECT_THAT(synced.err, HasSubstr("Another app is writing Nickel's database. Close it and sync again."));
  EXPECT_TRUE(same_bytes(dir / "before.sqlite", database()));
  EXPECT_TRUE(backup_names().empty());
}


TEST_F(KoboDatabase, HighlightsFollowTheLibraryAndTheKobosOwnRowsStay) {
  make_kobo({book_row(1), highlight_row("nickel-x")});
  const std::string other = root + "/" + kBookFolder + "/.quelp/other-dev.jsonl";
  const auto a = id<core::AnnotationId>("01j00000000000000000000a0a");
  const auto b = id<core::AnnotationId>("01j00000000000000000000a0b");
  auto created = [&](core::AnnotationId which, std::string text, format::AnnotationColor color,
                     std::optional<std::string> note) {
    format::Locator passage;
    passage.href = "OEBPS/Text/ch1.xhtml";
    passage.text.highlight = std::move(text);
    return make_event<EventKind::AnnotationCreated>(format::AnnotationCreated{
        which, id<core::EditionId>(kEdition), format::Motivation::Highlighting, passage, color, std::move(note), kRead});
  };
  write_file(other, read_file(other) +
                        line_of("other-dev", 4, created(a, "One", format::AnnotationColor::Green, std::nullopt), kRead) +
                        line_of("other-dev", 5, created(b, "four", format::AnnotationColor::Yellow, ""), kRead));
  Outcome first = sync();
  EXPECT_EQ(first.status, 0) << first.err;
  const std::string id_a = core::annotation_bookmark_id(a);
  const std::string id_b = core::annotation_bookmark_id(b);
  EXPECT_EQ(sqlite_value("SELECT BookmarkID, Type, Color, quote(Annotation) FROM Bookmark ORDER BY BookmarkID"),
            id_a + "|highlight|3|NULL\n" + id_b + "|highlight|0|''\nnickel-x|highlight|3|NULL");

  // In the library a is recoloured pink and b deleted, later.
  write_file(other, read_file(other) +
                        line_of("other-dev", 6,
                                make_event<EventKind::AnnotationUpdated>(
                                    format::AnnotationUpdated{a, std::nullopt, format::AnnotationColor::Pink, std::nullopt}),
                                kRead + 10'000) +
                        line_of("other-dev", 7, make_event<EventKind::AnnotationDeleted>(format::AnnotationDeleted{b}),
                                kRead + 10'000));
  Outcome second = sync();
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(sqlite_value("SELECT BookmarkID, Color FROM Bookmark ORDER BY BookmarkID"),
            id_a + "|1\nnickel-x|3");
  // Pink to purple is the same colour on the Kobo: the row stays.
  write_file(other, read_file(other) +
                        line_of("other-dev", 8,
                                make_event<EventKind::AnnotationUpdated>(format::AnnotationUpdated{
                                    a, std::nullopt, format::AnnotationColor::Purple, std::nullopt}),
                                kRead + 20'000));
  fs::copy_file(database(), dir / "before.sqlite");
  Outcome third = sync();
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_TRUE(same_bytes(dir / "before.sqlite", database()));

  // A row the user deleted on the Kobo isn't written again.
  run_shell("sqlite3 " + shell_quote(database()) + " " +
            shell_quote("DELETE FROM Bookmark WHERE BookmarkID = '" + id_a + "'"));
  Outcome fourth = sync();
  EXPECT_EQ(fourth.status, 0) << fourth.err;
  EXPECT_EQ(sqlite_value("SELECT BookmarkID FROM Bookmark"), "nickel-x");
  expect_intact();
}

TEST_F(KoboDatabase, WithoutAColorColumnRowsAreWrittenWithoutIt) {
  make_kobo({book_row(1)}, false);
  read_elsewhere();
  Outcome synced = sync();
  EXPECT_EQ(synced.status, 0) << synced.err;
  EXPECT_EQ(count_rows("Bookmark"), 1);
  EXPECT_EQ(sqlite_value("SELECT Type, StartOffset, EndOffset FROM Bookmark"), "highlight|4|7");
}

TEST_F(KoboDatabase, DetailsComeFromTheEditionWithItsPendingChanges) {
  make_kobo({book_row(1), "UPDATE content SET Description = '' WHERE ContentType = '6'"});
  format::MetadataChanges changes;
  changes.series = std::vector<format::Series>{{"Saga", 3.0}};
  changes.creators = std::vector<format::Creator>{{"Ann Author", {"aut"}, std::nullopt},
                                                  {"Ed Itor", {"edt"}, std::nullopt},
                                                  {"No Role", {}, std::nullopt}};
  const std::string other = root + "/" + kBookFolder + "/.quelp/other-dev.jsonl";
  write_file(other, read_file(other) + line_of("other-dev", 4,
                                               make_event<EventKind::MetadataUpdated>(format::MetadataUpdated{
                                                   id<core::EditionId>(kEdition), changes}),
                                               kRead));
  Outcome first = sync();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(sqlite_value("SELECT Title, Attribution, Series, SeriesID, SeriesNumber, SeriesNumberFloat, "
                         "quote(Description) FROM content"),
            "Book One|Ann Author|Saga|Saga|3|3.0|NULL");
  // An empty description is as good as none: the next sync changes nothing.
  fs::copy_file(database(), dir / "before.sqlite");
  Outcome second = sync();
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(same_bytes(dir / "before.sqlite", database()));
}


TEST_F(KoboDatabase, RemovedBooksLoseTheirRowsUnderBothUnicodeForms) {
  // Stored decomposed, removed as the send names it, composed.
  const std::string stored = "file:///mnt/onboard/quelp/Cafe\u0301/X.kepub.epub";
  make_kobo({"INSERT INTO content (ContentID, ContentType, MimeType, ___UserID) VALUES ('" + stored +
                  "', '6', 'application/x-kobo-epub+zip', '')",
              "INSERT INTO content (ContentID, ContentType, MimeType, BookID, ___UserID) VALUES ('" + stored +
                  "!OEBPS!ch1.xhtml', '9', 'application/xhtml+xml', '" + stored + "', '')",
              "INSERT INTO Bookmark (BookmarkID, VolumeID, ContentID, StartContainerPath, StartContainerChildIndex, "
              "StartOffset, EndContainerPath, EndContainerChildIndex, EndOffset) VALUES ('b', '" + stored +
                  "', 'c', 's', 0, 0, 'e', 0, 0)",
              "INSERT INTO ShelfContent (ShelfName, ContentId, _IsDeleted) VALUES ('S', '" + stored + "', 'false')",
              "INSERT INTO content_settings (ContentType, ContentID, DateModified) VALUES ('6', '" + stored + "', 'd')",
              "INSERT INTO ratings (ContentID, Rating) VALUES ('" + stored + "', 5)",
              "INSERT INTO Activity (Id, Type) VALUES ('" + stored + "', 'RecentBook')"});
  const format::DeviceId kobo = device("kobo-1");
  const core::KoboLibraryIndex index = core::build_kobo_library_index(root, kobo);
  auto written = core::write_nickel_database(root, index, drive, dir / "backups",
                                             {"quelp/Caf\u00e9/X.kepub.epub", "quelp/Nothing.kepub.epub"});
  ASSERT_TRUE(written) << format::display_format_error(written.error());
  EXPECT_EQ(written->removed, std::vector<std::string>{"quelp/Caf\u00e9/X.kepub.epub"});
  EXPECT_EQ(sqlite_value("SELECT (SELECT count(*) FROM content), (SELECT count(*) FROM Bookmark), (SELECT count(*) "
                         "FROM ShelfContent), (SELECT count(*) FROM content_settings), (SELECT count(*) FROM ratings), "
                         "(SELECT count(*) FROM Activity)"),
            "0|0|0|0|0|0");
  EXPECT_EQ(fs::directory_iterator(dir / "backups/kobo-1") != fs::directory_iterator(), true);
  expect_intact();
}


TEST_F(KoboDatabase, ARenewedBookIsLeftUntilNickelHasSeenItThenGetsItAllAgain) {
  make_kobo({book_row(0)});
  read_elsewhere();
  write_file(drive + "/.adds/quelp/renewed.json", "{\n  \"" + kKepub + "\": 1000\n}\n");
  // No usbSynced yet: Nickel may not have read the new copy.
  Outcome first = sync();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(sqlite_value("SELECT quote(ChapterIDBookmarked) FROM content"), "NULL");
  EXPECT_EQ(count_rows("Bookmark"), 0);
  EXPECT_EQ(count_rows("ShelfContent"), 0);
  EXPECT_THAT(read_file(drive + "/.adds/quelp/renewed.json"), HasSubstr(kKepub));

  // That sync's usbSynced is later than the renewal: now it has been seen.
  Outcome second = sync();
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_THAT(second.out, HasSubstr("Moved 1 books"));
  EXPECT_EQ(count_rows("Bookmark"), 1);
  EXPECT_EQ(count_rows("ShelfContent"), 1);
  EXPECT_EQ(read_file(drive + "/.adds/quelp/renewed.json"), "{}\n");
  expect_intact();
}


TEST_F(KoboDatabase, ANonEmptyWalFileStopsTheWriterBeforeAnythingAnEmptyOneDoesnt) {
  make_kobo({book_row(0)});
  read_elsewhere();
  write_file(database() + "-wal", "x");
  fs::copy_file(database(), dir / "before.sqlite");
  Outcome busy = sync();
  EXPECT_EQ(busy.status, 1);
  EXPECT_THAT(busy.err, HasSubstr("The Kobo's reader was left where it was: Nickel is still writing its database."));
  EXPECT_TRUE(same_bytes(dir / "before.sqlite", database()));
  EXPECT_FALSE(fs::exists(backups()));

  write_file(database() + "-wal", "");
  Outcome synced = sync();
  EXPECT_EQ(synced.status, 0) << synced.err;
  EXPECT_THAT(synced.out, HasSubstr("Moved 1 books"));
}


TEST_F(KoboDatabase, ShelfChangesFromTheKoboStayInTheLibraryWhenALaterStatementFails) {
  // The Kobo put the book on "Sea"; the library put it in "Beach", whose
  // new member a trigger refuses.
  make_kobo({book_row(1), "INSERT INTO Shelf (Id, Name, Type, _IsDeleted) VALUES ('Sea', 'Sea', 'UserTag', 'false')",
             "INSERT INTO ShelfContent (ShelfName, ContentId, _IsDeleted) VALUES ('Sea', '" + kVolume + "', 'false')",
             "CREATE TRIGGER refuse BEFORE INSERT ON ShelfContent BEGIN SELECT RAISE(ABORT, 'refused here'); END"});
  read_elsewhere();
  fs::copy_file(database(), dir / "before.sqlite");
  Outcome synced = sync();
  EXPECT_EQ(synced.status, 1);
  EXPECT_THAT(synced.err, HasSubstr("The Kobo's reader was left where it was: refused here"));
  EXPECT_TRUE(same_bytes(dir / "before.sqlite", database()));
  const std::vector<format::JsonValue> lines = json_lines(book_log());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().find("type")->as_string(), "collection.added");
  EXPECT_EQ(lines.back().find("data")->find("name")->as_string(), "Sea");
  EXPECT_EQ(settings().find("lastSequence")->as_u64(), lines.back().find("sequence")->as_u64());
}

}  // namespace
}  // namespace quelp::testing
