// Two devices that share one library through a file-syncing service, each
// changing the same edition before they sync: once the files are exchanged
// and both open the library, the later change holds on both, in the library
// and in the edition's file, and the earlier one is not written over it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <utility>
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

// One device: its own HOME (so its own device ID) and its copy of the library.
struct Device {
  Home home;
  std::string root;

  Outcome quelp(std::vector<std::string> args) const {
    QuelpRun run;
    run.args = {"--library", root};
    run.args.insert(run.args.end(), args.begin(), args.end());
    run.env = home.env();
    return run_quelp(run);
  }

  // Runs a command that must succeed.
  void ok(std::vector<std::string> args) const {
    Outcome out = quelp(args);
    EXPECT_EQ(out.status, 0) << ::testing::PrintToString(args) << ": " << out.err;
  }

  format::JsonValue json_of(std::vector<std::string> args) const {
    args.insert(args.begin(), "--json");
    Outcome out = quelp(std::move(args));
    EXPECT_EQ(out.status, 0) << out.err;
    return format::parse_json(out.out).value_or(format::JsonValue());
  }
};

// Every file under a folder, by its path relative to it, with its bytes.
std::map<std::string, std::string> files_under(const std::string &root) {
  std::map<std::string, std::string> files;
  for (const auto &entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file())
      files[fs::relative(entry.path(), root).string()] = core::testing::read_file(entry.path().string());
  return files;
}

class TwoDevicesEdition : public ::testing::Test {
 protected:
  core::testing::TempDir dir;
  Device a{{}, dir / "a"};
  Device b{{}, dir / "b"};
  std::string book;
  // The service's version of each file as it last agreed on it with both.
  std::map<std::string, std::string> agreed;

  // A makes the library with one book; B gets a copy of it, file times and all.
  void SetUp() override {
    ASSERT_EQ(run_quelp({.args = {"init", a.root}, .env = a.home.env()}).status, 0);
    const std::string epub = dir / "Shared.epub";
    core::testing::write_file(epub, core::testing::small_epub("Shared", "Ann Author"));
    Outcome imported = a.quelp({"import", epub});
    ASSERT_EQ(imported.status, 0) << imported.err;
    const format::JsonValue shown = a.json_of({"show", "Shared"});
    const format::JsonValue *id = shown.find("id");
    ASSERT_TRUE(id && id->is_string());
    book = id->as_string();
    fs::copy(a.root, b.root, fs::copy_options::recursive);
    for (const auto &[path, bytes] : files_under(a.root))
      fs::last_write_time(b.root + "/" + path, fs::last_write_time(a.root + "/" + path));
    agreed = files_under(a.root);
  }

  // One whole exchange, as a syncing service makes it: a file changed on
  // one side since the last exchange goes to the other with its time; one
  // deleted on one side and unchanged on the other is deleted there, its
  // folder with it when it was the last file; one changed on both keeps
  // `winner`'s version (a change beats a deletion).
  void sync(const Device &winner) {
    const std::map<std::string, std::string> in_a = files_under(a.root), in_b = files_under(b.root);
    std::set<std::string> paths;
    for (const std::map<std::string, std::string> *files : {&in_a, &in_b, &std::as_const(agreed)})
      for (const auto &[path, bytes] : *files) paths.insert(path);
    auto version = [](const std::map<std::string, std::string> &files, const std::string &path) {
      auto found = files.find(path);
      return found == files.end() ? std::nullopt : std::optional(found->second);
    };
    for (const std::string &path : paths) {
      const std::optional<std::string> va = version(in_a, path), vb = version(in_b, path), last = version(agreed, path);
      if (va == vb) {
        if (va) agreed[path] = *va; else agreed.erase(path);
        continue;
      }
      const bool a_changed = va != last, b_changed = vb != last;
      bool from_a = !b_changed || (a_changed && &winner == &a);
      if (a_changed && b_changed && !(from_a ? va : vb)) from_a = !from_a;
      const Device &from = from_a ? a : b, &to = from_a ? b : a;
      const std::optional<std::string> &kept = from_a ? va : vb;
      const std::string target = to.root + "/" + path;
      if (kept) {
        fs::create_directories(fs::path(target).parent_path());
        core::testing::write_file(target, *kept);
        fs::last_write_time(target, fs::last_write_time(from.root + "/" + path));
        agreed[path] = *kept;
      } else {
        fs::remove(target);
        for (fs::path folder = fs::path(target).parent_path(); folder != to.root && fs::is_empty(folder);
             folder = folder.parent_path())
          fs::remove(folder);
        agreed.erase(path);
      }
    }
  }

  // Both devices open the library and sync again, until a round changes no file.
  void settle() {
    for (int round = 0; round < 4; ++round) {
      const auto before_a = files_under(a.root), before_b = files_under(b.root);
      for (const Device *device : {&a, &b}) EXPECT_EQ(device->quelp({"books"}).status, 0);
      sync(b);
      if (files_under(a.root) == before_a && files_under(b.root) == before_b) return;
    }
    ADD_FAILURE() << "the devices did not settle";
  }

  // The package document of every EPUB in a device's library, by path.
  static std::map<std::string, std::string> package_documents(const Device &device) {
    std::map<std::string, std::string> found;
    for (const auto &[path, bytes] : files_under(device.root))
      if (path.ends_with(".epub"))
        found[path] = shell_output("unzip -p '" + device.root + "/" + path + "' OEBPS/content.opf");
    return found;
  }

  // The log lines of one type in a device's library, each once.
  static std::set<std::string> lines_of_type(const Device &device, const std::string &type) {
    std::set<std::string> found;
    for (const auto &[path, bytes] : files_under(device.root))
      if (path.ends_with(".jsonl"))
        for (const std::string &line : lines_of(bytes))
          if (line.find("\"type\":\"" + type + "\"") != std::string::npos) found.insert(line);
    return found;
  }
};

// A publisher change keeps the book where it is, so both rewrites of the EPUB
// meet under one name and the service keeps one of them: the later edit is
// the edition's on both devices, whichever version was kept, and the next
// rewrite of the file (for another change) writes it, never the earlier.
class TwoPublisherEdits : public TwoDevicesEdition, public ::testing::WithParamInterface<bool> {};

TEST_P(TwoPublisherEdits, TheLaterHoldsWhicheverRewriteTheServiceKept) {
  const bool later_kept = GetParam();
  a.ok({"edit", book, "--publisher", "Early House"});
  b.ok({"edit", book, "--publisher", "Late House"});
  sync(later_kept ? b : a);
  settle();
  for (const Device *device : {&a, &b}) {
    const format::JsonValue shown = device->json_of({"show", book});
    ASSERT_TRUE(shown.find("publishers") && shown.find("publishers")->is_array());
    EXPECT_EQ(format::to_canonical_json(*shown.find("publishers")), "[\"Late House\"]");
  }

  a.ok({"edit", book, "--subtitle", "Part One"});
  sync(a);
  settle();
  for (const Device *device : {&a, &b}) {
    const std::map<std::string, std::string> epubs = package_documents(*device);
    ASSERT_EQ(epubs.size(), 1u);
    EXPECT_THAT(epubs.begin()->second, HasSubstr(">Late House<"));
    EXPECT_THAT(epubs.begin()->second, HasSubstr("Part One"));
    EXPECT_THAT(epubs.begin()->second, Not(HasSubstr("Early House")));
    EXPECT_EQ(device->quelp({"check"}).out, "");
  }
  // Each edit written once on its own device, then the subtitle with what
  // the kept file lacked.
  EXPECT_EQ(lines_of_type(a, "metadata.applied").size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Kept, TwoPublisherEdits, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "TheLaterRewrite" : "TheEarlierRewrite"; });

// A title change renames the book's folder, so each device's rewrite lands
// in a folder of its own: the later title is the edition's on both devices,
// its rewrite keeps it, and the earlier title is written into no file.
TEST_F(TwoDevicesEdition, TheLaterOfTwoTitleEditsIsTheEditionsTitle) {
  a.ok({"edit", book, "--title", "Title A"});
  b.ok({"edit", book, "--title", "Title B"});
  sync(b);
  settle();

  for (const Device *device : {&a, &b}) {
    const format::JsonValue shown = device->json_of({"show", book});
    ASSERT_TRUE(shown.find("title") && shown.find("title")->is_string());
    EXPECT_EQ(shown.find("title")->as_string(), "Title B");
    const std::map<std::string, std::string> epubs = package_documents(*device);
    ASSERT_TRUE(epubs.contains("Ann Author/Title B/Ebook/Title B - Ann Author.epub"))
        << ::testing::PrintToString(epubs);
    EXPECT_THAT(epubs.at("Ann Author/Title B/Ebook/Title B - Ann Author.epub"), HasSubstr(">Title B<"));
    // One folder, the later title's, with the edition's file found there;
    // the earlier rewrite, kept beside it as a conflict copy, is settled as
    // any conflict copy of a file that holds what was recorded last.
    ASSERT_TRUE(shown.find("path") && shown.find("path")->is_string());
    EXPECT_EQ(shown.find("path")->as_string(), "Ann Author/Title B");
    const format::JsonValue &edition = shown.find("editions")->as_array().at(0);
    EXPECT_TRUE(edition.find("file") && edition.find("file")->is_string()) << format::to_json(shown);
    EXPECT_EQ(epubs.size(), 1u) << ::testing::PrintToString(epubs);
    EXPECT_FALSE(fs::exists(device->root + "/Ann Author/Title A"));
    EXPECT_EQ(device->quelp({"check"}).out, "");
  }
  // No device rewrote the edition's file after the exchange.
  std::set<std::string> after = lines_of_type(a, "metadata.applied");
  EXPECT_EQ(after.size(), 2u) << ::testing::PrintToString(after);
  EXPECT_EQ(after, lines_of_type(b, "metadata.applied"));
}

// A title change on one device and a later publisher change on the other:
// the later rewrite is the edition's current file but lies under the name
// it had before the other device's rename. Both changes hold in the
// library, the one file the edition keeps is found, and its next rewrite
// writes both.
TEST_F(TwoDevicesEdition, ATitleEditBesideALaterPublisherEditBothHold) {
  b.ok({"edit", book, "--title", "Title B"});
  a.ok({"edit", book, "--publisher", "Late House"});
  sync(b);
  settle();

  for (const Device *device : {&a, &b}) {
    const format::JsonValue shown = device->json_of({"show", book});
    ASSERT_TRUE(shown.find("title") && shown.find("title")->is_string());
    EXPECT_EQ(shown.find("title")->as_string(), "Title B");
    ASSERT_TRUE(shown.find("publishers"));
    EXPECT_EQ(format::to_canonical_json(*shown.find("publishers")), "[\"Late House\"]");
    const format::JsonValue &edition = shown.find("editions")->as_array().at(0);
    EXPECT_TRUE(edition.find("file") && edition.find("file")->is_string()) << format::to_json(shown);
  }
  // The next rewrite of the file writes what it lacked of the two.
  a.ok({"edit", book, "--subtitle", "Part One"});
  sync(a);
  settle();
  for (const Device *device : {&a, &b}) {
    const std::map<std::string, std::string> epubs = package_documents(*device);
    ASSERT_EQ(epubs.size(), 1u) << ::testing::PrintToString(epubs);
    EXPECT_THAT(epubs.begin()->first, HasSubstr("Title B - Ann Author.epub"));
    EXPECT_THAT(epubs.begin()->second, HasSubstr(">Title B<"));
    EXPECT_THAT(epubs.begin()->second, HasSubstr(">Late House<"));
    EXPECT_THAT(epubs.begin()->second, HasSubstr("Part One"));
    EXPECT_EQ(device->quelp({"check"}).out, "");
  }
}

}  // namespace
}  // namespace quelp::testing
