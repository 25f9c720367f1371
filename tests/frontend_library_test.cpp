// The built program on real folders: making libraries, finding the library a
// command works on, this machine's settings, and errors in each mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "cli/open_library.h"
#include "core/library/files/test_epub.h"
#include "frontend_support.h"

namespace quelp::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using core::testing::exists;
using core::testing::read_file;
using core::testing::write_file;


std::string real(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  std::string out = resolved ? resolved : path;
  std::free(resolved);
  return out;
}

// The names in a folder that do not begin with ".", sorted.
std::vector<std::string> visible_names(const std::string& path) {
  std::vector<std::string> names;
  DIR* folder = ::opendir(path.c_str());
  if (folder == nullptr) return names;
  while (struct dirent* entry = ::readdir(folder))
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  ::closedir(folder);
  std::sort(names.begin(), names.end());
  return names;
}

class FrontEnd : public ::testing::Test {
 protected:
  void SetUp() override { ::mkdir(work().c_str(), 0777); }
  std::string work() const { return home / "shelf"; }
  Outcome quelp(std::vector<std::string> args, std::string cwd = {},
                std::map<std::string, std::optional<std::string>> extra = {}) {
    QuelpRun run{std::move(args), cwd.empty() ? work() : cwd, home.env(), {}};
    for (auto& [name, value] : extra) run.env[name] = value;
    return run_quelp(run);
  }
  // A library made by `init` in shelf/{name}.
  std::string make_library(const std::string& name) {
    Outcome made = quelp({"init", name});
    EXPECT_EQ(made.status, 0) << made.err;
    return real(work() + "/" + name);
  }
  Home home;
};

TEST_F(FrontEnd, InitMakesALibraryAndRegistersThisMachine) {
  Outcome made = quelp({"init", "Books/Shelf"});
  const std::string library = real(work() + "/Books/Shelf");
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out, "Made a library in " + library + "\n");
  EXPECT_EQ(made.err, "Open it in the Quelp app to add books, or see them here with `quelp books`.\n");
  EXPECT_EQ(read_file(library + "/.quelp/quelp.json"), "{\n  \"version\": 1\n}\n");
  EXPECT_TRUE(exists(library + "/.agents/skills/quelp/SKILL.md"));
  EXPECT_TRUE(exists(library + "/.claude/skills/quelp/SKILL.md"));

  // This machine's identity, and its registration in the library's own log:
  // log.started, then device.registered.
  std::string device_file = read_file(home / "state/quelp/device.json");
  std::smatch id;
  ASSERT_TRUE(std::regex_search(device_file, id, std::regex("\"(cli-[a-z2-7]{8})\"")));
  std::string log = read_file(library + "/.quelp/" + id[1].str() + ".jsonl");
  EXPECT_THAT(log, MatchesRegex("\\{\"timestamp\":[0-9]+,\"offset\":-?[0-9]+,\"device\":\"cli-........\",\"sequence\":1,"
                                "\"type\":\"log.started\",\"data\":\\{\\}\\}\n"
                                "\\{\"timestamp\":[0-9]+,\"offset\":-?[0-9]+,\"device\":\"cli-........\",\"sequence\":2,"
                                "\"type\":\"device.registered\",\"data\":\\{\"name\":\"Command Line\","
                                "\"platform\":\"cli\"\\}\\}\n"));

  Outcome again = quelp({"init"}, library);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "error: " + library + " is already a library\nhint: See its books with `quelp books`.\n");

  Outcome json = quelp({"--json", "init", "Other"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, "{\n  \"library\": \"" + real(work() + "/Other") + "\",\n  \"books\": 0\n}\n");
  EXPECT_EQ(json.err, "");
}

TEST_F(FrontEnd, InitRefusesAFolderInsideALibrary) {
  const std::string library = make_library("Lib");
  Outcome deep = quelp({"init", "Lib/a/b"});
  EXPECT_EQ(deep.status, 1);
  EXPECT_EQ(deep.err, "error: " + work() + "/Lib/a/b is inside the library in " + library +
                          "\nhint: A library can't hold another. Pick a folder outside it.\n");
  EXPECT_FALSE(exists(library + "/a"));

  // Reached through a link, the folder is inside the library all the same.
  ASSERT_EQ(::symlink(library.c_str(), (work() + "/link").c_str()), 0);
  Outcome linked = quelp({"init", "link/new"});
  EXPECT_EQ(linked.status, 1);
  EXPECT_THAT(linked.err, HasSubstr("link/new is inside the library in " + library + "\n"));

  // "Lib/.." names a folder beside the library, not one in it.
  Outcome beside = quelp({"init", "Lib/../Beside"});
  EXPECT_EQ(beside.status, 0) << beside.err;
  EXPECT_EQ(beside.out, "Made a library in " + real(work() + "/Beside") + "\n");
  // Only the folders the path really names are made: none inside the library.
  Outcome around = quelp({"init", "Lib/stray/../../Around"});
  EXPECT_EQ(around.status, 0) << around.err;
  EXPECT_EQ(around.out, "Made a library in " + real(work() + "/Around") + "\n");
  EXPECT_FALSE(exists(library + "/stray"));
  // A path that comes back to the library names the library.
  Outcome back = quelp({"init", "Lib/stray/.."});
  EXPECT_EQ(back.status, 1);
  EXPECT_EQ(back.err, "error: " + work() + "/Lib/stray/.. is already a library\nhint: See its books with `quelp books`.\n");
  EXPECT_FALSE(exists(library + "/stray"));
}

TEST_F(FrontEnd, InitRefusesBooksWhoseLogsHaveNotSynced) {
  for (std::string_view book : {"A/One/Book.md", "B/Two/Book.md", "C/Three/Ebook/x.epub", "D/Four/Book.md"})
    write_file(work() + "/Synced/" + std::string(book), "");
  Outcome refused = quelp({"init", "Synced"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "error: " + real(work() + "/Synced") +
                             " holds books from a Quelp library, but not their hidden .quelp folders: A/One, B/Two, "
                             "C/Three\nhint: They may still be syncing. If not, check that your sync settings include "
                             "hidden folders.\n");
  EXPECT_FALSE(exists(work() + "/Synced/.quelp"));
}

TEST_F(FrontEnd, FindingTheLibrary) {
  const std::string library = make_library("Lib");
  write_file(library + "/Author/Title/.quelp/x.jsonl", "");
  const std::string outside = home / "elsewhere";
  ::mkdir(outside.c_str(), 0777);
  // An empty history of the library found, in JSON.
  auto found = [&](const Outcome& o) { return o.status == 0 && o.out == "[]\n" && o.err.empty(); };

  EXPECT_TRUE(found(quelp({"--json", "history"}, library)));
  EXPECT_TRUE(found(quelp({"--json", "history"}, library + "/Author/Title")));  // the nearest library above
  EXPECT_TRUE(found(quelp({"--json", "--library", "../shelf/Lib", "history"}, outside)));
  EXPECT_TRUE(found(quelp({"--json", "history", "-L", "~/shelf/Lib"}, outside)));
  EXPECT_TRUE(found(quelp({"--json", "history"}, outside, {{"QUELP_LIBRARY", library}})));

  Outcome none = quelp({"books", "--library", "nowhere"}, outside);
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "error: There's no library in nowhere\nhint: Make one with `quelp init nowhere`.\n");

  const std::string not_in_one =
      "error: This folder isn't in a library\nhint: Go to a library's folder, pass --library, set a default with "
      "`quelp config set library FOLDER`, or make a library here with `quelp init`.\n";
  Outcome lost = quelp({"books"}, outside, {{"QUELP_LIBRARY", ""}});  // empty counts as unset
  EXPECT_EQ(lost.status, 1);
  EXPECT_EQ(lost.err, not_in_one);
  EXPECT_EQ(lost.out, "");

  ASSERT_EQ(quelp({"config", "set", "library", "Lib"}).status, 0);
  EXPECT_TRUE(found(quelp({"--json", "history"}, outside)));  // the default library

  write_file(home / "config/quelp/config.json", "{\"library\": \"~/gone\"}");
  Outcome gone = quelp({"books"}, outside);
  EXPECT_EQ(gone.err, "error: The default library, " + home.path() +
                          "/gone, isn't there\nhint: It may be on a drive that's not connected, or still syncing. "
                          "Set another with `quelp config set library FOLDER`.\n");

  write_file(home / "config/quelp/config.json", "[]");
  Outcome broken = quelp({"books"}, outside);
  EXPECT_THAT(broken.err, HasSubstr("config.json isn't valid: "));

  // A folder name that isn't UTF-8 is shown with U+FFFD.
  EXPECT_THAT(quelp({"books", "--library", "bad\xffname"}, outside).err,
              ::testing::StartsWith("error: There's no library in bad\xef\xbf\xbdname\n"));
}

TEST_F(FrontEnd, OpeningALibraryChangesNothingInIt) {
  // A library made elsewhere, that has never seen this machine.
  const std::string library = work() + "/Shared";
  write_file(library + "/.quelp/quelp.json", "{\"version\": 1}\n");
  EXPECT_EQ(quelp({"--json", "history"}, library).out, "[]\n");
  EXPECT_EQ(quelp({"devices"}, library).status, 0);
  EXPECT_EQ(visible_names(library + "/.quelp"), std::vector<std::string>{"quelp.json"});

  // Without a cache folder (a file stands where it should be) commands still
  // run; a relative XDG_CACHE_HOME is passed over for the home's .cache.
  write_file(home / "cache/quelp", "");
  EXPECT_EQ(quelp({"--json", "history"}, library).out, "[]\n");
  EXPECT_EQ(quelp({"--json", "history"}, library, {{"XDG_CACHE_HOME", "cache"}}).out, "[]\n");
  EXPECT_TRUE(exists(home / ".cache/quelp"));
}

TEST_F(FrontEnd, OpeningARealLibraryBuildsItsIndexAndLaunchCache) {
  const std::string library = work() + "/Repairs";
  std::filesystem::copy(std::string(QUELP_FIXTURES) + "/refresh/repairs", library,
                        std::filesystem::copy_options::recursive);
  const std::string index = library + "/.quelp/cache/library.json";
  const std::string launch_cache = home / ("cache/quelp/" + cli::launch_cache_file_name(real(library)));
  Outcome opened = quelp({"history"}, library);
  EXPECT_EQ(opened.status, 0);
  EXPECT_EQ(opened.err, "");
  ASSERT_TRUE(exists(index));
  EXPECT_THAT(read_file(index), HasSubstr("\"Main/Book\""));  // its edition's file was read
  ASSERT_TRUE(exists(launch_cache));
  EXPECT_THAT(read_file(launch_cache), HasSubstr("\"root\":\"" + real(library) + "\""));
  // The refresh repaired what the fixture holds (a deleted book whose file is
  // back is restored in this machine's log), and registered no device.
  std::vector<std::string> names = visible_names(library + "/.quelp");
  ASSERT_EQ(names.size(), 4u);
  const std::string own_log = read_file(library + "/.quelp/" + names[1]);
  EXPECT_THAT(own_log, HasSubstr("\"type\":\"book.restored\""));
  EXPECT_THAT(own_log, ::testing::Not(HasSubstr("device.registered")));

  // Opened again from both caches: the same index.
  const std::string kept = read_file(index);
  EXPECT_EQ(quelp({"history"}, library).status, 0);
  EXPECT_EQ(read_file(index), kept);
}

// A command that only reads the library has the launch cache written beside
// it: the first opening leaves one behind, and once the library is settled
// (the first opening repairs the fixture, which the second takes in) an
// opening that finds the same text leaves the file as it was.
TEST_F(FrontEnd, ACommandThatOnlyReadsHasTheLaunchCacheWrittenBesideIt) {
  const std::string library = work() + "/Repairs";
  std::filesystem::copy(std::string(QUELP_FIXTURES) + "/refresh/repairs", library,
                        std::filesystem::copy_options::recursive);
  const std::string launch_cache = home / ("cache/quelp/" + cli::launch_cache_file_name(real(library)));
  auto identity = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(launch_cache.c_str(), &st), 0);
    return std::pair{st.st_ino, st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1'000'000'000LL};
  };
  Outcome first = quelp({"--plain", "books"}, library);
  EXPECT_EQ(first.status, 0) << first.err;
  ASSERT_TRUE(exists(launch_cache));
  EXPECT_THAT(read_file(launch_cache), HasSubstr("\"root\":\"" + real(library) + "\""));
  EXPECT_EQ(quelp({"--plain", "books"}, library).status, 0);
  const std::string written = read_file(launch_cache);
  const auto made = identity();

  for (const std::vector<std::string> &command :
       {std::vector<std::string>{"--plain", "books"}, std::vector<std::string>{"--json", "show", "Main"}}) {
    Outcome again = quelp(command, library);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(read_file(launch_cache), written) << command.back();
    EXPECT_EQ(identity(), made) << command.back();
  }
}

// A library made again at the path of one that was removed takes nothing
// from this machine's launch cache of the one before: neither the books it
// found gone from their folders, which would be reported missing and
// deleted from a library that never held them, nor anything else.
TEST_F(FrontEnd, ALibraryMadeAgainAtAPathTakesNothingOfTheOneBefore) {
  auto epub = [&](const std::string& title) {
    const std::string path = home / ("in/" + title + ".epub");
    write_file(path, core::testing::small_epub(title, "Ann Author"));
    return path;
  };
  std::string library = make_library("Shelf");
  Outcome imported = quelp({"import", "--new", epub("Kept"), epub("Lost")}, library);
  ASSERT_EQ(imported.status, 0) << imported.err;
  std::filesystem::remove_all(library + "/Ann Author/Lost");
  Outcome lost = quelp({"check"}, library);
  EXPECT_EQ(lost.status, 1);
  EXPECT_THAT(lost.out + lost.err, HasSubstr("Ann Author/Lost is no longer in the library folder."));

  std::filesystem::remove_all(library);
  library = make_library("Shelf");
  imported = quelp({"import", "--new", epub("Other")}, library);
  ASSERT_EQ(imported.status, 0) << imported.err;
  Outcome checked = quelp({"check"}, library);
  EXPECT_EQ(checked.status, 0);
  EXPECT_EQ(checked.out + checked.err, "");
  Outcome deleted = quelp({"delete", "--missing", "--force"}, library);
  EXPECT_EQ(deleted.status, 0);
  EXPECT_EQ(deleted.err, "Nothing is missing from the library folder.\n");
  for (const auto& entry : std::filesystem::directory_iterator(library + "/.quelp"))
    if (entry.path().extension() == ".jsonl")
      EXPECT_THAT(read_file(entry.path().string()), ::testing::Not(HasSubstr("book.deleted")));
  const std::string books = quelp({"--plain", "books"}, library).out;
  EXPECT_TRUE(books.starts_with("Other\t")) << books;
  EXPECT_EQ(std::count(books.begin(), books.end(), '\n'), 1) << books;
}

TEST_F(FrontEnd, RepairsRecordedWhileOpeningCarryThisMachinesOffset) {
  if (!exists("/usr/share/zoneinfo/Asia/Kolkata")) GTEST_SKIP() << "no zone data for Asia/Kolkata";
  const std::string library = work() + "/Repairs";
  std::filesystem::copy(std::string(QUELP_FIXTURES) + "/refresh/repairs", library,
                        std::filesystem::copy_options::recursive);
  quelp({"history"}, library, {{"TZ", "Asia/Kolkata"}});
  std::vector<std::string> names = visible_names(library + "/.quelp");
  ASSERT_EQ(names.size(), 4u);
  const std::string own_log = read_file(library + "/.quelp/" + names[1]);
  const std::size_t at = own_log.find("\"type\":\"book.restored\"");
  ASSERT_NE(at, std::string::npos);
  const std::size_t line = own_log.rfind('\n', at) + 1;  // npos + 1 is the first line
  EXPECT_THAT(own_log.substr(line, at - line), MatchesRegex("\\{\"timestamp\":[0-9]+,\"offset\":330,.*"));
}

TEST_F(FrontEnd, ErrorsInEachMode) {
  const std::string outside = home / "elsewhere";
  ::mkdir(outside.c_str(), 0777);
  Outcome json = quelp({"--json", "show", "Dune"}, outside);
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out, "");
  EXPECT_EQ(json.err,
            "{\"error\":\"This folder isn't in a library\",\"hint\":\"Go to a library's folder, pass --library, set a "
            "default with `quelp config set library FOLDER`, or make a library here with `quelp init`.\"}\n");
  Outcome plain = quelp({"--plain", "show", "Dune"}, outside);
  EXPECT_EQ(plain.status, 1);
  EXPECT_THAT(plain.err, ::testing::StartsWith("error: This folder isn't in a library\nhint: Go to"));

}

TEST_F(FrontEnd, ConfigSetAndUnsetInEachMode) {
  const std::string library = make_library("Lib");
  const std::string file = home / "config/quelp/config.json";

  Outcome empty = quelp({"config"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "");
  Outcome empty_json = quelp({"--json", "config"});
  EXPECT_EQ(empty_json.out, "{\n  \"file\": \"" + file + "\",\n  \"settings\": {}\n}\n");

  write_file(file, "{\"theme\": \"dark\"}");
  Outcome set = quelp({"config", "set", "library", "~/shelf/Lib"});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "library\t" + library + "\n");
  EXPECT_EQ(set.err, "Set library to " + library + ".\n");
  EXPECT_EQ(read_file(file), "{\n  \"library\": \"" + library + "\",\n  \"theme\": \"dark\"\n}\n");

  Outcome list = quelp({"--plain", "config"});
  EXPECT_EQ(list.out, "library\t" + library + "\ntheme\tdark\n");
  Outcome set_json = quelp({"--json", "config", "set", "library", "."}, library + "/");
  EXPECT_EQ(set_json.out, "{\n  \"library\": \"" + library + "\"\n}\n");
  EXPECT_EQ(set_json.err, "");

  Outcome unset = quelp({"config", "unset", "library"});
  EXPECT_EQ(unset.out, "library\t\n");
  EXPECT_EQ(unset.err, "Unset library.\n");
  EXPECT_EQ(read_file(file), "{\n  \"theme\": \"dark\"\n}\n");
  Outcome unset_json = quelp({"--json", "config", "unset", "library"});
  EXPECT_EQ(unset_json.status, 0);
  EXPECT_EQ(unset_json.out, "{\n  \"library\": null\n}\n");
  EXPECT_EQ(quelp({"config", "unset", "library"}).err, "library isn't set.\n");

  Outcome refused = quelp({"config", "set", "library", "nowhere"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "error: There's no library in " + real(work()) +
                             "/nowhere\nhint: Make one with `quelp init nowhere`, or check the folder.\n");

  write_file(file, "\"Lib\"");
  Outcome invalid = quelp({"config", "set", "library", "Lib"});
  EXPECT_EQ(invalid.status, 1);
  EXPECT_THAT(invalid.err, HasSubstr("hint: Fix it in a text editor, or set it again with `quelp config set`.\n"));
  EXPECT_EQ(read_file(file), "\"Lib\"");
}

}  // namespace
}  // namespace quelp::testing
