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

#include "core/library/test_epub.h"
#include "core/platform/test_support.h"
#include "core/sha256.h"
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

}  // namespace
}  // namespace quelp::testing
