// Adding books and importing files, run as the built program on a library
// made for each test: `add`, `kind` and `attach` for editions without a file,
// and `import` over files, folders and folders of MP3s, with the question
// asked on a terminal when a file looks like another edition.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/library/files/test_epub.h"
#include "core/platform/test_support.h"
#include "format/json.h"
#include "frontend_support.h"

namespace quelp::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

const std::string media = std::string(QUELP_FIXTURES) + "/media/import";

std::string shell(const std::string &command) { return shell_output(command); }

std::string sh_quoted(const std::string &path) { return "'" + path + "'"; }

// The "type" of every event line in the folder's logs, in log order.
std::vector<std::string> event_types(const std::string &folder) {
  std::vector<std::string> types;
  for (const auto &entry : fs::directory_iterator(folder + "/.quelp")) {
    if (entry.path().extension() != ".jsonl") continue;
    for (const std::string &line : lines_of(core::testing::read_file(entry.path().string())))
      if (auto json = format::parse_json(line); json && json->find("type"))
        types.push_back(json->find("type")->as_string());
  }
  return types;
}

// The hash the folder's log records for its one edition.
std::string logged_hash(const std::string &folder) {
  for (const auto &entry : fs::directory_iterator(folder + "/.quelp"))
    for (const std::string &line : lines_of(core::testing::read_file(entry.path().string())))
      if (auto json = format::parse_json(line); json && json->find("type")->as_string() == "edition.added")
        if (const format::JsonValue *hash = json->find("data")->find("hash")) return hash->as_string();
  return {};
}

class ImportCommands : public ::testing::Test {
 protected:
  Home home;
  core::testing::TempDir dir;
  std::string root = dir / "lib";
  std::string source = dir / "source";

  ImportCommands() {
    core::testing::write_file(root + "/.quelp/quelp.json", "{\"version\": 1}\n");
    fs::create_directories(source);
  }

  Outcome quelp(std::vector<std::string> args, std::string input = {}) {
    QuelpRun run;
    run.args = {"--library", root};
    for (auto &a : args) run.args.push_back(std::move(a));
    run.env = home.env();
    run.input = std::move(input);
    return run_quelp(run);
  }
  Outcome quelp_tty(std::vector<std::string> args, std::string input) {
    QuelpRun run;
    run.args = {"--library", root};
    for (auto &a : args) run.args.push_back(std::move(a));
    run.env = home.env();
    run.env["NO_COLOR"] = "1";
    run.input = std::move(input);
    return run_quelp_on_terminal(run, 120);
  }
  format::JsonValue json_of(std::vector<std::string> args, int status = 0) {
    args.insert(args.begin(), "--json");
    Outcome out = quelp(std::move(args));
    EXPECT_EQ(out.status, status) << out.err;
    auto json = format::parse_json(out.out);
    EXPECT_TRUE(json) << out.out;
    return json ? *json : format::JsonValue();
  }
  std::string copy_in(const std::string &name, const std::string &to) {
    fs::create_directories(fs::path(to).parent_path());
    fs::copy(media + "/" + name, to, fs::copy_options::recursive);
    return to;
  }
  static std::vector<std::string> outcomes_of(const format::JsonValue &json) {
    std::vector<std::string> words;
    for (const format::JsonValue &item : json.as_array()) words.push_back(item.find("outcome")->as_string());
    return words;
  }
};

TEST_F(ImportCommands, AFolderImportsInPathOrderOnceAndCopiesEqualTheirSources) {
  copy_in("harbour-subtitle.epub", source + "/b/harbour.epub");
  copy_in("quiet-water.m4b", source + "/a/quiet.m4b");
  copy_in("reading", source + "/c/reading");
  copy_in("harbour-subtitle.epub", source + "/.hidden/harbour.epub");
  copy_in("harbour-subtitle.epub", source + "/unpacked.epub/inside.epub");
  core::testing::write_file(source + "/notes.txt", "not a book");

  format::JsonValue first = json_of({"import", source});
  ASSERT_EQ(first.as_array().size(), 3u) << format::to_json(first);
  std::vector<std::string> files;
  for (const format::JsonValue &item : first.as_array()) files.push_back(item.find("file")->as_string());
  EXPECT_EQ(files, (std::vector<std::string>{source + "/a/quiet.m4b", source + "/b/harbour.epub",
                                             source + "/c/reading"}));
  EXPECT_EQ(outcomes_of(first), (std::vector<std::string>{"added", "added", "added"}));

  // The EPUB's copy and its logged hash are its bytes'.
  const std::string book = root + "/Mira Sol/Harbour Lights - A Novel";
  const std::string copy = book + "/Ebook/Harbour Lights - A Novel - Mira Sol.epub";
  ASSERT_TRUE(fs::exists(copy)) << shell("find " + sh_quoted(root));
  EXPECT_EQ(shell("cmp " + sh_quoted(copy) + " " + sh_quoted(source + "/b/harbour.epub") + " && echo same"), "same\n");
  EXPECT_EQ(logged_hash(book), shell("sha256sum < " + sh_quoted(copy)).substr(0, 64));
  EXPECT_EQ(event_types(book),
            (std::vector<std::string>{"log.started", "book.imported", "edition.added", "book.updated",
                                      "status.updated"}));

  // The MP3 folder is one audiobook: its tracks and covers, hashed by its
  // track list ("{hash}  {name}" lines, as sha256sum writes them).
  const std::string heard = root + "/Tam Hollis/Reading Room";
  ASSERT_TRUE(fs::is_directory(heard + "/Audiobook")) << shell("find " + sh_quoted(root));
  EXPECT_EQ(shell("ls " + sh_quoted(heard + "/Audiobook")), "01.mp3\n02.mp3\nFOLDER.PNG\ncover.jpg\n");
  EXPECT_EQ(logged_hash(heard),
            shell("cd " + sh_quoted(source + "/c/reading") + " && sha256sum 01.mp3 02.mp3 | sha256sum").substr(0, 64));

  // Again: every file is in the library already.
  format::JsonValue again = json_of({"import", source});
  EXPECT_EQ(outcomes_of(again), (std::vector<std::string>{"duplicate", "duplicate", "duplicate"}));
  EXPECT_EQ(again.as_array()[1].find("title")->as_string(), "Harbour Lights: A Novel");
}

TEST_F(ImportCommands, OneFailingFileFailsTheRunAndTheOthersComeIn) {
  copy_in("harbour-subtitle.epub", source + "/good.epub");
  core::testing::write_file(source + "/bad.epub", "no zip at all");
  Outcome out = quelp({"import", source + "/bad.epub", source + "/good.epub", source + "/missing.epub"});
  EXPECT_EQ(out.status, 1);
  EXPECT_THAT(out.err, HasSubstr("Couldn't import \u201cbad.epub\u201d: "));
  EXPECT_THAT(out.err, HasSubstr("Couldn't import \u201cmissing.epub\u201d: I/O error at "));
  const std::vector<std::string> lines = lines_of(out.out);
  ASSERT_EQ(lines.size(), 3u) << out.out;
  EXPECT_EQ(lines[0], "failed\t" + source + "/bad.epub\t");
  EXPECT_EQ(lines[1].substr(0, lines[1].rfind('\t')), "added\t" + source + "/good.epub");
  EXPECT_EQ(lines[2], "failed\t" + source + "/missing.epub\t");

  // A dry run records nothing and names files, not titles.
  Outcome dry = quelp_tty({"import", "--dry-run", media + "/quiet-water.m4b"}, "");
  EXPECT_EQ(dry.status, 0) << dry.out;
  EXPECT_EQ(dry.out, "Would add \u201cquiet-water.m4b\u201d as a new book\nNothing was imported: this was a dry run.\n");
  EXPECT_FALSE(fs::exists(root + "/Pell Rowe"));

  Outcome empty = quelp({"import", dir / "nothing-here"});
  EXPECT_EQ(empty.status, 1);
  fs::create_directories(dir / "empty");
  Outcome none = quelp({"import", dir / "empty"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.err, "There are no EPUBs in " + (dir / "empty") + ".\n");
}

TEST_F(ImportCommands, ALookalikeIsSkippedWithoutATerminalAndTheHintComesOnce) {
  ASSERT_EQ(quelp({"import", media + "/harbour-subtitle.epub"}).status, 0);
  format::JsonValue skipped = json_of({"--no-input", "import", media + "/harbour-last-first.epub"});
  ASSERT_EQ(outcomes_of(skipped), std::vector<std::string>{"skipped"});
  EXPECT_EQ(skipped.as_array()[0].find("matches")->as_array().size(), 1u);

  copy_in("harbour-last-first.epub", source + "/one.epub");
  core::testing::write_file(source + "/two.epub", core::testing::small_epub("Harbour Lights", "Sol, Mira"));
  Outcome table = quelp_tty({"--no-input", "import", source}, "");
  EXPECT_EQ(table.status, 0);
  EXPECT_THAT(table.out, HasSubstr("Skipped \u201cone.epub\u201d: it looks like an edition of a book here\n"));
  EXPECT_THAT(table.out, HasSubstr("Skipped \u201ctwo.epub\u201d: it looks like an edition of a book here\n"));
  const std::string hint =
      "hint: Import those with --new, or --edition-of BOOK for the book they belong to, or run this in a terminal "
      "to be asked.\n";
  EXPECT_THAT(table.out, HasSubstr(hint));
  EXPECT_EQ(table.out.find(hint), table.out.rfind(hint));

  // With --edition-of the file joins the book; a start of an ID names none.
  const std::string book = skipped.as_array()[0].find("matches")->as_array()[0].as_string();
  Outcome start = quelp({"import", "--edition-of", book.substr(0, 6), source + "/one.epub"});
  EXPECT_EQ(start.status, 1);
  EXPECT_THAT(start.err, HasSubstr("No book is called \u201c" + book.substr(0, 6) + "\u201d"));
  format::JsonValue joined = json_of({"import", "--edition-of", book, source + "/one.epub"});
  EXPECT_EQ(outcomes_of(joined), std::vector<std::string>{"edition"});
  EXPECT_EQ(joined.as_array()[0].find("book")->as_string(), book);
}

TEST_F(ImportCommands, OneCommandFindsTheBooksItAddedItself) {
  // The same file twice, and a lookalike of a book the command adds first.
  copy_in("harbour-subtitle.epub", source + "/a.epub");
  copy_in("harbour-subtitle.epub", source + "/b.epub");
  copy_in("harbour-last-first.epub", source + "/c.epub");
  format::JsonValue out = json_of({"--no-input", "import", source});
  EXPECT_EQ(outcomes_of(out), (std::vector<std::string>{"added", "duplicate", "skipped"}));
  const std::string book = out.as_array()[0].find("book")->as_string();
  EXPECT_EQ(out.as_array()[1].find("book")->as_string(), book);
  ASSERT_EQ(out.as_array()[2].find("matches")->as_array().size(), 1u);
  EXPECT_EQ(out.as_array()[2].find("matches")->as_array()[0].as_string(), book);

  // With --new the lookalike is a book of its own.
  copy_in("harbour-subtitle.epub", source + "/again/a.epub");
  copy_in("harbour-last-first.epub", source + "/again/c.epub");
  format::JsonValue fresh = json_of({"import", "--new", source + "/again/c.epub", source + "/again/a.epub"});
  EXPECT_EQ(outcomes_of(fresh), (std::vector<std::string>{"added", "duplicate"}));
  EXPECT_NE(fresh.as_array()[0].find("book")->as_string(), book);
}

TEST_F(ImportCommands, TheQuestionOnATerminal) {
  // Two books that a third file looks like.
  ASSERT_EQ(quelp({"import", "--new", media + "/harbour-subtitle.epub", media + "/harbour-last-first.epub"}).status,
            0);
  // Each answer gets a file of its own: the same title and author, other bytes.
  int paragraphs = 1;
  auto file = [&](const std::string &name) {
    const std::string path = source + "/" + name + ".epub";
    core::testing::write_file(path, core::testing::small_epub("Harbour Lights", "Mira Sol", ++paragraphs));
    return path;
  };

  Outcome two = quelp_tty({"import", file("two")}, "2\n");
  EXPECT_EQ(two.status, 0) << two.out;
  EXPECT_THAT(two.out, HasSubstr("\u201ctwo.epub\u201d looks like another edition of:\n  1. Harbour Lights"));
  EXPECT_THAT(two.out, HasSubstr("  2. Harbour Lights"));
  EXPECT_THAT(two.out, HasSubstr("Harbour Lights \u2014 Sol, Mira\n"));
  EXPECT_THAT(two.out, HasSubstr("Add it as a [n]ew book, an edition of [1\u20132], or [s]kip (Enter skips)? "));
  EXPECT_THAT(two.out, HasSubstr("as another edition\n"));

  Outcome plus = quelp_tty({"import", file("plus")}, "+2\n");
  EXPECT_THAT(plus.out, HasSubstr("as another edition\n"));

  Outcome retry = quelp_tty({"import", file("retry")}, "x\nn\n");
  EXPECT_THAT(retry.out, HasSubstr("Answer n for a new book, a number from 1 to 2 for an edition, or s (or Enter) to "
                                   "skip.\n"));
  EXPECT_THAT(retry.out, HasSubstr("Added \u201cHarbour Lights\u201d\n"));

  Outcome ended = quelp_tty({"import", file("ended")}, "\x04");
  EXPECT_EQ(ended.status, 0);
  EXPECT_THAT(ended.out, HasSubstr("Skipped \u201cended.epub\u201d: it looks like an edition of a book here\n"));
  EXPECT_THAT(ended.out, Not(HasSubstr("hint:")));
}

TEST_F(ImportCommands, AddKindAndAttach) {
  Outcome added = quelp_tty({"add", "--title", "Paper Moon", "--author", "Ann Writer", "--author", "Bo Second"}, "");
  ASSERT_EQ(added.status, 0) << added.out;
  const std::vector<std::string> lines = lines_of(added.out);
  ASSERT_EQ(lines.size(), 5u) << added.out;
  EXPECT_EQ(lines[0], "Title    Paper Moon");
  EXPECT_EQ(lines[1], "Edition  Print");
  EXPECT_EQ(lines[2], "Folder   Ann Writer/Paper Moon");
  EXPECT_EQ(lines[3].substr(0, 9), "ID       ");
  const std::string book = lines[3].substr(9);
  EXPECT_EQ(lines[4], "Added \u201cPaper Moon\u201d without a file. Give it its file with quelp attach, if it's an "
                      "ebook or audiobook.");

  Outcome refused = quelp({"attach", book, "Print", dir / "does-not-exist.epub"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("\u201cPrint\u201d is a print edition, which has no file"));

  Outcome dry = quelp({"--json", "kind", "--dry-run", book, "Print", "ebook"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out.find("\"book\""), dry.out.find('"'));
  EXPECT_LT(dry.out.find("\"dryRun\""), dry.out.find("\"edition\""));
  EXPECT_LT(dry.out.find("\"folder\": \"Print\""), dry.out.find("\"kind\": \"ebook\""));

  Outcome kind = quelp({"kind", book, "Print", "ebook"});
  ASSERT_EQ(kind.status, 0) << kind.err;
  EXPECT_EQ(kind.out, "Ebook\n");
  EXPECT_TRUE(fs::is_directory(root + "/Ann Writer/Paper Moon/Ebook"));

  Outcome missing = quelp({"attach", "--dry-run", book, "Ebook", dir / "does-not-exist.epub"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("I/O error at "));

  Outcome attached = quelp({"attach", book, "Ebook", media + "/harbour-subtitle.epub"});
  ASSERT_EQ(attached.status, 0) << attached.err;
  // What the edition was added with is written into the file, which is then
  // named after it.
  EXPECT_EQ(attached.out, "Ebook/Paper Moon - Ann Writer.epub\n");
  EXPECT_THAT(attached.err, HasSubstr("Gave \u201cEbook\u201d its file."));

  // The same file for another edition: refused, once this device is known.
  format::JsonValue second = json_of({"add", "--book", book, "--kind", "ebook", "--title", "Second"});
  const std::string edition = second.find("edition")->as_string();
  Outcome twice = quelp({"attach", book, edition, media + "/harbour-subtitle.epub"});
  EXPECT_EQ(twice.status, 1) << twice.out;
  EXPECT_THAT(twice.err, HasSubstr("The library has that file already"));

  Outcome dry_add = quelp({"--json", "add", "--dry-run", "--title", "T"});
  EXPECT_EQ(dry_add.out, "{\n  \"title\": \"T\",\n  \"kind\": \"print\",\n  \"book\": null,\n  \"dryRun\": true\n}\n");
}

TEST_F(ImportCommands, TheTidyHintCountsTheNewBooksSuggestions) {
  core::testing::write_file(source + "/a.epub", core::testing::small_epub("Clutter (z-lib.org)", "Ann Writer"));
  core::testing::write_file(source + "/b.epub", core::testing::small_epub("Other (z-lib.org)", "Bo Writer"));
  Outcome json = quelp({"--json", "import", source + "/a.epub"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_THAT(json.err, Not(HasSubstr("tidying")));
  Outcome plain = quelp({"import", source + "/b.epub"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_THAT(plain.err, HasSubstr("1 tidying suggestion for these books: see it with `quelp tidy`.\n"));
}

TEST_F(ImportCommands, ImportTransformsUpgradeAnEpub2AndWaitForUnknownOnes) {
  core::testing::write_file(root + "/.quelp/quelp.json",
                            R"({"version": 1, "settings": {"transforms": {"import": [{"name": "epub3"}, {"name": "other"}]}}})");
  const std::string epub2 = std::string(QUELP_FIXTURES) + "/media/salt-epub2.epub";
  format::JsonValue imported = json_of({"import", epub2});
  ASSERT_EQ(outcomes_of(imported), std::vector<std::string>{"added"});
  std::string found = shell("find " + sh_quoted(root) + " -name '*.epub'");
  ASSERT_FALSE(found.empty());
  found.pop_back();
  EXPECT_EQ(shell("unzip -p " + sh_quoted(found) + " '*.opf' | grep -o 'version=\"3.0\"' | head -1"), "version=\"3.0\"\n");

  format::JsonValue checked = json_of({"check"}, 1);
  EXPECT_THAT(format::to_json(checked), HasSubstr("missingTransform"));
  EXPECT_THAT(format::to_json(checked), HasSubstr("other"));

  if (shell("command -v java && test -f /usr/bin/epubcheck && echo yes").find("yes") == std::string::npos)
    GTEST_SKIP() << "epubcheck is not installed (tools/setup --tests installs it)";
  const std::string report = shell("java -jar /usr/bin/epubcheck " + sh_quoted(found) + " 2>&1; true");
  EXPECT_THAT(report, HasSubstr("0 fatals / 0 errors")) << report;
}

}  // namespace
}  // namespace quelp::testing
