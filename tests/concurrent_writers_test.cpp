// Changing commands run at the same time on one library of this device, and
// commands cut short part-way: every change asked for is whole once the
// commands (and those cut short, run again) are done, and nothing else is
// lost, reverted or left behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/library/files/test_epub.h"
#include "core/platform/test_support.h"
#include "core/library/model/scan.h"
#include "format/json.h"
#include "frontend_support.h"

namespace quelp::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

class ConcurrentWriters : public ::testing::Test {
 protected:
  Home home;
  core::testing::TempDir dir;
  std::string root = dir / "lib";

  ConcurrentWriters() {
    QuelpRun init;
    init.args = {"init", root};
    init.env = home.env();
    Outcome made = run_quelp(init);
    EXPECT_EQ(made.status, 0) << made.err;
  }

  QuelpRun command(std::vector<std::string> args) const {
    QuelpRun run;
    run.args = {"--library", root};
    for (auto& a : args) run.args.push_back(std::move(a));
    run.env = home.env();
    return run;
  }

  Outcome quelp(std::vector<std::string> args) const { return run_quelp(command(std::move(args))); }

  format::JsonValue json_of(std::vector<std::string> args) const {
    args.insert(args.begin(), "--json");
    Outcome out = quelp(std::move(args));
    EXPECT_EQ(out.status, 0) << out.err;
    return format::parse_json(out.out).value_or(format::JsonValue());
  }

  // An EPUB titled `title` written outside the library, for import.
  std::string epub_file(const std::string& title) const {
    const std::string path = dir / ("in/" + title + ".epub");
    core::testing::write_file(path, core::testing::small_epub(title, "Ann Author"));
    return path;
  }

  // Imports one EPUB per title and gives the books' IDs in the same order.
  std::vector<std::string> import_books(const std::vector<std::string>& titles) {
    std::vector<std::string> ids;
    for (const std::string& title : titles) {
      Outcome imported = quelp({"import", epub_file(title)});
      EXPECT_EQ(imported.status, 0) << imported.err;
      ids.push_back(book_id(title));
    }
    return ids;
  }

  std::string book_id(const std::string& title) const {
    format::JsonValue shown = json_of({"show", title});
    const format::JsonValue* id = shown.find("id");
    return id != nullptr && id->is_string() ? id->as_string() : std::string();
  }

  // The books listed, by title.
  std::set<std::string> titles() const {
    std::set<std::string> out;
    const format::JsonValue books = json_of({"books"});
    for (const format::JsonValue& book : books.as_array())
      if (const format::JsonValue* title = book.find("title"); title && title->is_string())
        out.insert(title->as_string());
    return out;
  }

  // Every file under the library whose name marks it as a write or copy in
  // progress.
  std::vector<std::string> temporary_files() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".quelp-tmp") || name.starts_with(".quelp-tags.") || name.ends_with(".quelp-part") ||
          name.ends_with(".quelp-import"))
        found.push_back(entry.path().string());
    }
    return found;
  }

  // What `check` reports; empty when the library is whole.
  std::string check_report() const {
    Outcome checked = quelp({"check"});
    return checked.out + checked.err + (checked.status == 0 ? "" : "(exit " + std::to_string(checked.status) + ")");
  }

  // Runs `import --new` of `file` again: the library's one book is then in
  // `folder` (relative to the root), alone in its author's folder, and no
  // temporary file stays nor anything for `check` to report.
  void expect_imported_again(const std::string& file, const std::string& folder) const {
    Outcome again = quelp({"import", "--new", file});
    EXPECT_EQ(again.status, 0) << again.err;
    const format::JsonValue books = json_of({"books"});
    ASSERT_EQ(books.as_array().size(), 1u);
    EXPECT_EQ(books.as_array()[0].find("path")->as_string(), folder);
    const fs::path author = fs::path(root) / folder;
    EXPECT_EQ(std::distance(fs::directory_iterator(author.parent_path()), fs::directory_iterator()), 1);
    EXPECT_THAT(temporary_files(), ::testing::IsEmpty());
    EXPECT_EQ(check_report(), "");
  }
};

// Two merges at once, of four different books: both kept books stay, and the
// library's records agree with its folders.
TEST_F(ConcurrentWriters, TwoMergesAtOnceKeepBothKeptBooks) {
  for (int round = 0; round < 3; ++round) {
    const std::string n = std::to_string(round);
    std::vector<std::string> ids = import_books({"A" + n, "B" + n, "C" + n, "D" + n});
    std::vector<Outcome> merged =
        run_quelps_at_once({command({"merge", ids[0], ids[1]}), command({"merge", ids[2], ids[3]})});
    for (const Outcome& outcome : merged) EXPECT_EQ(outcome.status, 0) << outcome.err;
    std::set<std::string> listed = titles();
    EXPECT_TRUE(listed.contains("B" + n) && listed.contains("D" + n)) << round;
    EXPECT_FALSE(listed.contains("A" + n) || listed.contains("C" + n)) << round;
    EXPECT_EQ(check_report(), "") << round;
  }
  EXPECT_THAT(temporary_files(), ::testing::IsEmpty());
  // No (device, sequence) pair names two different lines, in any log of the
  // library, the merged books' logs joined with the kept ones' included.
  std::map<std::pair<std::string, std::uint64_t>, std::string> lines;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().extension() != ".jsonl") continue;
    for (const std::string& line : lines_of(core::testing::read_file(entry.path().string()))) {
      auto json = format::parse_json(line);
      if (!json || !json->find("device") || !json->find("sequence")) continue;
      auto [at, fresh] = lines.try_emplace({json->find("device")->as_string(), json->find("sequence")->as_u64()}, line);
      EXPECT_TRUE(fresh || at->second == line) << line << "\n" << at->second;
    }
  }
}

// Two title edits of one book at once: the later one wins in the library and
// in the EPUB, which is rewritten from the earlier one's result.
TEST_F(ConcurrentWriters, TwoEditsOfOneBookAtOnceBothReachTheFile) {
  std::vector<std::string> ids = import_books({"Shared"});
  for (int round = 0; round < 3; ++round) {
    const std::string a = "Title A" + std::to_string(round), b = "Title B" + std::to_string(round);
    std::vector<Outcome> edited =
        run_quelps_at_once({command({"edit", ids[0], "--title", a}), command({"edit", ids[0], "--title", b})});
    for (const Outcome& outcome : edited) EXPECT_EQ(outcome.status, 0) << outcome.err;
    format::JsonValue shown = json_of({"show", ids[0]});
    const std::string title = shown.find("title")->as_string();
    EXPECT_TRUE(title == a || title == b) << title;
    // The edition's file holds the library's title, and it is the only EPUB.
    std::vector<std::string> epubs;
    for (const auto& entry : fs::recursive_directory_iterator(root))
      if (entry.path().extension() == ".epub") epubs.push_back(entry.path().string());
    ASSERT_EQ(epubs.size(), 1u) << ::testing::PrintToString(epubs);
    EXPECT_THAT(shell_output("unzip -p '" + epubs[0] + "' OEBPS/content.opf"), HasSubstr(">" + title + "<"));
    EXPECT_EQ(check_report(), "") << round;
  }
  EXPECT_THAT(temporary_files(), ::testing::IsEmpty());
}

// Two imports of one new file at once make one book.
TEST_F(ConcurrentWriters, TwoImportsOfOneFileAtOnceMakeOneBook) {
  for (int round = 0; round < 3; ++round) {
    const std::string file = epub_file("Twice " + std::to_string(round));
    std::vector<Outcome> imported =
        run_quelps_at_once({command({"import", "--new", file}), command({"import", "--new", file})});
    for (const Outcome& outcome : imported) EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(json_of({"books"}).as_array().size(), static_cast<std::size_t>(round + 1));
  }
  EXPECT_EQ(check_report(), "");
}

// The lines of this device's log in the book folder.
std::vector<std::string> log_lines(const std::string& book_folder) {
  std::vector<std::string> lines;
  for (const auto& entry : fs::directory_iterator(book_folder + "/.quelp"))
    if (entry.path().extension() == ".jsonl")
      for (std::string& line : lines_of(core::testing::read_file(entry.path().string()))) lines.push_back(line);
  return lines;
}

std::string type_of(const std::string& line) {
  auto json = format::parse_json(line);
  const format::JsonValue* type = json ? json->find("type") : nullptr;
  return type != nullptr && type->is_string() ? type->as_string() : std::string();
}

// The files of a book folder outside its .quelp folder, with their bytes.
std::map<std::string, std::string> book_files(const std::string& book_folder) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(book_folder); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".quelp") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files[it->path().string()] = core::testing::read_file(it->path().string());
  }
  return files;
}

// A change to an edition's file cut short: the command recorded what it
// would do, then stopped before its new file was in place (a stale
// temporary copy beside the old file) or right after (the new file, but
// nothing recorded of it). Running the command again finishes it.
TEST_F(ConcurrentWriters, AFileChangeCutShortIsFinishedWhenTheCommandRunsAgain) {
  struct Case {
    std::string name;
    std::string fixture;
    std::vector<std::string> args;  // after the book's ID
    std::string recorded;           // the event the command records first
    bool file_in_place;             // stopped after the new file was renamed into place
    std::string expected;           // what the package document then holds
  };
  const std::string media = std::string(QUELP_FIXTURES) + "/media/";
  const std::vector<Case> cases{
      {"edit, before the rename", "salt-epub2.epub", {"edit", "", "--publisher", "Harbour House"}, "metadata.updated",
       false, "<dc:publisher>Harbour House</dc:publisher>"},
      {"edit, after the rename", "salt-epub2.epub", {"edit", "", "--publisher", "Harbour House"}, "metadata.updated",
       true, "<dc:publisher>Harbour House</dc:publisher>"},
      {"transform, before the rename", "salt-epub2.epub", {"transform", "", "Ebook", "epub3"}, "transform.requested",
       false, "version=\"3.0\""},
      // The file holds the work already: nothing is written, and the file as
      // it is becomes the recorded one.
      {"transform, after the rename", "salt-epub2.epub", {"transform", "", "Ebook", "epub3"}, "transform.requested",
       true, "version=\"3.0\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::testing::TempDir fresh;
    const std::string library = fresh / "lib";
    QuelpRun init;
    init.args = {"init", library};
    init.env = home.env();
    ASSERT_EQ(run_quelp(init).status, 0);
    const std::string source = fresh / c.fixture;
    fs::copy_file(media + c.fixture, source);
    auto in_library = [&](std::vector<std::string> args) {
      QuelpRun run;
      run.args = {"--library", library};
      run.args.insert(run.args.end(), args.begin(), args.end());
      run.env = home.env();
      return run_quelp(run);
    };
    ASSERT_EQ(in_library({"import", source}).status, 0);
    Outcome listed = in_library({"--json", "books"});
    const format::JsonValue books = format::parse_json(listed.out).value();
    const std::string id = books.as_array().at(0).find("id")->as_string();
    const std::string folder = library + "/" + books.as_array().at(0).find("path")->as_string();
    std::vector<std::string> args = c.args;
    args[1] = id;

    const std::map<std::string, std::string> before = book_files(folder);
    const std::size_t lines_before = log_lines(folder).size();
    ASSERT_EQ(in_library(args).status, 0);
    const std::map<std::string, std::string> after = book_files(folder);

    // Cut the log after the first event the command recorded, and put the
    // files back as the cut-short command left them.
    std::vector<std::string> lines = log_lines(folder);
    std::size_t keep = lines_before;
    while (keep < lines.size() && type_of(lines[keep]) != c.recorded) ++keep;
    ASSERT_LT(keep, lines.size());
    lines.resize(keep + 1);
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    for (const auto& entry : fs::directory_iterator(folder + "/.quelp"))
      if (entry.path().extension() == ".jsonl") core::testing::write_file(entry.path().string(), text);
    for (const auto& [path, bytes] : after) fs::remove(path);
    for (const auto& [path, bytes] : before) {
      const bool edition_file = path.ends_with(".epub");
      if (edition_file && c.file_in_place) {
        core::testing::write_file(path, after.at(path));
        continue;
      }
      core::testing::write_file(path, bytes);
      if (edition_file) {
        const fs::path p(path);
        core::testing::write_file((p.parent_path() / ("." + p.filename().string() + ".quelp-tmp")).string(),
                                  after.at(path));
      }
    }

    Outcome again = in_library(args);
    EXPECT_EQ(again.status, 0) << again.err;
    std::string epub;
    for (const auto& [path, bytes] : book_files(folder))
      if (path.ends_with(".epub")) epub = path;
    ASSERT_FALSE(epub.empty());
    EXPECT_THAT(shell_output("unzip -p '" + epub + "' '*.opf'"), HasSubstr(c.expected));
    // The newest hash recorded is the file's.
    std::string newest;
    for (const std::string& line : log_lines(folder))
      if (type_of(line) == "metadata.applied") newest = format::parse_json(line)->find("data")->find("hash")->as_string();
    EXPECT_EQ(newest, core::sha256_hex(core::testing::read_file(epub)));
    for (const auto& entry : fs::recursive_directory_iterator(library))
      EXPECT_FALSE(entry.path().filename().string().ends_with(".quelp-tmp")) << entry.path();
    Outcome checked = in_library({"check"});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  }
}

// A merge cut short after it recorded the moves of the merged book's
// editions, before it moved their folders: the next open moves them and
// takes the merged book's Book.md away, and the merge run again says the
// books are merged.
TEST_F(ConcurrentWriters, AMergeCutShortIsFinished) {
  std::vector<std::string> ids = import_books({"Merged", "Kept"});
  ASSERT_EQ(quelp({"rate", "Merged", "4"}).status, 0);  // so that it has a Book.md
  ASSERT_EQ(quelp({"collections", "add", "Shelf", "Merged"}).status, 0);
  const std::string merged_folder = root + "/Ann Author/Merged", kept_folder = root + "/Ann Author/Kept";
  const std::string saved = dir / "saved";
  fs::copy(merged_folder, saved, fs::copy_options::recursive);
  const std::vector<std::string> kept_lines = log_lines(kept_folder);
  ASSERT_EQ(quelp({"merge", ids[0], ids[1]}).status, 0);
  // The merge takes no collection away to give it back: nobody removed it.
  for (const std::string& line : log_lines(kept_folder)) EXPECT_NE(type_of(line), "collection.removed") << line;

  // Back to where the merge was cut short: the merged book's folder as it
  // was, its log with what the merge recorded there (its Book.md going and
  // its edition's move), the kept book's log as
  // it was before, no moved folder, and no caches written since.
  std::vector<std::string> moves;
  for (const auto& entry : fs::directory_iterator(kept_folder + "/.quelp"))
    for (const std::string& line : lines_of(core::testing::read_file(entry.path().string())))
      if (type_of(line) == "file.deleted" || type_of(line) == "edition.moved" || type_of(line) == "edition.updated")
        moves.push_back(line);
  ASSERT_EQ(moves.size(), 3u);
  fs::remove_all(kept_folder + "/.quelp");
  fs::remove_all(kept_folder + "/Ebook (2)");
  std::string text;
  for (const std::string& line : kept_lines) text += line + "\n";
  const std::string log_name = fs::directory_iterator(saved + "/.quelp")->path().filename().string();
  core::testing::write_file(kept_folder + "/.quelp/" + log_name, text);
  fs::copy(saved, merged_folder, fs::copy_options::recursive);
  std::string merged_log = core::testing::read_file(merged_folder + "/.quelp/" + log_name);
  for (const std::string& line : moves) merged_log += line + "\n";
  core::testing::write_file(merged_folder + "/.quelp/" + log_name, merged_log);
  fs::remove_all(home / "cache");
  fs::remove(root + "/.quelp/cache/library.json");

  Outcome again = quelp({"merge", ids[0], ids[1]});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "\u201c" + ids[0] + "\u201d is merged into \u201cKept\u201d already.\n");
  EXPECT_FALSE(fs::exists(merged_folder));
  EXPECT_TRUE(fs::exists(kept_folder + "/Ebook (2)/Merged - Ann Author.epub"));
  EXPECT_EQ(check_report(), "");
  const format::JsonValue shown = json_of({"show", ids[1]});
  EXPECT_EQ(shown.find("editions")->as_array().size(), 2u);
  // What the merged book carried over stays: its Book.md going with the
  // merge is no deletion by the person.
  EXPECT_EQ(format::to_json(*shown.find("collections")), "[\"Shelf\"]");
  EXPECT_EQ(format::to_json(*shown.find("rating")), "4");
  for (const std::string& line : log_lines(kept_folder)) EXPECT_NE(type_of(line), "collection.removed") << line;
}

// A deletion cut short after the book's folder went to the Trash, before
// it was recorded: run again, it records the deletion.
TEST_F(ConcurrentWriters, ADeletionCutShortIsFinished) {
  std::vector<std::string> ids = import_books({"Gone", "Stays"});
  fs::rename(root + "/Ann Author/Gone", dir / "trashed");
  Outcome again = quelp({"delete", "--force", ids[0]});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(titles(), std::set<std::string>{"Stays"});
  EXPECT_EQ(check_report(), "");
}

// An import cut short right after it recorded the new book, its copy still
// under its staging name: the import run again takes the abandoned book out
// first, and the book it makes has the folder the first would have had.
TEST_F(ConcurrentWriters, AnImportCutShortIsTakenOutAndMadeAgain) {
  const std::string file = epub_file("Fresh");
  ASSERT_EQ(quelp({"import", "--new", file}).status, 0);
  const std::string folder = root + "/Ann Author/Fresh";
  std::vector<std::string> lines = log_lines(folder);
  ASSERT_GE(lines.size(), 2u);
  ASSERT_EQ(type_of(lines[1]), "book.imported");
  const std::string log = fs::directory_iterator(folder + "/.quelp")->path().string();
  const std::string device = fs::path(log).stem().string();
  core::testing::write_file(log, lines[0] + "\n" + lines[1] + "\n");
  fs::rename(folder + "/Ebook/Fresh - Ann Author.epub",
             folder + "/Ebook/.Fresh - Ann Author.epub." + device + ".quelp-import");
  fs::remove_all(home / "cache");

  expect_imported_again(file, "Ann Author/Fresh");
}

// An import cut short after it made this device's log in the new book's
// folder, before it wrote the log's first line: the import run again takes
// the folder back and makes the book in it, not in a second folder.
TEST_F(ConcurrentWriters, AnImportCutShortBeforeItsFirstLineMakesTheBookInItsFolder) {
  const std::string file = epub_file("Fresh");
  ASSERT_EQ(quelp({"import", "--new", file}).status, 0);
  const std::string folder = root + "/Ann Author/Fresh";
  const std::string log_name = fs::directory_iterator(folder + "/.quelp")->path().filename().string();
  fs::remove_all(folder);
  fs::create_directories(folder + "/.quelp");
  core::testing::write_file(folder + "/.quelp/" + log_name, "");
  fs::remove_all(home / "cache");

  expect_imported_again(file, "Ann Author/Fresh");
}

}  // namespace
}  // namespace quelp::testing
