// Deleting, removing and merging books and the collections subcommands, run
// as the built program on a small library written for each test, with the
// Trash in the test's own home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/library/model/model_test_support.h"
#include "core/library/model/scan.h"
#include "core/library/files/test_epub.h"
#include "core/platform/test_support.h"
#include "format/event.h"
#include "format/event_line.h"
#include "format/json.h"
#include "frontend_support.h"

namespace quelp::testing {
namespace {

using core::testing::device;
using core::testing::id;
using format::EventKind;
using format::make_event;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

std::string book_text(int n) { return "01j00000000000000000000b" + std::string(n < 10 ? "0" : "") + std::to_string(n); }
std::string edition_text(int n) { return "01j00000000000000000000e" + std::string(n < 10 ? "0" : "") + std::to_string(n); }

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The "type" of every line of the logs in `folder`/.quelp.
std::vector<std::string> event_types(const std::string& folder) {
  std::vector<std::string> types;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder + "/.quelp", ec)) {
    if (entry.path().extension() != ".jsonl") continue;
    for (const std::string& line : lines_of(core::testing::read_file(entry.path().string())))
      if (auto json = format::parse_json(line); json && json->find("type"))
        types.push_back(json->find("type")->as_string());
  }
  return types;
}

int count_of(const std::vector<std::string>& types, std::string_view type) {
  return static_cast<int>(std::count(types.begin(), types.end(), type));
}

class RemovalLibrary : public ::testing::Test {
 protected:
  Home home;
  core::testing::TempDir dir;
  std::string root = dir / "lib";

  RemovalLibrary() { core::testing::write_file(root + "/.quelp/quelp.json", "{\"version\": 1}\n"); }

  std::string folder(int n, std::string_view author = "Author") const {
    return root + "/" + std::string(author) + "/Book " + std::to_string(n);
  }

  // Book n titled `title` in "{author}/Book n", its EPUB at `file` inside the
  // folder, written by another device, then `events`.
  void add_book(int n, const std::string& title, std::vector<format::Event> events = {},
                std::string_view author = "Author", const std::string& file = "Ebook/Book.epub") {
    const core::BookId book = id<core::BookId>(book_text(n));
    const std::string bytes = core::testing::small_epub(title, "Ann Author");
    core::testing::write_file(folder(n, author) + "/" + file, bytes);
    format::EditionAdded added;
    added.id = id<core::EditionId>(edition_text(n));
    added.file = file;
    added.hash = core::sha256_hex(bytes);
    std::vector<format::Event> all{make_event<EventKind::LogStarted>(format::LogStarted{book}),
                                   make_event<EventKind::BookImported>(format::BookImported{book}),
                                   make_event<EventKind::EditionAdded>(std::move(added))};
    for (auto& event : events) all.push_back(std::move(event));
    append_events(folder(n, author), all, 100 * static_cast<std::uint64_t>(n));
  }

  // A second edition (number `e`) of book n, an EPUB at `file`.
  void add_edition(int n, int e, std::string_view author, const std::string& file) {
    const std::string bytes = core::testing::small_epub("Second " + std::to_string(e), "Ann Author");
    core::testing::write_file(folder(n, author) + "/" + file, bytes);
    format::EditionAdded added;
    added.id = id<core::EditionId>(edition_text(e));
    added.file = file;
    added.hash = core::sha256_hex(bytes);
    append_events(folder(n, author), {make_event<EventKind::EditionAdded>(std::move(added))},
                  100 * static_cast<std::uint64_t>(n) + 50);
  }

  void append_events(const std::string& book_folder, const std::vector<format::Event>& events,
                     std::uint64_t sequence) {
    std::string text;
    core::TimeMs at = 1'600'000'000'000 + 10'000'000 * static_cast<core::TimeMs>(sequence);
    for (const auto& event : events) {
      at += 60'000;
      core::EventLine line{at, 0, device("other-dev"), ++sequence, event, nullptr};
      text += format::write_event_line(line).value() + "\n";
    }
    const std::string log = book_folder + "/.quelp/other-dev.jsonl";
    core::testing::write_file(log, (exists(log) ? core::testing::read_file(log) : std::string()) + text);
  }

  static format::Event status(format::ReadingStatus s) {
    return make_event<EventKind::StatusUpdated>(format::StatusUpdated{s});
  }
  static format::Event review(std::string text) {
    return make_event<EventKind::ReviewUpdated>(format::Review{std::move(text)});
  }
  static format::Event collection(std::string name) {
    return make_event<EventKind::CollectionAdded>(format::CollectionNamed{std::move(name)});
  }

  Outcome quelp(std::vector<std::string> args, std::string input = {}) {
    QuelpRun run;
    run.args = {"--library", root};
    for (auto& a : args) run.args.push_back(std::move(a));
    run.env = home.env();
    run.input = std::move(input);
    return run_quelp(run);
  }

  // On a terminal (table mode), with `input` typed: `out` holds both streams.
  Outcome quelp_tty(std::vector<std::string> args, std::string input = {}) {
    QuelpRun run;
    run.args = {"--library", root};
    for (auto& a : args) run.args.push_back(std::move(a));
    run.env = home.env();
    run.env["NO_COLOR"] = "1";
    run.input = std::move(input);
    return run_quelp_on_terminal(run, 100);
  }

  format::JsonValue json_of(std::vector<std::string> args) {
    args.insert(args.begin(), "--json");
    Outcome out = quelp(std::move(args));
    EXPECT_EQ(out.status, 0) << out.err;
    return format::parse_json(out.out).value();
  }

  std::string show_field(const std::string& book, std::string_view key) {
    format::JsonValue shown = json_of({"show", book});
    const format::JsonValue* value = shown.find(key);
    if (value == nullptr || value->is_null()) return "null";
    if (value->is_string()) return value->as_string();
    return format::to_json(*value);
  }

  // Every file of the library but the caches, with its bytes.
  std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
      if (entry.is_regular_file() && entry.path().string().find("/.quelp/cache/") == std::string::npos)
        files[entry.path().string()] = core::testing::read_file(entry.path().string());
    return files;
  }
};

// ---------------------------------------------------------------- delete

TEST_F(RemovalLibrary, DeleteMovesTheFolderToTheTrashWhereTrashToolsSeeAndRestoreIt) {
  add_book(1, "Harbour Lights");
  add_book(2, "Second Book");
  ASSERT_EQ(quelp({"books"}).status, 0);

  Outcome deleted = quelp({"delete", "--force", "Harbour Lights"});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "Harbour Lights\tAuthor/Book 1\n");
  EXPECT_EQ(deleted.err, "Deleted \u201cHarbour Lights\u201d to the trash.\n");
  const std::string trash = home / "data/Trash";
  EXPECT_TRUE(exists(trash + "/files/Book 1/Ebook/Book.epub"));
  const std::string info = core::testing::read_file(trash + "/info/Book 1.trashinfo");
  EXPECT_THAT(info, HasSubstr("Path=" + root + "/Author/Book%201\n"));
  EXPECT_FALSE(exists(folder(1)));
  EXPECT_EQ(count_of(event_types(root), "book.deleted"), 1);
  EXPECT_THAT(quelp({"books"}).out, Not(HasSubstr("Harbour Lights")));

  if (::access("/usr/bin/trash-list", X_OK) != 0 || ::access("/usr/bin/trash-restore", X_OK) != 0) {
    GTEST_SKIP() << "trash-cli is not installed (tools/setup --tests installs it)";
  }
  QuelpRun list;
  list.env = home.env();
  auto tool = [&](std::vector<std::string> argv, std::string input) {
    core::testing::TempDir capture;
    const std::string in = capture / "in", out = capture / "out";
    core::testing::write_file(in, input);
    std::string command;
    for (const auto& [name, value] : home.env())
      if (value) command += name + "='" + *value + "' ";
    for (const std::string& a : argv) command += "'" + a + "' ";
    command += "< '" + in + "' > '" + out + "' 2>&1";
    int status = std::system(command.c_str());
    return std::make_pair(status, core::testing::read_file(out));
  };
  auto [listed_status, listed] = tool({"/usr/bin/trash-list"}, "");
  EXPECT_EQ(listed_status, 0);
  EXPECT_THAT(listed, HasSubstr(root + "/Author/Book 1"));
  auto [restored_status, restored] = tool({"/usr/bin/trash-restore", folder(1)}, "0\n");
  EXPECT_EQ(restored_status, 0) << restored;
  ASSERT_TRUE(exists(folder(1) + "/Ebook/Book.epub")) << restored;

  EXPECT_THAT(quelp({"books"}).out, HasSubstr("Harbour Lights"));
  EXPECT_EQ(count_of(event_types(root), "book.restored"), 1);
}

TEST_F(RemovalLibrary, AFailedTrashRecordsNothingAndForGoodDeletesTheEmptyAuthorFolderToo) {
  add_book(1, "Harbour Lights", {}, "Lone Author");
  add_book(2, "Second Book");
  ASSERT_EQ(quelp({"books"}).status, 0);
  // A Trash that can't be made.
  core::testing::write_file(home / "data/Trash", "not a folder");

  Outcome failed = quelp({"delete", "--force", "Harbour Lights"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.err, HasSubstr("error: Couldn't delete \u201cHarbour Lights\u201d: "));
  EXPECT_THAT(failed.err, HasSubstr("hint: If the drive has no trash, give --permanently to delete it for good.\n"));
  EXPECT_EQ(failed.out, "");
  EXPECT_TRUE(exists(folder(1, "Lone Author") + "/Ebook/Book.epub"));
  EXPECT_EQ(count_of(event_types(root), "book.deleted"), 0);

  Outcome gone = quelp({"delete", "--force", "--permanently", "Harbour Lights"});
  ASSERT_EQ(gone.status, 0) << gone.err;
  EXPECT_EQ(gone.err, "Deleted \u201cHarbour Lights\u201d for good.\n");
  EXPECT_FALSE(exists(root + "/Lone Author"));
  EXPECT_TRUE(exists(folder(2)));
  EXPECT_TRUE(exists(root + "/.quelp/quelp.json"));
  EXPECT_EQ(count_of(event_types(root), "book.deleted"), 1);

  // The last book of the library: its folders go, never the library's.
  ASSERT_EQ(quelp({"delete", "--force", "--permanently", "Second Book"}).status, 0);
  EXPECT_FALSE(exists(root + "/Author"));
  EXPECT_TRUE(exists(root));
}

TEST_F(RemovalLibrary, DeleteNamesEachBookOnceAndListsThemInEveryMode) {
  add_book(1, "A");
  add_book(2, "B");
  add_book(3, "C");
  Outcome twice = quelp({"delete", "--dry-run", "A", book_text(1)});
  EXPECT_EQ(twice.out, "A\tAuthor/Book 1\n");
  EXPECT_EQ(twice.err, "Would delete \u201cA\u201d to the trash. Nothing changed.\n");

  Outcome three = quelp({"delete", "--dry-run", "--permanently", "A", "B", "C"});
  EXPECT_EQ(three.err, "Would delete \u201cA\u201d, \u201cB\u201d, and \u201cC\u201d for good. Nothing changed.\n");

  format::JsonValue json = json_of({"delete", "--dry-run", "B"});
  EXPECT_EQ(format::to_json(json),
            "{\"books\":[{\"id\":\"" + book_text(2) +
                "\",\"path\":\"Author/Book 2\",\"title\":\"B\"}],\"dryRun\":true,\"permanently\":false}");
  Outcome table = quelp_tty({"delete", "--dry-run", "C"});
  EXPECT_THAT(table.out, HasSubstr("TITLE"));
  EXPECT_THAT(table.out, HasSubstr("Author/Book 3"));
  EXPECT_TRUE(exists(folder(1)) && exists(folder(2)) && exists(folder(3)));
}

// The question cases of the three commands that ask: the command line, the
// refusal's start, and whether the change shows afterwards.
struct QuestionCase {
  std::vector<std::string> flags;
  std::string typed;  // empty: run without a terminal
  bool changes;
  bool refused;
};

TEST_F(RemovalLibrary, DeleteRemoveAndCollectionDeleteAskFirst) {
  const std::vector<QuestionCase> cases{
      {{"--dry-run"}, "", false, false}, {{"--force"}, "", true, false}, {{"--no-input"}, "", false, true},
      {{}, "", false, true},             {{}, "y\n", true, false},       {{}, "n\n", false, true},
  };
  int n = 0;
  for (const QuestionCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags) + " typed " + c.typed);
    ++n;
    // One book with two editions and a collection, for each case.
    add_book(n, "Book " + std::to_string(n), {collection("Shelf " + std::to_string(n))});
    add_edition(n, 50 + n, "Author", "Second/Second.epub");
    const std::string title = "Book " + std::to_string(n);
    auto run = [&](std::vector<std::string> args) {
      for (auto it = c.flags.rbegin(); it != c.flags.rend(); ++it) args.insert(args.begin() + 1, *it);
      if (c.flags.size() == 1 && c.flags[0] == "--no-input") {
        args.erase(args.begin() + 1);
        args.insert(args.begin(), "--no-input");
      }
      return c.typed.empty() ? quelp(args) : quelp_tty(args, c.typed);
    };
    const auto before = snapshot();

    Outcome collection_run = run({"collections", "delete", "Shelf " + std::to_string(n)});
    Outcome remove_run = run({"remove", title, "Second"});
    Outcome delete_run = run({"delete", title});
    const std::string all = collection_run.out + collection_run.err + remove_run.out + remove_run.err +
                            delete_run.out + delete_run.err;
    if (c.refused) {
      EXPECT_EQ(delete_run.status, 1);
      EXPECT_THAT(all, HasSubstr("Didn't delete \u201cShelf " + std::to_string(n) + "\u201d"));
      EXPECT_THAT(all, HasSubstr("Give --force to delete it without being asked."));
      EXPECT_THAT(all, HasSubstr("Didn't remove \u201cSecond\u201d"));
      EXPECT_THAT(all, HasSubstr("Give --force to remove it without being asked."));
      EXPECT_THAT(all, HasSubstr("Didn't delete \u201c" + title + "\u201d"));
      EXPECT_THAT(all, HasSubstr("Give --force to delete without being asked."));
    } else {
      EXPECT_EQ(delete_run.status, 0) << all;
    }
    if (!c.typed.empty()) {
      EXPECT_THAT(all, HasSubstr("Delete the collection \u201cShelf " + std::to_string(n) +
                                 "\u201d? Its book stays in the library. [y/N]"));
      EXPECT_THAT(all, HasSubstr("Remove \u201cSecond\u201d from \u201c" + title +
                                 "\u201d to the trash? Its progress, highlights, and notes stay with the book."));
      EXPECT_THAT(all, HasSubstr("Delete \u201c" + title +
                                 "\u201d to the trash? Its files, progress, highlights, and notes go with it, from "
                                 "every device."));
    }
    if (c.changes) {
      EXPECT_FALSE(exists(folder(n)));
      EXPECT_TRUE(exists(home / "data/Trash/files/Second"));
      EXPECT_EQ(count_of(event_types(root), "book.deleted"), 1);
      // The Trash is shared by the cases that change.
      fs::remove_all(home / "data/Trash");
      fs::remove_all(root + "/.quelp");
      core::testing::write_file(root + "/.quelp/quelp.json", "{\"version\": 1}\n");
    } else {
      // Nothing recorded, moved or registered.
      EXPECT_EQ(snapshot(), before);
      fs::remove_all(folder(n));
    }
  }
}

// ---------------------------------------------------------------- remove

TEST_F(RemovalLibrary, RemoveFindsItsEditionByFolderOrWholeIdAndRefusesTheOnlyOne) {
  add_book(1, "Two Editions");
  add_edition(1, 60, "Author", "Caf\u00e9/Second.epub");
  add_book(2, "Loose File", {}, "Author", "Loose.epub");
  add_edition(2, 61, "Author", "Ebook/Other.epub");
  add_book(3, "Single");

  Outcome start = quelp({"remove", "--dry-run", "Two Editions", edition_text(60).substr(0, 20)});
  EXPECT_EQ(start.status, 1);
  EXPECT_THAT(start.err, HasSubstr("error: \u201cTwo Editions\u201d has no edition \u201c" +
                                   edition_text(60).substr(0, 20) + "\u201d\n"));
  EXPECT_THAT(start.err, HasSubstr("hint: Its editions are \u201cEbook\u201d and \u201cCaf\u00e9\u201d.\n"));

  // The folder name in decomposed form, and the whole ID in capitals.
  Outcome decomposed = quelp({"remove", "--dry-run", "Two Editions", "Cafe\u0301"});
  EXPECT_EQ(decomposed.status, 0) << decomposed.err;
  EXPECT_EQ(decomposed.out, "");
  EXPECT_EQ(decomposed.err,
            "Would remove \u201cCaf\u00e9\u201d from \u201cTwo Editions\u201d to the trash. Nothing changed.\n");
  std::string upper = edition_text(60);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  format::JsonValue json = json_of({"remove", "--dry-run", "Two Editions", upper});
  EXPECT_EQ(format::to_json(json),
            "{\"book\":{\"id\":\"" + book_text(1) + "\",\"path\":\"Author/Book 1\",\"title\":\"Two Editions\"},"
            "\"dryRun\":true,\"edition\":{\"folder\":\"Caf\u00e9\",\"id\":\"" + edition_text(60) +
            "\"},\"permanently\":false}");

  Outcome only = quelp({"remove", "--dry-run", "Single", "Ebook"});
  EXPECT_EQ(only.status, 1);
  EXPECT_THAT(only.err, HasSubstr("error: \u201cEbook\u201d is the only edition of \u201cSingle\u201d\n"));
  EXPECT_THAT(only.err, HasSubstr("hint: A book's only edition is the book: delete it with quelp delete.\n"));

  // A file in the book folder itself goes alone; the folder and its logs stay.
  Outcome loose = quelp({"remove", "--force", "Loose File", edition_text(2)});
  ASSERT_EQ(loose.status, 0) << loose.err;
  EXPECT_EQ(loose.err, "Removed \u201cLoose.epub\u201d from \u201cLoose File\u201d to the trash.\n");
  EXPECT_FALSE(exists(folder(2) + "/Loose.epub"));
  EXPECT_TRUE(exists(home / "data/Trash/files/Loose.epub"));
  EXPECT_TRUE(exists(folder(2) + "/Ebook/Other.epub"));
  EXPECT_EQ(count_of(event_types(folder(2)), "edition.removed"), 1);

  // An edition whose folder was deleted by hand is still removed.
  fs::remove_all(folder(1) + "/Caf\u00e9");
  Outcome by_hand = quelp({"remove", "--force", "--permanently", "Two Editions", "Caf\u00e9"});
  ASSERT_EQ(by_hand.status, 0) << by_hand.err;
  EXPECT_EQ(count_of(event_types(folder(1)), "edition.removed"), 1);
  EXPECT_TRUE(exists(folder(1) + "/Ebook/Book.epub"));
}

// ---------------------------------------------------------------- delete --missing

TEST_F(RemovalLibrary, DeleteMissingTakesOutWhatCheckReportsGone) {
  add_book(1, "Kept");
  add_edition(1, 70, "Author", "Gone/Gone.epub");
  add_book(2, "Vanished");
  ASSERT_EQ(quelp({"books"}).status, 0);

  Outcome none = quelp({"delete", "--missing"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.err, "Nothing is missing from the library folder.\n");
  EXPECT_EQ(format::to_json(json_of({"delete", "--missing", "--dry-run"})),
            "{\"deleted\":[],\"dryRun\":true}");

  fs::remove_all(folder(1) + "/Gone");
  fs::remove_all(folder(2));
  Outcome refused = quelp({"--no-input", "delete", "--missing"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("Didn't delete \u201c"));

  Outcome done = quelp({"delete", "--missing", "--force"});
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_THAT(done.out, HasSubstr("Author/Book 1/Gone/Gone.epub\n"));
  EXPECT_THAT(done.out, HasSubstr("Author/Book 2\n"));
  EXPECT_THAT(done.err, HasSubstr("Deleted \u201c"));
  EXPECT_THAT(done.err, HasSubstr(" from the library.\n"));
  EXPECT_EQ(count_of(event_types(folder(1)), "edition.removed"), 1);
  EXPECT_EQ(count_of(event_types(root), "book.deleted"), 1);
  EXPECT_FALSE(exists(home / "data/Trash/files"));

  Outcome after = quelp({"delete", "--missing"});
  EXPECT_EQ(after.err, "Nothing is missing from the library folder.\n");
  EXPECT_THAT(quelp({"books"}).out, Not(HasSubstr("Vanished")));
}

// ---------------------------------------------------------------- merge

TEST_F(RemovalLibrary, MergeMovesEditionsUnderFreeNamesAndTheOldIdFindsTheKeptBook) {
  add_book(1, "Kept");
  add_book(2, "Merged One");
  add_book(3, "Merged Two");
  ASSERT_EQ(quelp({"books"}).status, 0);
  const auto before = snapshot();

  Outcome dry = quelp({"merge", "--dry-run", "Merged One", "Kept"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, "Author/Book 2/Ebook/Book.epub\tAuthor/Book 1/Ebook (2)/Book.epub\n");
  EXPECT_EQ(dry.err,
            "Would merge \u201cMerged One\u201d into \u201cKept\u201d. Nothing changed.\n"
            "Run it again without --dry-run to merge them.\n");
  format::JsonValue json = json_of({"merge", "--dry-run", book_text(2), book_text(1)});
  EXPECT_EQ(format::to_json(json),
            "{\"dryRun\":true,\"editions\":[{\"from\":\"Author/Book 2/Ebook/Book.epub\",\"id\":\"" + edition_text(2) +
                "\",\"to\":\"Author/Book 1/Ebook (2)/Book.epub\"}],\"from\":\"" + book_text(2) + "\",\"into\":\"" +
                book_text(1) + "\"}");
  EXPECT_EQ(snapshot(), before);

  Outcome merged = quelp({"merge", "Merged One", "Kept"});
  ASSERT_EQ(merged.status, 0) << merged.err;
  EXPECT_EQ(merged.err, "Merged \u201cMerged One\u201d into \u201cKept\u201d, with its progress and annotations.\n");
  EXPECT_TRUE(exists(folder(1) + "/Ebook/Book.epub"));
  EXPECT_TRUE(exists(folder(1) + "/Ebook (2)/Book.epub"));
  EXPECT_EQ(count_of(event_types(root), "book.merged"), 1);
  EXPECT_EQ(count_of(event_types(folder(2)) , "edition.updated") + count_of(event_types(folder(1)), "edition.updated"),
            1);

  ASSERT_EQ(quelp({"merge", "Merged Two", "Kept"}).status, 0);
  EXPECT_TRUE(exists(folder(1) + "/Ebook (3)/Book.epub"));

  // The merged-away ID finds the kept book: merging it again says so and
  // changes nothing; one book named twice is refused.
  EXPECT_EQ(show_field(book_text(2), "id"), book_text(1));
  const auto merged_once = snapshot();
  Outcome again = quelp({"merge", book_text(2), book_text(1)});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err, "\u201c" + book_text(2) + "\u201d is merged into \u201cKept\u201d already.\n");
  EXPECT_EQ(snapshot(), merged_once);
  Outcome same = quelp({"merge", "Kept", book_text(1)});
  EXPECT_EQ(same.status, 1);
  EXPECT_THAT(same.err, HasSubstr("error: \u201cKept\u201d and \u201c" + book_text(1) +
                                  "\u201d are both \u201cKept\u201d\n"));
  EXPECT_THAT(same.err, HasSubstr("hint: Name two different books, the one to merge first.\n"));
  EXPECT_EQ(format::to_json(json_of({"show", "Kept"}).find("editions")->as_array().size() == 3
                                           ? format::JsonValue(true)
                                           : format::JsonValue(false)),
            "true");
}

TEST_F(RemovalLibrary, MergeMovesALooseFileAloneAndCarriesTheReadingStateOver) {
  using S = format::ReadingStatus;
  format::AnnotationCreated note;
  note.id = id<format::AnnotationId>("01j00000000000000000000a01");
  note.edition = id<core::EditionId>(edition_text(2));
  note.target.href = "chapter.xhtml";
  note.target.text.highlight = "a passage";
  add_book(1, "Kept", {status(S::Unread), review("Kept's review.")});
  add_book(2, "Loose", {status(S::Read), review("Loose's review."), collection("Faves"),
                        make_event<EventKind::AnnotationCreated>(note)},
           "Author", "Loose.epub");
  add_book(3, "Reading", {status(S::Reading)});
  add_book(4, "Finished", {status(S::Read)});
  ASSERT_EQ(quelp({"books"}).status, 0);

  Outcome merged = quelp({"merge", "Loose", "Kept"});
  ASSERT_EQ(merged.status, 0) << merged.err;
  EXPECT_EQ(merged.out, "Author/Book 2/Loose.epub\tAuthor/Book 1/Ebook (2)/Loose.epub\n");
  EXPECT_TRUE(exists(folder(1) + "/Ebook (2)/Loose.epub"));
  // The merged book's folder keeps its logs; nothing of it lands in the kept folder.
  EXPECT_FALSE(exists(folder(1) + "/Book 2"));

  EXPECT_EQ(show_field("Kept", "status"), "read");
  EXPECT_EQ(json_of({"review", "Kept"}).find("review")->as_string(), "Kept's review.\n\nLoose's review.");
  EXPECT_EQ(show_field("Kept", "collections"), "[\"Faves\"]");
  EXPECT_EQ(show_field("Kept", "highlights"), "1");
  // Still so after the next opening reads everything again.
  fs::remove_all(root + "/.quelp/cache");
  EXPECT_EQ(show_field("Kept", "highlights"), "1");
  EXPECT_EQ(show_field("Kept", "status"), "read");

  ASSERT_EQ(quelp({"merge", "Finished", "Reading"}).status, 0);
  EXPECT_EQ(show_field("Reading", "status"), "reading");
}

// ---------------------------------------------------------------- collections

TEST_F(RemovalLibrary, CollectionsRenameDeleteAddAndRemove) {
  add_book(1, "a", {collection("Faves")});
  add_book(2, "b", {collection("Faves"), collection("Later")});
  add_book(3, "c", {collection("Later")});
  add_book(4, "d");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;  // in table mode on standard output, or the error line
  };
  const std::vector<Case> cases{
      {{"collections", "rename", "Faves", "Faves"}, 0, "\u201cFaves\u201d is already called that."},
      {{"collections", "rename", "--dry-run", "faves", "Faves"}, 0, "\u201cFaves\u201d is already called that."},
      {{"--no-input", "collections", "rename", "Faves", "later"}, 1,
       "error: Didn't rename \u201cFaves\u201d: \u201cLater\u201d is a collection too"},
      {{"collections", "rename", "--dry-run", "Faves", "Later"}, 0,
       "Would merge \u201cFaves\u201d into \u201cLater\u201d. Nothing changed."},
      {{"collections", "rename", "Faves", "  faves "}, 0, "Renamed \u201cFaves\u201d to \u201cfaves\u201d."},
      {{"collections", "delete", "--dry-run", "Later"}, 0, "Would delete \u201cLater\u201d. Nothing changed."},
      {{"collections", "remove", "Nowhere", "a"}, 1, "error: There's no collection called \u201cNowhere\u201d"},
      {{"collections", "remove", "Later", "a"}, 0, "They're not in \u201cLater\u201d."},
      {{"collections", "add", "New", "d", "d", book_text(4)}, 0, "Made the collection \u201cNew\u201d with \u201cd\u201d."},
      {{"collections", "add", "New", "d"}, 0, "They're already in \u201cNew\u201d."},
      {{"collections", "add", "--dry-run", "New", "a", "b", "c"}, 0,
       "Would add \u201ca\u201d, \u201cb\u201d, and \u201cc\u201d to \u201cNew\u201d. Nothing changed."},
      {{"collections", "remove", "later", "b", "c"}, 0, "Took \u201cb\u201d and \u201cc\u201d out of \u201cLater\u201d."},
      {{"collections", "rename", "--force", "faves", "new"}, 0, "Merged \u201cfaves\u201d into \u201cNew\u201d."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome run = quelp_tty(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_THAT(run.out, HasSubstr(c.message + "\n"));
  }
  EXPECT_EQ(show_field("a", "collections"), "[\"New\"]");
  EXPECT_EQ(show_field("b", "collections"), "[\"New\"]");
  EXPECT_EQ(show_field("c", "collections"), "[]");
  EXPECT_EQ(show_field("d", "collections"), "[\"New\"]");
  EXPECT_THAT(core::testing::read_file(folder(1) + "/Book.md"), HasSubstr("New"));

  // Plain and JSON forms.
  Outcome plain = quelp({"--plain", "collections", "add", "Other", "a", "b"});
  EXPECT_EQ(plain.out, "Other\t" + book_text(1) + "\nOther\t" + book_text(2) + "\n");
  EXPECT_EQ(plain.err, "Made the collection \u201cOther\u201d with \u201ca\u201d and \u201cb\u201d.\n");
  EXPECT_EQ(format::to_json(json_of({"collections", "add", "Other", "a"})),
            "{\"changed\":false,\"collection\":\"Other\",\"dryRun\":false}");
  EXPECT_EQ(format::to_json(json_of({"collections", "remove", "--dry-run", "other", "b"})),
            "{\"books\":[\"" + book_text(2) + "\"],\"changed\":true,\"collection\":\"Other\",\"dryRun\":true}");
  Outcome deleted = quelp({"--plain", "collections", "delete", "--force", "Other"});
  EXPECT_EQ(deleted.out, "Other\n");
  EXPECT_EQ(deleted.err, "Deleted \u201cOther\u201d.\n");
  EXPECT_EQ(show_field("a", "collections"), "[\"New\"]");
}

}  // namespace
}  // namespace quelp::testing
