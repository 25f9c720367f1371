#include "core/library/disk/fs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/library/disk/atomic_files.h"
#include "core/library/disk/lock.h"
#include "core/platform/test_support.h"
#include "format/json.h"

namespace quelp::core {
namespace {

using testing::exists;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

std::string error_text(const FsResult &result) {
  return result ? std::string("success") : format::display_format_error(result.error());
}

TEST(AtomicWrite, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  TempDir dir;
  PlainLibraryFs plain;
  write_file(dir / "Book.md", "old contents that are longer");
  ASSERT_TRUE(plain.write_atomic(dir / "Book.md", "new"));
  EXPECT_EQ(read_file(dir / "Book.md"), "new");
  EXPECT_FALSE(exists(dir / ".Book.md.quelp-tmp"));
}

TEST(AtomicWrite, AStaleTemporaryLinkIsReplacedNotWrittenThrough) {
  TempDir dir;
  PlainLibraryFs plain;
  write_file(dir / "outside.txt", "keep me");
  fs::create_symlink(dir / "outside.txt", dir / ".Book.md.quelp-tmp");
  ASSERT_TRUE(plain.write_atomic(dir / "Book.md", "fresh"));
  EXPECT_EQ(read_file(dir / "outside.txt"), "keep me");
  EXPECT_EQ(read_file(dir / "Book.md"), "fresh");
  EXPECT_FALSE(exists(dir / ".Book.md.quelp-tmp"));
}

TEST(AtomicWrite, FailuresLeaveNothingBehind) {
  TempDir dir;
  PlainLibraryFs plain;
  EXPECT_FALSE(plain.write_atomic(dir / "missing/Book.md", "x"));
  EXPECT_FALSE(exists(dir / "missing"));
  // The rename fails when the target is a folder; the folder stays as it was.
  fs::create_directory(dir / "Ebook");
  write_file(dir / "Ebook/a.epub", "epub");
  EXPECT_FALSE(plain.write_atomic(dir / "Ebook", "x"));
  EXPECT_FALSE(exists(dir / ".Ebook.quelp-tmp"));
  EXPECT_EQ(read_file(dir / "Ebook/a.epub"), "epub");
}

// A file written from pieces holds them in order, or, when its filler says
// so at the end, is left as it was; either way no temporary is left. The
// operations that gather the pieces behave alike.
TEST(AtomicWrite, FromPiecesPutInPlaceOrLeftAlone) {
  struct Gathering : PlainLibraryFs {
    IoResult write_atomic_in_pieces(const std::string &path, const PieceFiller &fill) override {
      return LibraryFs::write_atomic_in_pieces(path, fill);
    }
  };
  TempDir dir;
  PlainLibraryFs plain;
  Gathering gathering;
  const std::string long_piece(70000, 'x');
  for (LibraryFs *fs : std::vector<LibraryFs *>{&plain, &gathering}) {
    for (bool keep : {true, false}) {
      write_file(dir / "cache.json", "old");
      auto fill = [&](const std::function<bool(std::string_view)> &put) {
        for (std::string_view piece : std::vector<std::string_view>{"{\"a\":", "", long_piece, "}"})
          if (!put(piece)) return false;
        return keep;
      };
      ASSERT_TRUE(fs->write_atomic_in_pieces(dir / "cache.json", fill));
      EXPECT_EQ(read_file(dir / "cache.json"), keep ? "{\"a\":" + std::string(70000, 'x') + "}" : "old");
      EXPECT_FALSE(exists(dir / ".cache.json.quelp-tmp"));
    }
  }
  // A folder where the file would be: nothing is left behind.
  fs::create_directory(dir / "folder");
  EXPECT_FALSE(plain.write_atomic_in_pieces(dir / "folder", [](const auto &put) { return put("x"); }));
  EXPECT_FALSE(exists(dir / ".folder.quelp-tmp"));
}

TEST(AtomicWrite, TemporaryNames) {
  EXPECT_EQ(atomic_temp_path("/lib/A/Book.md"), "/lib/A/.Book.md.quelp-tmp");
  EXPECT_EQ(atomic_temp_path("Book.md"), ".Book.md.quelp-tmp");
  EXPECT_EQ(atomic_temp_path("/lib/caf\xe9.md"), "/lib/.caf\xef\xbf\xbd.md.quelp-tmp");
  EXPECT_EQ(atomic_temp_path("/lib/A/.."), "/lib/A/..quelp-tmp");
}

// Names in a folder, sorted.
std::vector<std::string> names_in(const std::string &folder) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicFiles, EachFileIsWrittenOrFailsAtItsOwnItemAsAlone) {
  TempDir dir;
  const std::string root = dir / "lib";
  const std::string folder = root + "/covers";
  fs::create_directories(folder);
  LibraryRoot library{root};
  write_file(folder + "/old.jpg", "old contents that are longer");
  write_file(dir / "outside.txt", "keep me");
  fs::create_symlink(dir / "outside.txt", folder + "/.stale.jpg.quelp-tmp");
  // A temporary that can't be made: a folder with a file in it holds its name.
  fs::create_directories(folder + "/.blocked.jpg.quelp-tmp");
  write_file(folder + "/.blocked.jpg.quelp-tmp/x", "x");
  // A rename that fails: the target is a folder with a file in it.
  fs::create_directories(folder + "/taken.jpg");
  write_file(folder + "/taken.jpg/x", "x");

  const std::vector<LibraryFileBytes> files = {
      {folder + "/new.jpg", "new"},
      {folder + "/blocked.jpg", "never"},
      {folder + "/old.jpg", "replaced"},
      {folder + "/taken.jpg", "never"},
      {root + "/missing/a.jpg", "never"},
      {dir / "elsewhere.jpg", "never"},
      {folder + "/stale.jpg", "fresh"},
      {folder + "/twice.jpg", "first"},
      {folder + "/twice.jpg", "second"},
      // Two names whose temporaries are named alike.
      {folder + "/caf\xe9.jpg", "e9"},
      {folder + "/caf\xe8.jpg", "e8"},
  };
  // Each failure is the one the single write gives for its file.
  std::vector<std::string> alone;
  for (const LibraryFileBytes &file : files) {
    const bool fails = std::string_view(file.bytes) == "never";
    alone.push_back(fails ? error_text(write_library_file_from_vec(library, file.path, file.bytes)) : "success");
  }
  const std::vector<FsResult> results = write_library_files_atomically(library, files);
  ASSERT_EQ(results.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(error_text(results[i]), alone[i]) << files[i].path;
  EXPECT_NE(alone[1], "success");
  EXPECT_NE(alone[3], "success");
  EXPECT_NE(alone[4], "success");
  EXPECT_EQ(alone[5], "I/O error at " + (dir / "elsewhere.jpg") + ": it leads outside the library folder");

  EXPECT_EQ(read_file(folder + "/new.jpg"), "new");
  EXPECT_EQ(read_file(folder + "/old.jpg"), "replaced");
  EXPECT_EQ(read_file(folder + "/stale.jpg"), "fresh");
  EXPECT_EQ(read_file(folder + "/twice.jpg"), "second");
  EXPECT_EQ(read_file(folder + "/caf\xe9.jpg"), "e9");
  EXPECT_EQ(read_file(folder + "/caf\xe8.jpg"), "e8");
  EXPECT_EQ(read_file(dir / "outside.txt"), "keep me");
  EXPECT_EQ(read_file(folder + "/taken.jpg/x"), "x");
  EXPECT_EQ(read_file(folder + "/.blocked.jpg.quelp-tmp/x"), "x");
  EXPECT_FALSE(exists(root + "/missing"));
  EXPECT_FALSE(exists(dir / "elsewhere.jpg"));
  // No temporary of this write is left behind.
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{".blocked.jpg.quelp-tmp", "caf\xe8.jpg", "caf\xe9.jpg", "new.jpg",
                                                         "old.jpg", "stale.jpg", "taken.jpg", "twice.jpg"}));
}

TEST(AtomicFiles, ManyFilesInSeveralFoldersAreAllWritten) {
  TempDir dir;
  const std::string root = dir / "lib";
  fs::create_directories(root + "/a");
  fs::create_directories(root + "/b");
  std::vector<std::string> texts;
  std::vector<LibraryFileBytes> files;
  for (int i = 0; i < 600; ++i) texts.push_back("bytes of " + std::to_string(i));
  for (int i = 0; i < 600; ++i) {
    files.push_back({root + (i % 2 ? "/a/" : "/b/") + std::to_string(i % 550) + ".jpg", texts[i]});
  }
  const std::vector<FsResult> results = write_library_files_atomically(LibraryRoot{root}, files);
  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_TRUE(results[i]) << error_text(results[i]);
  // The 50 names met twice hold their later bytes.
  EXPECT_EQ(read_file(root + "/a/1.jpg"), "bytes of 551");
  EXPECT_EQ(read_file(root + "/b/0.jpg"), "bytes of 550");
  EXPECT_EQ(read_file(root + "/a/51.jpg"), "bytes of 51");
  EXPECT_EQ(names_in(root + "/a").size() + names_in(root + "/b").size(), 550u);
}

TEST(AtomicFiles, FilesGivenOverSeveralCallsTakeTheirNamesAtTheFinish) {
  TempDir dir;
  const std::string folder = dir / "lib/covers";
  fs::create_directories(folder);
  write_file(folder + "/old.jpg", "old");
  {
    AtomicFileWrites writes(LibraryRoot{dir / "lib"});
    writes.add({{folder + "/old.jpg", "replaced"}, {dir / "outside.jpg", "never"}});
    writes.add({{folder + "/new.jpg", "new"}});
    // Nothing is in place yet: only the temporaries are written.
    EXPECT_EQ(read_file(folder + "/old.jpg"), "old");
    EXPECT_FALSE(exists(folder + "/new.jpg"));
    // The same name again puts the earlier files in place first.
    writes.add({{folder + "/new.jpg", "newer"}});
    EXPECT_EQ(read_file(folder + "/new.jpg"), "new");
    const std::vector<FsResult> results = writes.finish();
    ASSERT_EQ(results.size(), 4u);
    EXPECT_TRUE(results[0] && !results[1] && results[2] && results[3]);
    EXPECT_EQ(read_file(folder + "/old.jpg"), "replaced");
    EXPECT_EQ(read_file(folder + "/new.jpg"), "newer");
  }
  {
    // Dropped before its finish, it leaves the targets and no temporary.
    AtomicFileWrites writes(LibraryRoot{dir / "lib"});
    writes.add({{folder + "/old.jpg", "lost"}, {folder + "/never.jpg", "lost"}});
  }
  EXPECT_EQ(read_file(folder + "/old.jpg"), "replaced");
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"new.jpg", "old.jpg"}));
}

// Many files for an empty folder are written into a staging folder beside it
// that is renamed over it at the finish; whatever else happens to the
// folder, each file ends up in place and nothing is left beside it.
TEST(AtomicFiles, AnEmptyFolderGetsItsManyFilesAtOnce) {
  auto files_for = [](const std::string &folder, int from, int count, const std::string &text) {
    std::vector<LibraryFileBytes> files;
    for (int i = from; i < from + count; ++i) files.push_back({folder + "/" + std::to_string(i) + ".jpg", text});
    return files;
  };
  enum class Meanwhile { Nothing, AFileComes, Dropped, StaleStaging, Linked };
  for (Meanwhile meanwhile : {Meanwhile::Nothing, Meanwhile::AFileComes, Meanwhile::Dropped,
                              Meanwhile::StaleStaging, Meanwhile::Linked}) {
    SCOPED_TRACE(static_cast<int>(meanwhile));
    TempDir dir;
    const std::string root = dir / "lib";
    std::string folder = root + "/cache/covers";
    fs::create_directories(folder);
    if (meanwhile == Meanwhile::StaleStaging) write_file(root + "/cache/.covers.quelp-tmp/left.jpg", "left");
    if (meanwhile == Meanwhile::Linked) {
      fs::create_directories(root + "/cache/real");
      fs::remove(folder);
      fs::create_directory_symlink("real", folder);
    }
    std::vector<FsResult> results;
    {
      AtomicFileWrites writes(LibraryRoot{root});
      writes.add(files_for(folder, 0, 20, "first"));
      writes.add(files_for(folder, 20, 20, "second"));
      // Nothing is in place before the finish (temporaries aside).
      for (const std::string &name : names_in(folder)) EXPECT_TRUE(name.ends_with(".quelp-tmp")) << name;
      if (meanwhile == Meanwhile::Nothing) {
        EXPECT_EQ(names_in(root + "/cache/.covers.quelp-tmp").size(), 40u);
      }
      if (meanwhile == Meanwhile::AFileComes) write_file(folder + "/theirs.jpg", "theirs");
      if (meanwhile != Meanwhile::Dropped) results = writes.finish();
    }
    std::vector<std::string> expected;
    if (meanwhile != Meanwhile::Dropped) {
      ASSERT_EQ(results.size(), 40u);
      for (const FsResult &result : results) EXPECT_TRUE(result) << error_text(result);
      for (int i = 0; i < 40; ++i) expected.push_back(std::to_string(i) + ".jpg");
      EXPECT_EQ(read_file(folder + "/3.jpg"), "first");
      EXPECT_EQ(read_file(folder + "/33.jpg"), "second");
    }
    if (meanwhile == Meanwhile::AFileComes) expected.push_back("theirs.jpg");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(folder), expected);
    std::vector<std::string> beside{"covers"};
    if (meanwhile == Meanwhile::StaleStaging) beside.insert(beside.begin(), ".covers.quelp-tmp");
    if (meanwhile == Meanwhile::Linked) beside.push_back("real");
    EXPECT_EQ(names_in(root + "/cache"), beside);
    if (meanwhile == Meanwhile::StaleStaging) {
      EXPECT_EQ(names_in(root + "/cache/.covers.quelp-tmp"), std::vector<std::string>{"left.jpg"});
    }
    if (meanwhile == Meanwhile::Linked) {
      EXPECT_TRUE(fs::is_symlink(folder));
    }
  }
}

// Temporaries written beside the caller are taken by the next call, which
// keeps the order of results and the later bytes of a path named twice.
TEST(AtomicFiles, FilesWrittenBesideTheCallerAreInPlaceAtTheFinish) {
  TempDir dir;
  const std::string folder = dir / "lib/covers";
  fs::create_directories(folder);
  write_file(folder + "/kept.jpg", "kept");
  std::vector<std::string> bytes;
  for (int i = 0; i < 30; ++i) bytes.push_back("cover " + std::to_string(i));
  auto batch = [&](int from, int count) {
    std::vector<LibraryFileBytes> files;
    for (int i = from; i < from + count; ++i) files.push_back({folder + "/" + std::to_string(i % 25) + ".jpg", bytes[i]});
    return files;
  };
  {
    AtomicFileWrites writes(LibraryRoot{dir / "lib"});
    std::vector<LibraryFileBytes> first = batch(0, 20);
    first.push_back({dir / "outside.jpg", "never"});
    writes.add_beside(first);
    writes.add_beside(batch(20, 10));  // 20 .. 24 are new, 25 .. 29 name 0 .. 4 again
    const std::vector<FsResult> results = writes.finish();
    ASSERT_EQ(results.size(), 31u);
    for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(static_cast<bool>(results[i]), i != 20) << i;
  }
  EXPECT_EQ(read_file(folder + "/3.jpg"), "cover 28");
  EXPECT_EQ(read_file(folder + "/7.jpg"), "cover 7");
  EXPECT_EQ(read_file(folder + "/22.jpg"), "cover 22");
  EXPECT_EQ(names_in(folder).size(), 26u);
  {
    // Dropped with files still being written, it leaves the targets and no
    // temporary.
    AtomicFileWrites writes(LibraryRoot{dir / "lib"});
    writes.add_beside(batch(0, 20));
  }
  EXPECT_EQ(read_file(folder + "/3.jpg"), "cover 28");
  EXPECT_EQ(names_in(folder).size(), 26u);
  EXPECT_EQ(names_in(dir / "lib"), std::vector<std::string>{"covers"});
}

TEST(AtomicFiles, WaitForTheLibraryLockOnce) {
  TempDir dir;
  fs::create_directories(dir / "lib");
  fs::create_directories(dir / "locks");
  auto holder = LibraryLock::open(dir / "locks", dir / "lib", "dev");
  auto writer = LibraryLock::open(dir / "locks", dir / "lib", "dev");
  ASSERT_TRUE(holder && writer);
  std::optional<LibraryLock::Hold> hold;
  hold.emplace(holder->hold().value());
  LibraryRoot library{dir / "lib", &*writer};
  std::thread thread([&] {
    auto results = write_library_files_atomically(library, {{dir / "lib/a.jpg", "a"}, {dir / "lib/b.jpg", "b"}});
    EXPECT_TRUE(results.at(0) && results.at(1));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(exists(dir / "lib/a.jpg"));
  hold.reset();
  thread.join();
  EXPECT_EQ(read_file(dir / "lib/a.jpg"), "a");
  EXPECT_EQ(read_file(dir / "lib/b.jpg"), "b");
}

TEST(Append, CreatesAndNeverTruncates) {
  TempDir dir;
  PlainLibraryFs plain;
  ASSERT_TRUE(plain.append(dir / "empty.jsonl", ""));
  EXPECT_TRUE(exists(dir / "empty.jsonl"));
  ASSERT_TRUE(plain.append(dir / "dev.jsonl", "one\n"));
  ASSERT_TRUE(plain.append(dir / "dev.jsonl", "two\n"));
  EXPECT_EQ(read_file(dir / "dev.jsonl"), "one\ntwo\n");
  // A log that is a link is not appended through.
  write_file(dir / "elsewhere.jsonl", "theirs\n");
  fs::create_symlink(dir / "elsewhere.jsonl", dir / "link.jsonl");
  EXPECT_FALSE(plain.append(dir / "link.jsonl", "mine\n"));
  EXPECT_EQ(read_file(dir / "elsewhere.jsonl"), "theirs\n");
}

TEST(Removal, LinksAreRemovedAsLinks) {
  TempDir dir;
  PlainLibraryFs plain;
  write_file(dir / "target/kept.txt", "kept");
  fs::create_symlink(dir / "target", dir / "link");
  ASSERT_TRUE(plain.remove_path(dir / "link"));
  EXPECT_FALSE(exists(dir / "link"));
  fs::create_symlink(dir / "target", dir / "link");
  ASSERT_TRUE(plain.remove_dir_all(dir / "link"));
  EXPECT_FALSE(exists(dir / "link"));
  // A link inside a removed tree goes; what it points to stays.
  write_file(dir / "tree/sub/file.txt", "x");
  fs::create_symlink(dir / "target", dir / "tree/sub/inner");
  ASSERT_TRUE(plain.remove_dir_all(dir / "tree"));
  EXPECT_FALSE(exists(dir / "tree"));
  EXPECT_EQ(read_file(dir / "target/kept.txt"), "kept");
  ASSERT_TRUE(plain.remove_path(dir / "target/kept.txt"));
  EXPECT_FALSE(exists(dir / "target/kept.txt"));
}

TEST(RenameNoReplace, RefusesAnExistingTarget) {
  TempDir dir;
  PlainLibraryFs plain;
  write_file(dir / "a", "a");
  write_file(dir / "b", "b");
  auto refused = plain.rename_no_replace(dir / "a", dir / "b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_error, EEXIST);
  EXPECT_EQ(read_file(dir / "b"), "b");
  ASSERT_TRUE(plain.rename_no_replace(dir / "a", dir / "c"));
  EXPECT_EQ(read_file(dir / "c"), "a");
  ASSERT_TRUE(plain.rename(dir / "c", dir / "b"));  // the plain rename replaces
  EXPECT_EQ(read_file(dir / "b"), "a");
}

TEST(Copy, CopiesBytesAndMode) {
  TempDir dir;
  PlainLibraryFs plain;
  write_file(dir / "a", std::string(200000, 'q'));
  fs::permissions(dir / "a", fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
  write_file(dir / "b", "older and longer contents");
  ASSERT_TRUE(plain.copy(dir / "a", dir / "b", CopyFlush::Flushed));
  EXPECT_EQ(read_file(dir / "b"), std::string(200000, 'q'));
  EXPECT_EQ(fs::status(dir / "b").permissions(), fs::status(dir / "a").permissions());
}

TEST(Copy, ReplacesALinkWithoutWritingThroughIt) {
  TempDir dir;
  PlainLibraryFs plain;
  write_file(dir / "a", "new");
  write_file(dir / "target", "keep");
  fs::create_symlink(dir / "target", dir / "b");
  ASSERT_TRUE(plain.copy(dir / "a", dir / "b", CopyFlush::Flushed));
  EXPECT_FALSE(fs::is_symlink(dir / "b"));
  EXPECT_EQ(read_file(dir / "b"), "new");
  EXPECT_EQ(read_file(dir / "target"), "keep");
}

TEST(WriteGuard, RefusesPathsBelowARegisteredRoot) {
  ReadRegistration reading("/a/lib");
  for (const char *path : {"/a/lib", "/a/lib/x/Book.md", "/a/lib//x", "/a/./lib/x/"})
    EXPECT_FALSE(refuse_while_reading(path)) << path;
  for (const char *path : {"/a/library/x", "/a/lib2", "/a"}) EXPECT_TRUE(refuse_while_reading(path)) << path;

  end_library_read("/not/registered");
  EXPECT_FALSE(refuse_while_reading("/a/lib/x"));
  {
    ReadRegistration twice("/a/lib/");
    end_library_read("/a/lib");
    EXPECT_FALSE(refuse_while_reading("/a/lib/x"));  // one registration is left
  }
}

TEST(WriteGuard, GuardedWritesReportTheRefusalAtThePath) {
  TempDir dir;
  LibraryRoot library{dir.path()};
  ReadRegistration reading(dir.path());
  EXPECT_EQ(error_text(write_library_text_file(library, dir / "Book.md", "x")),
            "I/O error at " + (dir / "Book.md") + ": the library is still being read, so nothing is written to it yet");
  EXPECT_FALSE(exists(dir / "Book.md"));
}

TEST(WriteGuard, ARefusedMoveNamesTheFileThatCouldNotBeMoved) {
  TempDir dir;
  fs::create_directories(dir / "A");
  fs::create_directories(dir / "B");
  write_file(dir / "A/x", "x");
  LibraryRoot library{dir.path()};
  ReadRegistration reading(dir / "B");
  const std::string refused = "I/O error at " + (dir / "A/x") +
                              ": the library is still being read, so nothing is written to it yet";
  EXPECT_EQ(error_text(guarded_rename(library, dir / "A/x", dir / "B/x")), refused);
  EXPECT_EQ(error_text(guarded_rename_no_replace(library, dir / "A/x", dir / "B/x")), refused);
  EXPECT_TRUE(exists(dir / "A/x"));
  EXPECT_FALSE(exists(dir / "B/x"));
}

TEST(Confinement, AnAppFolderLinkedOutsideIsNeverWrittenThrough) {
  TempDir dir;
  std::string root = dir / "lib";
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(root + "/A");
  fs::create_symlink(dir / "elsewhere", root + "/A/.quelp");
  LibraryRoot library{root};
  std::string outside = "I/O error at " + root + "/A/.quelp/dev.jsonl: it leads outside the library folder";
  EXPECT_EQ(error_text(append_library_file(library, root + "/A/.quelp/dev.jsonl", "line\n")), outside);
  EXPECT_FALSE(write_library_text_file(library, root + "/A/.quelp/quelp.json", "{}"));
  EXPECT_FALSE(create_library_dir(library, root + "/A/.quelp/cache"));
  EXPECT_FALSE(create_library_dir(library, root + "/A/.quelp"));
  EXPECT_FALSE(guarded_rename(library, root + "/A/x", root + "/A/.quelp/x"));
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));

  // A link that stays inside the library is fine.
  fs::create_directories(root + "/shared");
  fs::create_symlink(root + "/shared", root + "/B");
  EXPECT_EQ(error_text(append_library_file(library, root + "/B/dev.jsonl", "line\n")), "success");
  EXPECT_EQ(read_file(root + "/shared/dev.jsonl"), "line\n");
}

TEST(Confinement, PathsMustStayBelowTheRoot) {
  TempDir dir;
  std::string root = dir / "lib";
  fs::create_directories(root + "/A");
  LibraryRoot library{root};
  EXPECT_FALSE(append_library_file(library, root + "/A/../../escape.jsonl", "x"));
  EXPECT_FALSE(append_library_file(library, dir / "lib2/x.jsonl", "x"));
  EXPECT_FALSE(exists(dir / "escape.jsonl"));
  // Removals never take the library folder itself.
  EXPECT_FALSE(guarded_remove_dir_all(library, root));
  EXPECT_FALSE(guarded_remove_path(library, root + "/."));
  EXPECT_TRUE(exists(root + "/A"));
  // A folder made at the root itself, or below it through missing parents.
  EXPECT_TRUE(create_library_dir(library, root));
  EXPECT_TRUE(create_library_dir(library, root + "/C/.quelp/cache"));
  // A link inside the library to a folder outside is removed as a link.
  fs::create_directories(dir / "outside");
  write_file(dir / "outside/keep.txt", "keep");
  fs::create_symlink(dir / "outside", root + "/A/link");
  EXPECT_TRUE(guarded_remove_path(library, root + "/A/link"));
  EXPECT_EQ(read_file(dir / "outside/keep.txt"), "keep");
}

TEST(GuardedAtomicWrite, WaitsForTheLibraryLock) {
  TempDir dir;
  fs::create_directories(dir / "lib");
  fs::create_directories(dir / "locks");
  auto holder = LibraryLock::open(dir / "locks", dir / "lib", "dev");
  auto writer = LibraryLock::open(dir / "locks", dir / "lib", "dev");
  ASSERT_TRUE(holder && writer);
  std::optional<LibraryLock::Hold> hold;
  hold.emplace(holder->hold().value());
  LibraryRoot library{dir / "lib", &*writer};
  std::thread thread([&] { EXPECT_TRUE(write_library_text_file(library, dir / "lib/Book.md", "x")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(exists(dir / "lib/Book.md"));
  hold.reset();
  thread.join();
  EXPECT_EQ(read_file(dir / "lib/Book.md"), "x");
}

TEST(GuardedJsonWrite, PrettyWithAFinalNewline) {
  TempDir dir;
  format::JsonObject object;
  object.insert_or_assign("version", format::JsonValue(1));
  ASSERT_TRUE(write_library_file_from_json(LibraryRoot{dir.path()}, dir / "quelp.json", format::JsonValue(object)));
  EXPECT_EQ(read_file(dir / "quelp.json"), "{\n  \"version\": 1\n}\n");
}

}  // namespace
}  // namespace quelp::core
