// Two devices with one library, each its own copy and its own device ID,
// and a stand-in for the syncing service between them: changes made on both
// before they sync, where one of them moved or merged the book's folder, all
// hold on both devices afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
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

// The files below a folder, by relative path, with their bytes.
std::map<std::string, std::string> files_below(const std::string& root) {
  std::map<std::string, std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file())
      files[fs::relative(entry.path(), root).string()] = core::testing::read_file(entry.path().string());
  return files;
}

void remove_empty_folders(const std::string& root) {
  bool removed = true;
  while (removed) {
    removed = false;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
      if (it->is_directory() && fs::is_empty(it->path())) {
        fs::remove(it->path());
        removed = true;
        break;
      }
  }
}

// The syncing service: it knows what both copies held when they last agreed
// and carries each file changed on one side to the other. A file changed on
// both keeps the newer and writes the other beside it as a conflict copy; a
// file deleted on one side and changed on the other is kept.
class SyncService {
 public:
  SyncService(std::string a, std::string b) : a_(std::move(a)), b_(std::move(b)) { agreed_ = files_below(a_); }

  // A whole exchange both ways.
  void exchange() {
    deliver(a_, b_, {});
    deliver(b_, a_, {});
    remove_empty_folders(a_);
    remove_empty_folders(b_);
  }

  // Carries to the other side only the changes of `from` (a_ or b_) whose
  // path `wanted` takes; with none, every change.
  void deliver(const std::string& from, const std::string& to, std::function<bool(const std::string&)> wanted) {
    const auto here = files_below(from);
    const auto there = files_below(to);
    std::set<std::string> paths;
    for (const auto* side : std::initializer_list<const std::map<std::string, std::string>*>{&here, &there, &agreed_})
      for (const auto& [path, bytes] : *side) paths.insert(path);
    for (const std::string& path : paths) {
      if (wanted && !wanted(path)) continue;
      auto mine = lookup(here, path);
      auto theirs = lookup(there, path);
      auto agreed = lookup(agreed_, path);
      if (mine == theirs) {
        set_agreed(path, mine);
        continue;
      }
      if (mine == agreed) continue;  // only the other side changed it
      if (theirs == agreed || !theirs) {
        // Only this side changed it, or the other deleted what this one changed.
        place(to, path, mine);
        set_agreed(path, mine);
      } else if (!mine) {
        continue;  // deleted here, changed there: the change stays
      } else {
        // Changed on both: the copy that arrives is kept beside as a conflict.
        place(to, conflict_name(path), mine);
        set_agreed(path, theirs);
      }
    }
  }

  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

 private:
  static std::optional<std::string> lookup(const std::map<std::string, std::string>& files, const std::string& path) {
    auto found = files.find(path);
    if (found == files.end()) return std::nullopt;
    return found->second;
  }

  void set_agreed(const std::string& path, const std::optional<std::string>& bytes) {
    if (bytes)
      agreed_[path] = *bytes;
    else
      agreed_.erase(path);
  }

  static void place(const std::string& root, const std::string& path, const std::optional<std::string>& bytes) {
    const std::string full = root + "/" + path;
    if (bytes)
      core::testing::write_file(full, *bytes);
    else
      fs::remove(full);
  }

  static std::string conflict_name(const std::string& path) {
    fs::path p(path);
    return (p.parent_path() / (p.stem().string() + ".sync-conflict-20261227-101500-PEERDEV" + p.extension().string()))
        .string();
  }

  std::string a_;
  std::string b_;
  std::map<std::string, std::string> agreed_;
};

class TwoDeviceFolders : public ::testing::Test {
 public:
  core::testing::TempDir dir;
  Home home_a;
  Home home_b;
  std::string lib_a = dir / "a/lib";
  std::string lib_b = dir / "b/lib";
  std::vector<std::string> ids;  // @1, @2, @3 by position
  std::optional<SyncService> sync;

  TwoDeviceFolders() {
    EXPECT_EQ(run(home_a, {"init", lib_a}).status, 0);
    for (const char* title : {"First Tale", "Second Tale", "Third Tale"}) {
      const std::string path = dir / (std::string("in/") + title + ".epub");
      core::testing::write_file(path, core::testing::small_epub(title, "Ann Author"));
      Outcome imported = on_a({"import", path});
      EXPECT_EQ(imported.status, 0) << imported.err;
      ids.push_back(json(home_a, lib_a, {"show", title}).find("id")->as_string());
    }
    fs::create_directories(dir / "b");
    fs::copy(lib_a, lib_b, fs::copy_options::recursive);
    sync.emplace(lib_a, lib_b);
  }

  static Outcome run(const Home& home, std::vector<std::string> args) {
    QuelpRun run;
    run.args = std::move(args);
    run.env = home.env();
    return run_quelp(run);
  }
  static Outcome on(const Home& home, const std::string& lib, std::vector<std::string> args) {
    args.insert(args.begin(), {"--library", lib});
    return run(home, std::move(args));
  }
  Outcome on_a(std::vector<std::string> args) const { return on(home_a, lib_a, std::move(args)); }
  Outcome on_b(std::vector<std::string> args) const { return on(home_b, lib_b, std::move(args)); }

  static format::JsonValue json(const Home& home, const std::string& lib, std::vector<std::string> args) {
    args.insert(args.begin(), "--json");
    Outcome out = on(home, lib, std::move(args));
    EXPECT_EQ(out.status, 0) << out.err;
    return format::parse_json(out.out).value_or(format::JsonValue());
  }

  // Both devices open the library, the service carries what that changed,
  // and they open it again, as devices do between syncs.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(on_a({"books"}).status, 0);
      EXPECT_EQ(on_b({"books"}).status, 0);
      sync->exchange();
    }
  }

  // What each device shows of book `id`, in JSON.
  std::vector<format::JsonValue> shown_on_both(const std::string& id) const {
    return {json(home_a, lib_a, {"show", id}), json(home_b, lib_b, {"show", id})};
  }

  std::string check_on(const Home& home, const std::string& lib) const {
    Outcome checked = on(home, lib, {"check"});
    return checked.out + checked.err;
  }
};

// The rating a book shows, 0 for none.
std::uint64_t rating_of(const format::JsonValue& shown) {
  const format::JsonValue* rating = shown.find("rating");
  return rating && rating->is_number() ? rating->as_u64() : 0;
}

bool in_collection(const format::JsonValue& shown, const std::string& name) {
  const format::JsonValue* collections = shown.find("collections");
  if (!collections || !collections->is_array()) return false;
  for (const format::JsonValue& one : collections->as_array())
    if (one.is_string() && one.as_string() == name) return true;
  return false;
}

// A rating and a collection given on A while B moved the book's folder
// (`b_args`, with @1 and @2 for the first two books): both hold on both
// devices in book `kept`, and nothing is left in the old folder for check to
// report.
void expect_rating_and_collection_hold(TwoDeviceFolders& t, std::vector<std::string> b_args, int kept) {
  for (std::string& arg : b_args)
    if (arg == "@1" || arg == "@2") arg = t.ids[arg == "@1" ? 0 : 1];
  ASSERT_EQ(t.on_b(b_args).status, 0);
  ASSERT_EQ(t.on_a({"rate", t.ids[0], "4"}).status, 0);
  ASSERT_EQ(t.on_a({"collections", "add", "Shelf", t.ids[0]}).status, 0);
  t.sync->exchange();
  t.settle();
  for (const format::JsonValue& shown : t.shown_on_both(t.ids[kept])) {
    const format::JsonValue* rating = shown.find("rating");
    EXPECT_TRUE(rating && rating->is_number() && rating->as_u64() == 4) << format::to_json(shown);
    EXPECT_TRUE(in_collection(shown, "Shelf")) << format::to_json(shown);
  }
  EXPECT_THAT(t.check_on(t.home_a, t.lib_a), Not(HasSubstr("no .quelp folder")));
  EXPECT_THAT(t.check_on(t.home_b, t.lib_b), Not(HasSubstr("no .quelp folder")));
  EXPECT_EQ(files_below(t.lib_a), files_below(t.lib_b));
}

TEST_F(TwoDeviceFolders, ChangesMadeWhileTheOtherDeviceRenamedTheBookHold) {
  expect_rating_and_collection_hold(*this, {"edit", "@1", "--title", "Title B"}, 0);
}

TEST_F(TwoDeviceFolders, ChangesMadeWhileTheOtherDeviceMergedTheBookHold) {
  expect_rating_and_collection_hold(*this, {"merge", "@1", "@2"}, 1);
}

// A highlight made on A while B renamed the book's folder stays on both.
TEST_F(TwoDeviceFolders, HighlightMadeWhileTheOtherDeviceRenamedTheBookHolds) {
  ASSERT_EQ(on_b({"edit", ids[0], "--title", "Title B"}).status, 0);
  Outcome added = on_a({"annotations", "add", ids[0], "--text", "First Tale goes on"});
  ASSERT_EQ(added.status, 0) << added.err;
  sync->exchange();
  settle();
  for (const format::JsonValue& shown : shown_on_both(ids[0]))
    EXPECT_EQ(shown.find("highlights")->as_u64(), 1u) << format::to_json(shown);
  EXPECT_EQ(files_below(lib_a), files_below(lib_b));
}

// A highlight made on A while B merged the book into @2, the merge reaching
// A without the merged book's logs it moved: A's Edition.md, left in the
// merged book's folder, goes to the merged edition in @2's folder, not to
// @2's own edition, and the highlight holds on both.
TEST_F(TwoDeviceFolders, HighlightMadeWhileTheOtherDeviceMergedTheBookHolds) {
  ASSERT_EQ(on_b({"merge", ids[0], ids[1]}).status, 0);
  Outcome added = on_a({"annotations", "add", ids[0], "--text", "First Tale goes on"});
  ASSERT_EQ(added.status, 0) << added.err;
  // All of the merge but the merged book's logs it moved into @2's folder.
  sync->deliver(lib_b, lib_a, [&](const std::string& path) {
    if (!path.starts_with("Ann Author/Second Tale/.quelp/")) return true;
    const std::string log = core::testing::read_file(lib_b + "/" + path);
    return log.substr(0, log.find('\n')).find(ids[0]) == std::string::npos;
  });
  ASSERT_EQ(on_a({"books"}).status, 0);
  sync->exchange();
  settle();
  for (const format::JsonValue& shown : shown_on_both(ids[1]))
    EXPECT_EQ(shown.find("highlights")->as_u64(), 1u) << format::to_json(shown);
  for (const auto& [path, bytes] : files_below(lib_a))
    if (path.ends_with("Edition.md")) EXPECT_EQ(bytes.find("First Tale") != std::string::npos, path.find("(2)") != std::string::npos) << path;
  EXPECT_EQ(files_below(lib_a), files_below(lib_b));
}

// B highlights @1 and A merges @1 into @2; the person then takes the
// highlight out of the Edition.md that @1's old folder holds on B, and the
// removal of that folder's logs, which reaches B last, leaves the edit
// there with no logs. With `merge_known`, B got the merge before the edit,
// all but that removal: the folder is the merged book's, whose logs the
// merge moved into @2's folder, not one the book was moved into, so B
// empties it into @2's folder, its Edition.md going to the merged edition.
// Otherwise B got only the merge's move of @1's EPUB and still took @1 for
// a book of its own, in its old folder without its EPUB: the folder left
// with the edited file alone, which names nothing, is the one B last
// recorded for @1, and the file lies where @1's edition had its file, so it
// is the merged edition's, edited from the version B wrote there. Either
// way the highlight goes on both devices, and so does the folder.
void expect_edit_in_merged_books_folder_taken(TwoDeviceFolders& t, bool merge_known) {
  const std::string old_folder = "Ann Author/First Tale/";
  ASSERT_EQ(t.on_b({"annotations", "add", t.ids[0], "--text", "First Tale goes on"}).status, 0);
  t.sync->exchange();
  ASSERT_EQ(t.on_a({"books"}).status, 0);
  ASSERT_EQ(t.on_a({"merge", t.ids[0], t.ids[1]}).status, 0);
  t.sync->deliver(t.lib_a, t.lib_b, [&](const std::string& path) {
    if (!merge_known) return path.ends_with(".epub");
    return !path.ends_with("Edition.md") && !path.starts_with(old_folder + ".quelp/");
  });
  const std::string edited = t.lib_b + "/" + old_folder + "Ebook/Edition.md";
  if (merge_known) core::testing::write_file(edited, "## Annotations\n");
  ASSERT_EQ(t.on_b({"books"}).status, 0);
  if (merge_known) {
    EXPECT_FALSE(fs::exists(t.lib_b + "/" + old_folder));
  } else {
    core::testing::write_file(edited, "## Annotations\n");
  }
  t.sync->exchange();
  t.settle();
  for (const format::JsonValue& shown : t.shown_on_both(t.ids[1]))
    EXPECT_EQ(shown.find("highlights")->as_u64(), 0u) << format::to_json(shown);
  EXPECT_FALSE(fs::exists(t.lib_a + "/" + old_folder));
  EXPECT_EQ(files_below(t.lib_a), files_below(t.lib_b));
}

TEST_F(TwoDeviceFolders, AnEditionMdEditedInTheFolderAMergeRetiredIsTheMergedEditions) {
  expect_edit_in_merged_books_folder_taken(*this, true);
}

TEST_F(TwoDeviceFolders, AnEditionMdEditedBeforeTheMergeWasKnownInTheMergedBooksFolderIsTheMergedEditions) {
  expect_edit_in_merged_books_folder_taken(*this, false);
}

// B merged @1 into @2, and moved @1's edition into a folder of its own
// beside @2's; B then renames @2 while A highlights it. A's log in the old
// folder holds @1's events as the merge copied them there, naming @1's
// edition file in @2's edition folder, and B's log that tells of the move
// went with the rename. The Edition.md A left in the old folder shows @2's
// highlight: it goes to @2's edition in the new folder, not to @1's, and the
// highlight holds on both.
TEST_F(TwoDeviceFolders, AHighlightLeftInTheOldFolderOfARenamedMergedBookGoesToItsEdition) {
  // @1's publisher gives its edition a folder name of its own once merged.
  ASSERT_EQ(on_a({"edit", ids[0], "--publisher", "Harbour Press"}).status, 0);
  sync->exchange();
  settle();
  ASSERT_EQ(on_b({"merge", ids[0], ids[1]}).status, 0);
  sync->exchange();
  settle();
  // A highlight made and deleted on B, whose write moves @1's edition.
  const format::JsonValue made = json(home_b, lib_b, {"annotations", "add", ids[1], "--text", "Second Tale goes on"});
  const std::string made_id = made.find("changes")->as_array()[0].find("after")->find("id")->as_string();
  ASSERT_EQ(on_b({"annotations", "delete", "--force", ids[1], made_id}).status, 0);
  sync->exchange();
  settle();
  ASSERT_EQ(on_b({"edit", ids[1], "--title", "Title B"}).status, 0);
  Outcome added = on_a({"annotations", "add", ids[1], "--text", "Second Tale goes on"});
  ASSERT_EQ(added.status, 0) << added.err;
  sync->exchange();
  settle();
  for (const format::JsonValue& shown : shown_on_both(ids[1]))
    EXPECT_EQ(shown.find("highlights")->as_u64(), 1u) << format::to_json(shown);
  for (const auto& [path, bytes] : files_below(lib_a))
    if (path.ends_with(".md") && bytes.find("Second Tale goes on") != std::string::npos)
      EXPECT_EQ(path, "Ann Author/Title B/Ebook/Edition.md");
  EXPECT_EQ(files_below(lib_a), files_below(lib_b));
}

// A takes @1 out of its one collection, which removes its Book.md, while B
// renames it, moving B's copy of that Book.md with it. A gets the rename in
// two goes: the new folder without the file first, so the book lies in two
// folders, then the file. That copy is the version A's removal crossed,
// not one put back: the collection stays out on both.
TEST_F(TwoDeviceFolders, ABookMdRemovedHereAndMovedByARenameElsewhereStaysRemoved) {
  ASSERT_EQ(on_a({"collections", "add", "Shelf", ids[0]}).status, 0);
  sync->exchange();
  settle();
  ASSERT_EQ(on_a({"collections", "remove", "Shelf", ids[0]}).status, 0);
  ASSERT_FALSE(fs::exists(lib_a + "/Ann Author/First Tale/Book.md"));
  ASSERT_EQ(on_a({"books"}).status, 0);
  ASSERT_EQ(on_b({"edit", ids[0], "--title", "Title B"}).status, 0);
  ASSERT_TRUE(fs::exists(lib_b + "/Ann Author/Title B/Book.md"));
  sync->deliver(lib_b, lib_a, [](const std::string& path) {
    return path.starts_with("Ann Author/Title B/") && path != "Ann Author/Title B/Book.md";
  });
  ASSERT_EQ(on_a({"books"}).status, 0);
  sync->exchange();
  settle();
  for (const format::JsonValue& shown : shown_on_both(ids[0]))
    EXPECT_FALSE(in_collection(shown, "Shelf")) << format::to_json(shown);
  EXPECT_EQ(files_below(lib_a), files_below(lib_b));
}

// A Book.md written on A into the folder B had just moved the book out of,
// delivered after its log line: B empties the old folder's logs into the
// new one before the file comes, so the old folder ends up holding the
// Book.md alone. The file is the book's all the same: the collection holds
// on both devices, and the old folder goes. With `twin`, another book
// written first has a Book.md of the same bytes, so the bytes alone name no
// book and the old folder's edition file tells.
void expect_book_md_left_behind_is_the_books(TwoDeviceFolders& t, std::size_t book, const std::string& folder,
                                             bool twin) {
  if (twin) {
    ASSERT_EQ(t.on_a({"collections", "add", "Shelf", t.ids[0]}).status, 0);
    t.sync->exchange();
    t.settle();
  }
  ASSERT_EQ(t.on_b({"edit", t.ids[book], "--title", "Title B"}).status, 0);
  ASSERT_EQ(t.on_a({"collections", "add", "Shelf", t.ids[book]}).status, 0);
  const std::string left = folder + "/Book.md";
  t.sync->deliver(t.lib_a, t.lib_b, [&](const std::string& path) { return path != left; });
  t.sync->deliver(t.lib_b, t.lib_a, {});
  ASSERT_EQ(t.on_b({"books"}).status, 0);
  t.sync->exchange();
  t.settle();
  for (const format::JsonValue& shown : t.shown_on_both(t.ids[book]))
    EXPECT_TRUE(in_collection(shown, "Shelf")) << format::to_json(shown);
  EXPECT_THAT(t.check_on(t.home_a, t.lib_a), Not(HasSubstr("no .quelp folder")));
  EXPECT_THAT(t.check_on(t.home_a, t.lib_a), Not(HasSubstr("sync conflict copy")));
  EXPECT_FALSE(fs::exists(t.lib_a + "/" + folder));
  EXPECT_EQ(files_below(t.lib_a), files_below(t.lib_b));
}

TEST_F(TwoDeviceFolders, ABookMdArrivingInAFolderItsBookHasLeftIsTheBooks) {
  expect_book_md_left_behind_is_the_books(*this, 0, "Ann Author/First Tale", false);
}

TEST_F(TwoDeviceFolders, ABookMdLeftBehindWithTheBytesOfAnotherBooksIsStillItsBooks) {
  expect_book_md_left_behind_is_the_books(*this, 1, "Ann Author/Second Tale", true);
}

// A hand edit of an Edition.md in the folder another device had just moved
// the book out of: the edited file is the only thing left in the old folder,
// and its bytes are no write of the library's. It goes to the book all the
// same, beside the book's own Edition.md for the person to settle, and the
// old folder goes; nothing of it is dropped.
TEST_F(TwoDeviceFolders, AHandEditInAFolderItsBookHasLeftGoesToTheBook) {
  ASSERT_EQ(on_a({"annotations", "add", ids[0], "--text", "First Tale goes on"}).status, 0);
  sync->exchange();
  settle();
  ASSERT_EQ(on_b({"edit", ids[0], "--title", "Title B"}).status, 0);
  const std::string edited = lib_a + "/Ann Author/First Tale/Ebook/Edition.md";
  ASSERT_TRUE(fs::exists(edited));
  core::testing::write_file(edited, "## Annotations\n");
  sync->exchange();
  settle();
  EXPECT_FALSE(fs::exists(lib_a + "/Ann Author/First Tale"));
  EXPECT_THAT(check_on(home_a, lib_a), Not(HasSubstr("no .quelp folder")));
  std::vector<std::string> copies;
  for (const auto& entry : fs::directory_iterator(lib_a + "/Ann Author/Title B/Ebook"))
    if (entry.path().filename().string().starts_with("Edition.sync-conflict-"))
      copies.push_back(core::testing::read_file(entry.path().string()));
  EXPECT_THAT(copies, ::testing::ElementsAre("## Annotations\n"));
  EXPECT_EQ(files_below(lib_a), files_below(lib_b));
}

// The syncing service's conflict copies of a Book.md and of an Edition.md,
// holding a person's edits, left in the folders another device had just
// moved two books out of while this one changed them there: each goes with
// its folder's files to the book, beside the book's own file there, where
// check reports it for the person to settle, and the old folders go.
TEST_F(TwoDeviceFolders, AConflictCopyInAFolderItsBookHasLeftGoesToTheBook) {
  ASSERT_EQ(on_a({"annotations", "add", ids[1], "--text", "Second Tale goes on"}).status, 0);
  sync->exchange();
  settle();
  ASSERT_EQ(on_b({"edit", ids[0], "--title", "Title B"}).status, 0);
  ASSERT_EQ(on_b({"edit", ids[1], "--title", "Title C"}).status, 0);
  ASSERT_EQ(on_a({"rate", ids[0], "4"}).status, 0);
  ASSERT_EQ(on_a({"annotations", "add", ids[1], "--text", "Second Tale goes on"}).status, 0);
  struct Copy {
    std::string old_folder, new_folder, name, bytes;
  };
  const std::vector<Copy> copies{
      {"Ann Author/First Tale", "Ann Author/Title B", "Book.sync-conflict-20261227-101500-PEERDEV.md",
       "---\nstatus: read\n---\n"},
      {"Ann Author/Second Tale", "Ann Author/Title C", "Ebook/Edition.sync-conflict-20261227-101500-PEERDEV.md",
       "## Annotations\n"},
  };
  for (const Copy& copy : copies) core::testing::write_file(lib_a + "/" + copy.old_folder + "/" + copy.name, copy.bytes);
  sync->exchange();
  settle();
  for (const Copy& copy : copies) {
    SCOPED_TRACE(copy.name);
    EXPECT_FALSE(fs::exists(lib_a + "/" + copy.old_folder));
    const fs::path beside = fs::path(lib_a + "/" + copy.new_folder + "/" + copy.name).parent_path();
    const std::string stem = fs::path(copy.name).stem().string();
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(beside))
      if (entry.path().filename().string().starts_with(stem.substr(0, stem.find('.')) + ".sync-conflict-")) {
        found.push_back(core::testing::read_file(entry.path().string()));
        EXPECT_THAT(check_on(home_a, lib_a),
                    HasSubstr(fs::relative(entry.path(), lib_a).string() + " is a sync conflict copy"));
      }
    EXPECT_THAT(found, ::testing::ElementsAre(copy.bytes));
  }
  EXPECT_THAT(check_on(home_a, lib_a), Not(HasSubstr("no .quelp folder")));
  EXPECT_EQ(files_below(lib_a), files_below(lib_b));
}

// After @1's rename to "Renamed One": the book's folder is the new one on
// both devices, with its file found, and the old folder is gone.
void expect_renamed_with_file(TwoDeviceFolders& t) {
  for (const format::JsonValue& shown : t.shown_on_both(t.ids[0])) {
    EXPECT_EQ(shown.find("path")->as_string(), "Ann Author/Renamed One") << format::to_json(shown);
    const format::JsonValue& edition = shown.find("editions")->as_array().at(0);
    EXPECT_TRUE(edition.find("file") && edition.find("file")->is_string()) << format::to_json(shown);
  }
  EXPECT_THAT(t.check_on(t.home_a, t.lib_a), Not(HasSubstr("delete --missing")));
  EXPECT_THAT(t.check_on(t.home_b, t.lib_b), Not(HasSubstr("delete --missing")));
  EXPECT_FALSE(fs::exists(t.lib_b + "/Ann Author/First Tale"));
  EXPECT_EQ(files_below(t.lib_a), files_below(t.lib_b));
}

// A rename delivered in part, small files first: B gets the new folder's
// logs before its EPUB, and the old folder's logs stay until their deletion
// comes. The book's folder is the new one on both, with its file found.
TEST_F(TwoDeviceFolders, RenameWhoseFileArrivesLastKeepsTheNewFolder) {
  ASSERT_EQ(on_a({"edit", ids[0], "--title", "Renamed One"}).status, 0);
  sync->deliver(lib_a, lib_b, [](const std::string& path) {
    const bool new_file = path.starts_with("Ann Author/Renamed One/") && path.ends_with(".epub");
    const bool old_logs = path.starts_with("Ann Author/First Tale/.quelp/");
    return !new_file && !old_logs;
  });
  ASSERT_EQ(on_b({"books"}).status, 0);
  sync->exchange();
  settle();
  expect_renamed_with_file(*this);
}

// A rename whose logs went back into the old folder before its file came: a
// third device that got the new folder's logs alone emptied them into the
// old folder, and that move reached B after the renamed file. B's new folder
// holds the file and no log, the old one the logs and no file; the book is
// brought together in the new folder, its file found.
TEST_F(TwoDeviceFolders, RenameWhoseLogsWentBackToTheOldFolderFindsItsFile) {
  ASSERT_EQ(on_a({"edit", ids[0], "--title", "Renamed One"}).status, 0);
  sync->exchange();
  settle();
  const std::string old_app = lib_b + "/Ann Author/First Tale/.quelp";
  const std::string new_app = lib_b + "/Ann Author/Renamed One/.quelp";
  ASSERT_TRUE(fs::is_directory(new_app));
  fs::create_directories(old_app);
  for (const auto& log : fs::directory_iterator(new_app))
    if (log.path().extension() == ".jsonl") fs::rename(log.path(), old_app + "/" + log.path().filename().string());
  fs::remove_all(new_app);
  ASSERT_EQ(on_b({"books"}).status, 0);
  sync->exchange();
  settle();
  expect_renamed_with_file(*this);
}

// A renames a book while B merges @2 into @1: `renamed` is the book A
// renames (0 the kept one, 1 the merged one). B gets the renamed folder's
// logs before its EPUB; @1's old folder holds the other logs and an edition
// (for the merged book, the file as it was before A rewrote it), so B takes
// that one as the book's folder and empties the renamed one into it. The
// renamed EPUB then arrives in a folder without logs: it is brought to the
// book on both devices, found, and never advised deleted.
void expect_renamed_file_found_after_merge(TwoDeviceFolders& t, int renamed) {
  ASSERT_EQ(t.on_a({"edit", t.ids[renamed], "--title", "Renamed"}).status, 0);
  ASSERT_EQ(t.on_b({"merge", t.ids[1], t.ids[0]}).status, 0);
  t.sync->deliver(t.lib_a, t.lib_b, [](const std::string& path) {
    return !(path.starts_with("Ann Author/Renamed/") && path.ends_with(".epub"));
  });
  ASSERT_EQ(t.on_b({"books"}).status, 0);
  ASSERT_FALSE(fs::exists(t.lib_b + "/Ann Author/Renamed/.quelp"));
  t.sync->exchange();
  t.settle();
  for (const auto& [home, lib] : {std::pair{&t.home_a, t.lib_a}, std::pair{&t.home_b, t.lib_b}}) {
    const format::JsonValue shown = t.json(*home, lib, {"show", t.ids[0]});
    const format::JsonValue* editions = shown.find("editions");
    ASSERT_TRUE(editions && editions->is_array()) << format::to_json(shown);
    EXPECT_EQ(editions->as_array().size(), 2u) << format::to_json(shown);
    for (const format::JsonValue& edition : editions->as_array()) {
      const format::JsonValue* file = edition.find("file");
      ASSERT_TRUE(file && file->is_string()) << format::to_json(shown);
      EXPECT_TRUE(fs::is_regular_file(lib + "/" + shown.find("path")->as_string() + "/" + file->as_string()))
          << format::to_json(shown);
    }
    const std::string report = t.check_on(*home, lib);
    EXPECT_THAT(report, Not(HasSubstr("delete --missing"))) << report;
    EXPECT_THAT(report, Not(HasSubstr("no .quelp folder"))) << report;
  }
  EXPECT_EQ(files_below(t.lib_a), files_below(t.lib_b));
}

TEST_F(TwoDeviceFolders, TheKeptBooksRenamedFileArrivingAfterItsLogWentElsewhereIsFound) {
  expect_renamed_file_found_after_merge(*this, 0);
}

TEST_F(TwoDeviceFolders, TheMergedBooksRenamedFileArrivingAfterItsLogWentElsewhereIsFound) {
  expect_renamed_file_found_after_merge(*this, 1);
}

// The lines of the library's own logs (its root .quelp folder).
std::vector<std::string> root_log_lines(const std::string& lib) {
  std::vector<std::string> lines;
  for (const auto& entry : fs::directory_iterator(lib + "/.quelp")) {
    if (entry.path().extension() != ".jsonl") continue;
    std::string text = core::testing::read_file(entry.path().string());
    for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
      end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(at, end - at));
    }
  }
  return lines;
}

// One book merged into two different books, one on each device, before they
// sync: the library keeps one of the merges, both kept books stay, no third
// merge is inferred from the other kept book's folder, and the merged book's
// edition ends up in one book with its file.
TEST_F(TwoDeviceFolders, OneBookMergedIntoTwoKeepsBothKeptBooks) {
  const std::string merged_edition =
      json(home_a, lib_a, {"show", ids[0]}).find("editions")->as_array().at(0).find("id")->as_string();
  ASSERT_EQ(on_a({"merge", ids[0], ids[1]}).status, 0);
  ASSERT_EQ(on_b({"merge", ids[0], ids[2]}).status, 0);
  sync->exchange();
  settle();

  for (const auto& [home, lib] : {std::pair{&home_a, lib_a}, std::pair{&home_b, lib_b}}) {
    std::set<std::string> listed;
    const format::JsonValue books = json(*home, lib, {"books"});
    for (const format::JsonValue& book : books.as_array()) listed.insert(book.find("id")->as_string());
    EXPECT_EQ(listed, (std::set<std::string>{ids[1], ids[2]})) << lib;

    int merges = 0;
    for (const std::string& line : root_log_lines(lib)) merges += line.find("\"book.merged\"") != std::string::npos;
    EXPECT_EQ(merges, 2) << "a merge nobody asked for in " << lib;

    // The merged book's edition is in one of the kept books, its file there.
    int holding = 0;
    for (const std::string& id : {ids[1], ids[2]}) {
      const format::JsonValue shown = json(*home, lib, {"show", id});
      for (const format::JsonValue& edition : shown.find("editions")->as_array()) {
        if (edition.find("id")->as_string() != merged_edition) continue;
        ++holding;
        const std::string file = lib + "/" + shown.find("path")->as_string() + "/" + edition.find("file")->as_string();
        EXPECT_TRUE(fs::is_regular_file(file)) << file;
      }
    }
    EXPECT_EQ(holding, 1) << lib;

    const std::string report = check_on(*home, lib);
    EXPECT_THAT(report, Not(HasSubstr("Remove one of the folders"))) << report;
    EXPECT_THAT(report, Not(HasSubstr("delete --missing"))) << report;
  }
  EXPECT_EQ(files_below(lib_a), files_below(lib_b));
}

// A merges @1 into @2; B gets the library's record of the merge before the
// merge's moves, so @2 lists @1's edition under @2's edition folder, its file
// still in @1's old folder. B removes that edition: @2's own edition keeps
// its file, on both devices, and check advises no delete --missing.
TEST_F(TwoDeviceFolders, RemovingAMergedEditionWhoseMovesHaveNotArrivedKeepsTheKeptBooksFile) {
  auto edition_of = [&](const std::string& id) {
    return json(home_a, lib_a, {"show", id}).find("editions")->as_array().at(0).find("id")->as_string();
  };
  const std::string merged_edition = edition_of(ids[0]);
  const std::string kept_edition = edition_of(ids[1]);
  ASSERT_EQ(on_a({"merge", ids[0], ids[1]}).status, 0);
  sync->deliver(lib_a, lib_b, [](const std::string& path) { return path.starts_with(".quelp/"); });
  Outcome removed = on_b({"remove", "--force", ids[1], merged_edition});
  ASSERT_EQ(removed.status, 0) << removed.err;
  sync->exchange();
  settle();

  for (const auto& [home, lib] : {std::pair{&home_a, lib_a}, std::pair{&home_b, lib_b}}) {
    const format::JsonValue shown = json(*home, lib, {"show", ids[1]});
    bool listed = false;
    for (const format::JsonValue& edition : shown.find("editions")->as_array()) {
      if (edition.find("id")->as_string() != kept_edition) continue;
      listed = true;
      const format::JsonValue* file = edition.find("file");
      ASSERT_TRUE(file && file->is_string()) << format::to_json(shown);
      EXPECT_TRUE(fs::is_regular_file(lib + "/" + shown.find("path")->as_string() + "/" + file->as_string()))
          << format::to_json(shown);
    }
    EXPECT_TRUE(listed) << format::to_json(shown);
    const std::string report = check_on(*home, lib);
    EXPECT_THAT(report, Not(HasSubstr("delete --missing"))) << report;
  }
}

// Both devices list the books of `listed` (by position), and every merge
// their library logs record is one of `asked` (merged, kept; by position).
void expect_only_merges_asked(TwoDeviceFolders& t, const std::set<int>& listed,
                              const std::set<std::pair<int, int>>& asked) {
  std::set<std::string> expected;
  for (int i : listed) expected.insert(t.ids[i]);
  for (const auto& [home, lib] : {std::pair{&t.home_a, t.lib_a}, std::pair{&t.home_b, t.lib_b}}) {
    const format::JsonValue books = t.json(*home, lib, {"books"});
    ASSERT_TRUE(books.is_array()) << lib;
    std::set<std::string> shown;
    for (const format::JsonValue& book : books.as_array()) shown.insert(book.find("id")->as_string());
    EXPECT_EQ(shown, expected) << lib;
    for (const std::string& line : root_log_lines(lib))
      if (line.find("\"book.merged\"") != std::string::npos)
        EXPECT_TRUE(std::ranges::any_of(asked, [&](const std::pair<int, int>& merge) {
          return line.find("\"from\":\"" + t.ids[merge.first] + "\",\"into\":\"" + t.ids[merge.second] + "\"") !=
                 std::string::npos;
        })) << line;
  }
}

// After @1 was merged into @2: both devices list @2 and @3, and every merge
// their library logs record is that one.
void expect_only_the_merge_asked(TwoDeviceFolders& t) { expect_only_merges_asked(t, {1, 2}, {{0, 1}}); }

// A merge whose kept book's folder reaches B before the library's record of
// the merge: B takes the folder as the kept book's (it holds the merge's
// moves of editions), so no merge is inferred the other way round.
TEST_F(TwoDeviceFolders, AMergeArrivingBeforeItsRecordIsNotInferredTheOtherWayRound) {
  ASSERT_EQ(on_a({"merge", ids[0], ids[1]}).status, 0);
  sync->deliver(lib_a, lib_b, [](const std::string& path) { return !path.starts_with(".quelp/"); });
  ASSERT_EQ(on_b({"books"}).status, 0);
  sync->exchange();
  settle();
  expect_only_the_merge_asked(*this);
}

// After B merged @1 into @2, @1's logs lie in `kept` (@2's folder): the
// merge moved them there, or else an opening on a third device empties
// @1's old folder into it, each log under a further name of its device. A
// gets that folder before the library's record of the merge and before B's
// log of the merge's moves of editions. A opens the library, then both
// settle.
void deliver_merged_folder_without_its_moves(TwoDeviceFolders& t, const std::string& kept) {
  const std::string old_app = t.lib_b + "/Ann Author/First Tale/.quelp";
  const std::string kept_app = t.lib_b + "/" + kept + "/.quelp";
  ASSERT_TRUE(fs::is_directory(kept_app));
  if (fs::is_directory(old_app)) {
    for (const auto& log : fs::directory_iterator(old_app)) {
      const std::string name = log.path().filename().string();
      fs::rename(log.path(), kept_app + "/" + name.substr(0, name.find('.')) + ".2.jsonl");
    }
    fs::remove_all(t.lib_b + "/Ann Author/First Tale");
  }
  std::set<std::string> moves;
  for (const auto& log : fs::directory_iterator(kept_app))
    if (core::testing::read_file(log.path().string()).find("\"edition.moved\"") != std::string::npos)
      moves.insert(kept + "/.quelp/" + log.path().filename().string());
  ASSERT_EQ(moves.size(), 1u);
  t.sync->deliver(t.lib_b, t.lib_a,
                  [&](const std::string& path) { return !path.starts_with(".quelp/") && !moves.contains(path); });
  ASSERT_EQ(t.on_a({"books"}).status, 0);
  t.sync->exchange();
  t.settle();
}

// The folder A gets holds @1's import and @2's, @2's edition file under the
// name @2's logs give it and @1's under another. The folder is @2's, so no
// merge of @2 into @1 is inferred.
TEST_F(TwoDeviceFolders, AMergeArrivingBeforeItsRecordAndItsMovesIsNotInferredTheOtherWayRound) {
  ASSERT_EQ(on_b({"merge", ids[0], ids[1]}).status, 0);
  deliver_merged_folder_without_its_moves(*this, "Ann Author/Second Tale");
  expect_only_the_merge_asked(*this);
}

// The same with @2 renamed by a title edit on B before the merge: @2's file
// lies under the name B's log of the edit gives it, not the one @2 was
// imported under, and @1's under another still.
TEST_F(TwoDeviceFolders, AMergeIntoARenamedBookArrivingBeforeItsRecordAndItsMovesIsNotInferredTheOtherWayRound) {
  ASSERT_EQ(on_b({"edit", ids[1], "--title", "Renamed Tale"}).status, 0);
  ASSERT_EQ(on_b({"merge", ids[0], ids[1]}).status, 0);
  deliver_merged_folder_without_its_moves(*this, "Ann Author/Renamed Tale");
  expect_only_the_merge_asked(*this);
}

// B renames @3 by a title edit, merges @1 into @2, then @2 into @3: @3's
// folder holds every log of the three books. A gets those logs before the
// library's records of the merges, before B's log of the second merge's
// moves of editions and before any edition file: the folder then holds the
// first merge's moves into @2, but nothing shows that it is @2's rather
// than @3's, so no merge of @3 into @2 is inferred.
TEST_F(TwoDeviceFolders, ChainedMergesArrivingBeforeTheirRecordsAndFilesAreNotInferredTheOtherWayRound) {
  ASSERT_EQ(on_b({"edit", ids[2], "--title", "Renamed Tale"}).status, 0);
  ASSERT_EQ(on_b({"merge", ids[0], ids[1]}).status, 0);
  ASSERT_EQ(on_b({"merge", ids[1], ids[2]}).status, 0);
  const std::string into_third = "\"to\":\"" + ids[2] + "\"";
  sync->deliver(lib_b, lib_a, [&](const std::string& path) {
    return !path.starts_with(".quelp/") && !path.ends_with(".epub") &&
           core::testing::read_file(lib_b + "/" + path).find(into_third) == std::string::npos;
  });
  ASSERT_EQ(on_a({"books"}).status, 0);
  sync->exchange();
  settle();
  expect_only_merges_asked(*this, {2}, {{0, 1}, {1, 2}});
}

// A book that kept another by a merge on A (its folder holds the merged
// book's lines too), rated on B, then renamed and given a status on A: B's
// log reaches A in the old folder, which then holds nothing else. It is the
// book's own old folder, and the renamed one no folder the merge left, so
// the renamed folder keeps the Book.md A wrote last, and A's status and B's
// rating hold on both.
TEST_F(TwoDeviceFolders, AChangeInTheOldFolderOfARenamedKeptBookHolds) {
  ASSERT_EQ(on_a({"status", ids[1], "read"}).status, 0);
  ASSERT_EQ(on_a({"merge", ids[0], ids[1]}).status, 0);
  sync->exchange();
  settle();
  ASSERT_EQ(on_b({"rate", ids[1], "4"}).status, 0);
  ASSERT_EQ(on_a({"edit", ids[1], "--title", "Title Two"}).status, 0);
  ASSERT_EQ(on_a({"status", ids[1], "reading"}).status, 0);
  sync->deliver(lib_b, lib_a, [](const std::string& path) { return path.find("/.quelp/") != std::string::npos; });
  ASSERT_EQ(on_a({"books"}).status, 0);
  sync->exchange();
  settle();
  for (const format::JsonValue& shown : shown_on_both(ids[1])) {
    EXPECT_EQ(shown.find("title")->as_string(), "Title Two") << format::to_json(shown);
    EXPECT_EQ(shown.find("status")->as_string(), "reading") << format::to_json(shown);
    EXPECT_EQ(rating_of(shown), 4u) << format::to_json(shown);
  }
  const std::string kept = json(home_a, lib_a, {"show", ids[1]}).find("path")->as_string();
  EXPECT_TRUE(fs::exists(lib_a + "/" + kept + "/Book.md")) << kept;
  EXPECT_EQ(files_below(lib_a), files_below(lib_b));
}

// B merged @1 into @2, so B's log in @2's folder was started for @1, and
// gave @2 a status; A then renamed @2. B gets the renamed folder (its own
// log, the Book.md, the EPUB under its new name) before A's log of the
// rename. That folder is @2's, not one the merge left, and B leaves its
// Book.md where it is: A, whose book folder it is, never takes the file as
// deleted, and the status holds on both.
TEST_F(TwoDeviceFolders, ARenamedFolderHoldingALogAMergeMovedKeepsItsBookMd) {
  ASSERT_EQ(on_b({"merge", ids[0], ids[1]}).status, 0);
  ASSERT_EQ(on_b({"status", ids[1], "reading"}).status, 0);
  sync->exchange();
  settle();
  ASSERT_EQ(on_a({"edit", ids[1], "--title", "Title Two"}).status, 0);
  const std::string renamed = "Ann Author/Title Two/";
  sync->deliver(lib_a, lib_b, [&](const std::string& path) {
    if (!path.starts_with(renamed)) return false;
    if (path.find("/.quelp/") == std::string::npos) return true;
    // The log whose first line starts it for @1: B's, which the merge moved.
    const std::string log = core::testing::read_file(lib_a + "/" + path);
    const std::string first = log.substr(0, log.find('\n'));
    return first.find("\"log.started\"") != std::string::npos && first.find(ids[0]) != std::string::npos;
  });
  ASSERT_EQ(on_b({"books"}).status, 0);
  EXPECT_TRUE(fs::exists(lib_b + "/" + renamed + "Book.md"));
  sync->exchange();
  settle();
  for (const format::JsonValue& shown : shown_on_both(ids[1])) {
    EXPECT_EQ(shown.find("title")->as_string(), "Title Two") << format::to_json(shown);
    EXPECT_EQ(shown.find("status")->as_string(), "reading") << format::to_json(shown);
  }
  EXPECT_EQ(files_below(lib_a), files_below(lib_b));
}

// B rated @1 in its folder while A renamed it. A takes B's log into the new
// folder; B gets A's removals first and sees the old folder hold its Book.md
// alone (with `as_copy`, as a syncing service's conflict copy of another
// Book.md there), then the new folder. The file in the old folder is the
// book's, not deleted by the person: B records no deletion, and the rating
// holds on both.
void expect_book_md_left_in_old_folder_kept(TwoDeviceFolders& t, bool as_copy) {
  ASSERT_EQ(t.on_a({"edit", t.ids[0], "--title", "Title A"}).status, 0);
  ASSERT_EQ(t.on_b({"rate", t.ids[0], "4"}).status, 0);
  const std::string old_folder = "Ann Author/First Tale/", new_folder = "Ann Author/Title A/";
  t.sync->deliver(t.lib_b, t.lib_a, [&](const std::string& path) { return path.find("/.quelp/") != std::string::npos; });
  ASSERT_EQ(t.on_a({"books"}).status, 0);
  t.sync->deliver(t.lib_a, t.lib_b, [&](const std::string& path) { return path.starts_with(old_folder); });
  remove_empty_folders(t.lib_b);
  const std::string left = t.lib_b + "/" + old_folder + "Book.md";
  ASSERT_TRUE(fs::exists(left));
  if (as_copy) {
    fs::rename(left, t.lib_b + "/" + old_folder + "Book.sync-conflict-20261227-101500-PEERDEV.md");
    core::testing::write_file(left, "---\nstatus: unread\n---\n");
  }
  ASSERT_EQ(t.on_b({"books"}).status, 0);
  t.sync->deliver(t.lib_a, t.lib_b, [&](const std::string& path) { return path.starts_with(new_folder); });
  ASSERT_EQ(t.on_b({"books"}).status, 0);
  const format::JsonValue on_b_now = t.json(t.home_b, t.lib_b, {"show", t.ids[0]});
  EXPECT_EQ(rating_of(on_b_now), 4u) << format::to_json(on_b_now);
  if (as_copy) return;  // the copy is the person's to settle
  t.sync->exchange();
  t.settle();
  for (const format::JsonValue& shown : t.shown_on_both(t.ids[0])) {
    EXPECT_EQ(shown.find("title")->as_string(), "Title A") << format::to_json(shown);
    EXPECT_EQ(rating_of(shown), 4u) << format::to_json(shown);
  }
  EXPECT_EQ(files_below(t.lib_a), files_below(t.lib_b));
}

TEST_F(TwoDeviceFolders, ABookMdLeftInTheOldFolderOfARenamedBookIsNotTakenAsDeleted) {
  expect_book_md_left_in_old_folder_kept(*this, false);
}

TEST_F(TwoDeviceFolders, ABookMdCopyLeftInTheOldFolderOfARenamedBookIsNotTakenAsDeleted) {
  expect_book_md_left_in_old_folder_kept(*this, true);
}

// What of A's rename reaches B first, beside the new folder's copy of B's
// own log: the Book.md there and the removal of A's log from the old folder,
// with or without the EPUB's removal; or only the removal of B's log and the
// Book.md from the old folder.
enum class RenameFirst { BookMdAndEpubRemoval, BookMd, OwnLogRemoval };

// B gave @1 a collection and a rating; A renamed it, moving B's log and the
// Book.md with it. B gets part of the rename (`first`), but neither A's log
// in the new folder nor the EPUB there: no log B holds tells of the rename.
// B neither moves the book back nor empties the new folder into the old one
// (following the move when the old folder no longer holds the EPUB, keeping
// both folders while it does), nor takes the Book.md on its way as deleted,
// so the service doesn't take the Book.md out of both folders, and B's
// changes hold on both.
void expect_rename_delivered_before_its_own_log_not_undone(TwoDeviceFolders& t, RenameFirst first) {
  ASSERT_EQ(t.on_b({"collections", "add", "Shelf", t.ids[0]}).status, 0);
  ASSERT_EQ(t.on_b({"rate", t.ids[0], "4"}).status, 0);
  t.sync->exchange();
  t.settle();
  ASSERT_EQ(t.on_a({"edit", t.ids[0], "--title", "Title A"}).status, 0);
  const std::string old_folder = "Ann Author/First Tale/", new_folder = "Ann Author/Title A/";
  const bool own_log_first = first == RenameFirst::OwnLogRemoval;
  t.sync->deliver(t.lib_a, t.lib_b, [&](const std::string& path) {
    if (path.starts_with(new_folder + ".quelp/"))
      return core::testing::read_file(t.lib_a + "/" + path).find("\"book.imported\"") == std::string::npos;
    if (path.starts_with(new_folder)) return !own_log_first && !path.ends_with(".epub");
    if (path.starts_with(old_folder + ".quelp/"))
      return (core::testing::read_file(t.lib_b + "/" + path).find("\"book.imported\"") != std::string::npos) !=
             own_log_first;
    if (own_log_first) return path == old_folder + "Book.md";
    return first == RenameFirst::BookMdAndEpubRemoval && path.starts_with(old_folder) && path.ends_with(".epub");
  });
  ASSERT_EQ(t.on_b({"books"}).status, 0);
  ASSERT_NE(fs::exists(t.lib_b + "/" + new_folder + "Book.md"), own_log_first);
  EXPECT_EQ(rating_of(t.json(t.home_b, t.lib_b, {"show", t.ids[0]})), 4u);
  // A change B makes meanwhile starts its log again in the old folder, which
  // still holds the EPUB; the new folder still holds the earlier log.
  if (own_log_first) {
    ASSERT_EQ(t.on_b({"status", t.ids[0], "reading"}).status, 0);
    ASSERT_EQ(t.on_b({"books"}).status, 0);
    EXPECT_TRUE(fs::exists(t.lib_b + "/" + new_folder + ".quelp"));
  }
  t.sync->exchange();
  t.settle();
  for (const format::JsonValue& shown : t.shown_on_both(t.ids[0])) {
    EXPECT_EQ(shown.find("title")->as_string(), "Title A") << format::to_json(shown);
    EXPECT_EQ(rating_of(shown), 4u) << format::to_json(shown);
    EXPECT_TRUE(in_collection(shown, "Shelf")) << format::to_json(shown);
    if (own_log_first) EXPECT_EQ(shown.find("status")->as_string(), "reading") << format::to_json(shown);
  }
  EXPECT_TRUE(fs::exists(t.lib_a + "/" + new_folder + "Book.md"));
  EXPECT_EQ(files_below(t.lib_a), files_below(t.lib_b));
}

TEST_F(TwoDeviceFolders, ARenameDeliveredBeforeItsOwnLogIsFollowedNotUndone) {
  expect_rename_delivered_before_its_own_log_not_undone(*this, RenameFirst::BookMdAndEpubRemoval);
}

TEST_F(TwoDeviceFolders, ARenameDeliveredBeforeItsOwnLogAndItsEpubIsNotUndone) {
  expect_rename_delivered_before_its_own_log_not_undone(*this, RenameFirst::BookMd);
}

TEST_F(TwoDeviceFolders, ARenameThatTookThisDevicesLogAndBookMdFirstIsNotUndone) {
  expect_rename_delivered_before_its_own_log_not_undone(*this, RenameFirst::OwnLogRemoval);
}

// A third device on A's folder renames @1, which B had rated, moving A's
// and B's logs and the Book.md with it. B gets only the new folder's copy
// of A's log and the Book.md: the logs of the old folder, its Book.md and
// the EPUB are still there, and no log B holds tells of the rename. B keeps
// the new folder rather than emptying it into the old one, which would take
// the Book.md out of the renamer's folder and read there as the person's
// deletion.
TEST_F(TwoDeviceFolders, ARenameElsewhereThatBroughtOnlyCopiesOfTheOldLogsIsNotUndone) {
  ASSERT_EQ(on_b({"rate", ids[0], "4"}).status, 0);
  sync->exchange();
  settle();
  const Home home_c;
  ASSERT_EQ(on(home_c, lib_a, {"edit", ids[0], "--title", "Title C"}).status, 0);
  const std::string new_folder = "Ann Author/Title C/";
  sync->deliver(lib_a, lib_b, [&](const std::string& path) {
    if (path.starts_with(new_folder + ".quelp/"))  // A's log, which holds the import
      return core::testing::read_file(lib_a + "/" + path).find("\"book.imported\"") != std::string::npos;
    return path == new_folder + "Book.md";
  });
  ASSERT_EQ(on_b({"books"}).status, 0);
  EXPECT_TRUE(fs::exists(lib_b + "/" + new_folder + "Book.md"));
  sync->exchange();
  settle();
  for (const format::JsonValue& shown : shown_on_both(ids[0])) {
    EXPECT_EQ(shown.find("title")->as_string(), "Title C") << format::to_json(shown);
    EXPECT_EQ(rating_of(shown), 4u) << format::to_json(shown);
  }
  EXPECT_EQ(rating_of(json(home_c, lib_a, {"show", ids[0]})), 4u);
  EXPECT_EQ(files_below(lib_a), files_below(lib_b));
}

// B rated @1 and A set its status; A then renames it. B gets only the
// removal of A's log and of the Book.md from the old folder, which still
// holds B's log and the EPUB. A log gone is no person's doing: the folder
// is on its way elsewhere, and B doesn't take the Book.md's absence as the
// person's deletion of the status and the rating.
TEST_F(TwoDeviceFolders, ABookMdGoneWithAnotherDevicesLogIsNotTakenAsDeleted) {
  ASSERT_EQ(on_b({"rate", ids[0], "4"}).status, 0);
  sync->exchange();
  settle();
  ASSERT_EQ(on_a({"status", ids[0], "reading"}).status, 0);
  sync->exchange();
  settle();
  ASSERT_EQ(on_a({"edit", ids[0], "--title", "Title A"}).status, 0);
  const std::string old_folder = "Ann Author/First Tale/";
  sync->deliver(lib_a, lib_b, [&](const std::string& path) {
    if (path.starts_with(old_folder + ".quelp/"))  // A's log, which holds the import
      return core::testing::read_file(lib_b + "/" + path).find("\"book.imported\"") != std::string::npos;
    return path == old_folder + "Book.md";
  });
  ASSERT_FALSE(fs::exists(lib_b + "/" + old_folder + "Book.md"));
  ASSERT_EQ(on_b({"books"}).status, 0);
  EXPECT_EQ(rating_of(json(home_b, lib_b, {"show", ids[0]})), 4u);
  sync->exchange();
  settle();
  for (const format::JsonValue& shown : shown_on_both(ids[0])) {
    EXPECT_EQ(shown.find("title")->as_string(), "Title A") << format::to_json(shown);
    EXPECT_EQ(shown.find("status")->as_string(), "reading") << format::to_json(shown);
    EXPECT_EQ(rating_of(shown), 4u) << format::to_json(shown);
  }
  EXPECT_EQ(files_below(lib_a), files_below(lib_b));
}

// The same for an Edition.md: B highlighted @1 and a third device, C, set
// its status on A's copy; C then renames it there, and B gets only the
// removal of C's log and of the Edition.md from the old folder. The
// highlight isn't taken as deleted by the person, now or at the next
// opening before the rest comes.
TEST_F(TwoDeviceFolders, AnEditionMdGoneWithAnotherDevicesLogIsNotTakenAsDeleted) {
  const Home home_c;
  ASSERT_EQ(on_b({"annotations", "add", ids[0], "--text", "First Tale goes on"}).status, 0);
  sync->exchange();
  settle();
  ASSERT_EQ(on(home_c, lib_a, {"status", ids[0], "reading"}).status, 0);
  sync->exchange();
  settle();
  const std::string old_folder = "Ann Author/First Tale/";
  std::set<std::string> logs_before;
  for (const auto& entry : fs::directory_iterator(lib_a + "/" + old_folder + ".quelp"))
    logs_before.insert(entry.path().filename().string());
  ASSERT_EQ(on(home_c, lib_a, {"edit", ids[0], "--title", "Title C"}).status, 0);
  // C's log is the one that holds C's status and no import or highlight.
  sync->deliver(lib_a, lib_b, [&](const std::string& path) {
    if (path.starts_with(old_folder + ".quelp/")) {
      const std::string bytes = core::testing::read_file(lib_b + "/" + path);
      return bytes.find("\"status.updated\"") != std::string::npos &&
             bytes.find("\"book.imported\"") == std::string::npos &&
             bytes.find("\"annotation.created\"") == std::string::npos;
    }
    return path == old_folder + "Ebook/Edition.md";
  });
  ASSERT_FALSE(fs::exists(lib_b + "/" + old_folder + "Ebook/Edition.md"));
  ASSERT_EQ(logs_before.size(), 3u);
  ASSERT_EQ(std::distance(fs::directory_iterator(lib_b + "/" + old_folder + ".quelp"), fs::directory_iterator()), 2);
  ASSERT_EQ(on_b({"books"}).status, 0);
  ASSERT_EQ(on_b({"books"}).status, 0);
  EXPECT_EQ(json(home_b, lib_b, {"show", ids[0]}).find("highlights")->as_u64(), 1u);
  sync->exchange();
  settle();
  for (const format::JsonValue& shown : shown_on_both(ids[0])) {
    EXPECT_EQ(shown.find("title")->as_string(), "Title C") << format::to_json(shown);
    EXPECT_EQ(shown.find("highlights")->as_u64(), 1u) << format::to_json(shown);
  }
  EXPECT_EQ(files_below(lib_a), files_below(lib_b));
}

// A put @1 in a collection; a third device, C, renames it on A's copy. B,
// which never wrote to the book, gets the move's removals from the old
// folder but the EPUB's, and the new folder's Book.md, and opens: the book
// has no log on B then. A's log comes to the new folder next. Every log
// went there, so B doesn't empty it back into the old folder, which holds
// only the EPUB, and the collection stays on both once the rest comes.
TEST_F(TwoDeviceFolders, ARenameWhoseEpubIsLeftInTheOldFolderWithoutLogsIsNotEmptiedBack) {
  const Home home_c;
  ASSERT_EQ(on_a({"collections", "add", "Shelf", ids[0]}).status, 0);
  sync->exchange();
  settle();
  ASSERT_EQ(on(home_c, lib_a, {"edit", ids[0], "--title", "Title C"}).status, 0);
  const std::string old_folder = "Ann Author/First Tale/", new_folder = "Ann Author/Title C/";
  sync->deliver(lib_a, lib_b, [&](const std::string& path) {
    return (path.starts_with(old_folder) && !path.ends_with(".epub")) || path == new_folder + "Book.md";
  });
  for (const auto& [path, bytes] : files_below(lib_b)) ASSERT_FALSE(path.starts_with(old_folder + ".quelp/")) << path;
  ASSERT_EQ(on_b({"books"}).status, 0);
  sync->deliver(lib_a, lib_b, [&](const std::string& path) {  // A's log, which holds the import
    return path.starts_with(new_folder + ".quelp/") &&
           core::testing::read_file(lib_a + "/" + path).find("\"book.imported\"") != std::string::npos;
  });
  ASSERT_EQ(on_b({"books"}).status, 0);
  EXPECT_TRUE(fs::exists(lib_b + "/" + new_folder + "Book.md"));
  sync->exchange();
  settle();
  for (const format::JsonValue& shown : shown_on_both(ids[0])) {
    EXPECT_EQ(shown.find("title")->as_string(), "Title C") << format::to_json(shown);
    EXPECT_EQ(shown.find("collections")->as_array().size(), 1u) << format::to_json(shown);
  }
  EXPECT_EQ(files_below(lib_a), files_below(lib_b));
}

// B rated @1, then renamed it. A gets the new folder's logs and the removal
// of the old folder's Book.md first, and opens the book in both folders
// (the old one still holds the EPUB); then the rest of the old folder goes,
// while the new folder's Book.md and EPUB are still on their way. The
// Book.md A last saw was in the old folder: its absence from the new one
// is no deletion of the person's.
TEST_F(TwoDeviceFolders, ABookMdNotYetInTheFolderARenameMovedItToIsNotTakenAsDeleted) {
  ASSERT_EQ(on_b({"rate", ids[0], "4"}).status, 0);
  sync->exchange();
  settle();
  ASSERT_EQ(on_b({"edit", ids[0], "--title", "Title B"}).status, 0);
  const std::string old_folder = "Ann Author/First Tale/", new_folder = "Ann Author/Title B/";
  sync->deliver(lib_b, lib_a, [&](const std::string& path) {
    return path.starts_with(new_folder + ".quelp/") || path == old_folder + "Book.md";
  });
  ASSERT_EQ(on_a({"books"}).status, 0);
  sync->deliver(lib_b, lib_a, [&](const std::string& path) { return path.starts_with(old_folder); });
  remove_empty_folders(lib_a);
  ASSERT_FALSE(fs::exists(lib_a + "/" + old_folder)) << ::testing::PrintToString(files_below(lib_a));
  ASSERT_EQ(on_a({"books"}).status, 0);
  EXPECT_EQ(rating_of(json(home_a, lib_a, {"show", ids[0]})), 4u);
  sync->exchange();
  settle();
  for (const format::JsonValue& shown : shown_on_both(ids[0])) {
    EXPECT_EQ(shown.find("title")->as_string(), "Title B") << format::to_json(shown);
    EXPECT_EQ(rating_of(shown), 4u) << format::to_json(shown);
  }
  EXPECT_EQ(files_below(lib_a), files_below(lib_b));
}

// The anchor id ("^…") of the one annotation an Edition.md shows.
std::string only_anchor(const std::string& edition_md) {
  const std::size_t at = edition_md.find("\n^");
  if (at == std::string::npos || edition_md.find("\n^", at + 1) != std::string::npos) return "";
  return edition_md.substr(at + 2, edition_md.find('\n', at + 2) - at - 2);
}

// A and B each highlighted @1, so their Edition.md differ; B gets A's log
// (whose write is the later) but keeps its own file, and takes its own
// highlight out of it by hand. The edit was made to B's version: B's
// highlight goes and A's stays, on both devices.
TEST_F(TwoDeviceFolders, AHandEditOfAnEditionMdIsReadAgainstTheVersionItWasMadeFrom) {
  const std::string edition_md = "Ann Author/First Tale/Ebook/Edition.md";
  ASSERT_EQ(on_b({"annotations", "add", ids[0], "--text", "First Tale goes on"}).status, 0);
  const std::string from_b = only_anchor(core::testing::read_file(lib_b + "/" + edition_md));
  ASSERT_EQ(on_a({"annotations", "add", ids[0], "--text", "First Tale goes on"}).status, 0);
  const std::string from_a = only_anchor(core::testing::read_file(lib_a + "/" + edition_md));
  ASSERT_FALSE(from_a.empty());
  ASSERT_FALSE(from_b.empty());
  sync->deliver(lib_a, lib_b, [](const std::string& path) { return path.find("/.quelp/") != std::string::npos; });
  core::testing::write_file(lib_b + "/" + edition_md, "## Annotations\n");
  ASSERT_EQ(on_b({"books"}).status, 0);
  sync->exchange();
  settle();
  for (const std::string& lib : {lib_a, lib_b}) {
    const std::string shown = core::testing::read_file(lib + "/" + edition_md);
    EXPECT_THAT(shown, HasSubstr(from_a)) << lib;
    EXPECT_THAT(shown, Not(HasSubstr(from_b))) << lib;
  }
  for (const auto& [path, bytes] : files_below(lib_a))
    if (path.ends_with(".jsonl"))
      EXPECT_THAT(bytes, Not(HasSubstr("\"annotation.deleted\",\"data\":{\"id\":\"" + from_a))) << path;
  EXPECT_EQ(files_below(lib_a), files_below(lib_b));
}

// A deletes a book while B, not knowing, edits its publisher: B's log of the
// book holds only the edit, and A's log, which added the edition, goes with
// the deletion while the EPUB B rewrote is kept. The book comes back on both
// devices with its edition and B's publisher, whether B gets the deletion
// with its removals or first the deletion alone (B then restores the book
// while A's log is still there). An edit made before the deletion doesn't
// bring the book back.
enum class EditBesideDeletion : std::uint8_t { DeletionThenEdit, DeletionReachesBFirst, EditThenDeletion };

void expect_edit_beside_deletion(TwoDeviceFolders& t, EditBesideDeletion order) {
  const std::string book = t.ids[0];
  const bool edit_first = order == EditBesideDeletion::EditThenDeletion;
  if (edit_first) ASSERT_EQ(t.on_b({"edit", book, "--publisher", "Press B"}).status, 0);
  ASSERT_EQ(t.on_a({"delete", "--force", book}).status, 0);
  if (!edit_first) ASSERT_EQ(t.on_b({"edit", book, "--publisher", "Press B"}).status, 0);
  if (order == EditBesideDeletion::DeletionReachesBFirst) {
    t.sync->deliver(t.lib_a, t.lib_b,
                    [](const std::string& path) { return path.starts_with(".quelp/") && path.ends_with(".jsonl"); });
    ASSERT_EQ(t.json(t.home_b, t.lib_b, {"books"}).as_array().size(), 3u);
  }
  t.sync->exchange();
  t.settle();
  for (const auto& [home, lib] : {std::pair{&t.home_a, &t.lib_a}, std::pair{&t.home_b, &t.lib_b}}) {
    const format::JsonValue books = t.json(*home, *lib, {"books"});
    const bool listed = std::ranges::any_of(
        books.as_array(), [&](const format::JsonValue& one) { return one.find("id")->as_string() == book; });
    EXPECT_EQ(listed, !edit_first) << *lib;
    if (!listed) continue;
    const format::JsonValue shown = t.json(*home, *lib, {"show", book});
    EXPECT_EQ(shown.find("editions")->as_array().size(), 1u) << format::to_json(shown);
    ASSERT_NE(shown.find("publishers"), nullptr) << format::to_json(shown);
    EXPECT_EQ(format::to_json(*shown.find("publishers")), "[\"Press B\"]") << *lib;
    EXPECT_EQ(t.check_on(*home, *lib), "") << *lib;
  }
  EXPECT_EQ(files_below(t.lib_a), files_below(t.lib_b));
}

TEST_F(TwoDeviceFolders, ABookDeletedWhileEditedElsewhereComesBackWithItsEdition) {
  expect_edit_beside_deletion(*this, EditBesideDeletion::DeletionThenEdit);
}

TEST_F(TwoDeviceFolders, ABookRestoredBeforeTheLogThatAddedItsEditionWentKeepsTheEdition) {
  expect_edit_beside_deletion(*this, EditBesideDeletion::DeletionReachesBFirst);
}

TEST_F(TwoDeviceFolders, ABookEditedElsewhereBeforeItsDeletionStaysDeleted) {
  expect_edit_beside_deletion(*this, EditBesideDeletion::EditThenDeletion);
}

// On both devices, book `id` is in `folder` with `editions` editions, each
// with its file there, `gone` (a folder it had) is no more, check advises
// nothing, and the devices hold the same files.
void expect_in_one_folder(TwoDeviceFolders& t, const std::string& id, const std::string& folder,
                          std::size_t editions, const std::string& gone) {
  for (const auto& [home, lib] : {std::pair{&t.home_a, t.lib_a}, std::pair{&t.home_b, t.lib_b}}) {
    const format::JsonValue shown = t.json(*home, lib, {"show", id});
    EXPECT_EQ(shown.find("path")->as_string(), folder) << format::to_json(shown);
    const format::JsonValue& listed = *shown.find("editions");
    ASSERT_EQ(listed.as_array().size(), editions) << format::to_json(shown);
    for (const format::JsonValue& edition : listed.as_array()) {
      const format::JsonValue* file = edition.find("file");
      ASSERT_TRUE(file && file->is_string()) << format::to_json(shown);
      EXPECT_TRUE(fs::is_regular_file(lib + "/" + folder + "/" + file->as_string())) << file->as_string();
    }
    if (!gone.empty()) EXPECT_FALSE(fs::exists(lib + "/" + gone)) << lib;
    EXPECT_EQ(t.check_on(*home, lib), "") << lib;
  }
  EXPECT_EQ(files_below(t.lib_a), files_below(t.lib_b));
}

// A merges @1 into @2 while B, not knowing, gives a book of the merge a new
// title, which renames its folder (and rewrites the edition's file): the
// kept book @2, whose old folder then holds the edition the merge moved in,
// or the merged book @1, whose renamed folder then holds the edition's
// rewritten file while the merge moved the earlier one. `merge_first` says
// which of the two was made first; with `merge_on_b` the roles swap, and the
// merging device's log in the kept book's folder then holds the merge's
// moves but not the merged book's edition. Once synced, @2 is in one
// folder with both editions' files, the new title holds, and check advises
// removing no folder.
struct MergeBesideRename {
  int retitled;  // 0 for @1, 1 for @2
  bool merge_first;
  bool merge_on_b = false;  // the device that renames is then A, which imported the books
};

void expect_merge_beside_rename_joined(TwoDeviceFolders& t, MergeBesideRename c) {
  const std::string retitled = t.ids[c.retitled];
  // A then rates the kept book, so that its own log of @2 changes after
  // the merge.
  const Home& merger = c.merge_on_b ? t.home_b : t.home_a;
  const Home& renamer = c.merge_on_b ? t.home_a : t.home_b;
  const std::string& merger_lib = c.merge_on_b ? t.lib_b : t.lib_a;
  const std::string& renamer_lib = c.merge_on_b ? t.lib_a : t.lib_b;
  auto merge = [&] {
    ASSERT_EQ(t.on(merger, merger_lib, {"status", t.ids[0], "read"}).status, 0);
    ASSERT_EQ(t.on(merger, merger_lib, {"merge", t.ids[0], t.ids[1]}).status, 0);
    ASSERT_EQ(t.on(merger, merger_lib, {"rate", t.ids[1], "4"}).status, 0);
  };
  auto rename = [&] { ASSERT_EQ(t.on(renamer, renamer_lib, {"edit", retitled, "--title", "Title New"}).status, 0); };
  if (c.merge_first) merge();
  rename();
  if (!c.merge_first) merge();
  t.sync->exchange();
  t.settle();
  for (const auto& [home, lib] : {std::pair{&t.home_a, t.lib_a}, std::pair{&t.home_b, t.lib_b}}) {
    const format::JsonValue shown = t.json(*home, lib, {"show", t.ids[1]});
    const format::JsonValue* editions = shown.find("editions");
    ASSERT_TRUE(editions && editions->is_array()) << format::to_json(shown);
    EXPECT_EQ(editions->as_array().size(), 2u) << format::to_json(shown);
    EXPECT_EQ(shown.find("status")->as_string(), "read") << format::to_json(shown);
    EXPECT_EQ(rating_of(shown), 4u) << format::to_json(shown);
    std::set<std::string> titles{shown.find("title")->as_string()};
    for (const format::JsonValue& edition : editions->as_array()) {
      const format::JsonValue* file = edition.find("file");
      ASSERT_TRUE(file && file->is_string()) << format::to_json(shown);
      const std::string full = lib + "/" + shown.find("path")->as_string() + "/" + file->as_string();
      EXPECT_TRUE(fs::is_regular_file(full)) << full << ::testing::PrintToString(files_below(lib));
      // The title an edition has: the "before" of a title edit not made.
      const format::JsonValue dry = t.json(
          *home, lib, {"edit", t.ids[1], "--edition", edition.find("id")->as_string(), "--title", "X", "--dry-run"});
      const format::JsonValue* changes = dry.find("changes");
      ASSERT_TRUE(changes && changes->is_array() && changes->as_array().size() == 1) << format::to_json(dry);
      titles.insert(changes->as_array().front().find("before")->as_string());
    }
    EXPECT_TRUE(titles.contains("Title New")) << ::testing::PrintToString(titles);
    const std::string report = t.check_on(*home, lib);
    EXPECT_THAT(report, Not(HasSubstr("Remove one of the folders"))) << report;
    EXPECT_THAT(report, Not(HasSubstr("delete --missing"))) << report;
  }
  EXPECT_EQ(files_below(t.lib_a), files_below(t.lib_b));
}

// B merges @1 into @2; A, which made both books, then removes @2's own
// edition, so the edition left is the merged one, whose file lies in @2's
// folder under a name only the merged book's old folder logs. That folder
// (first in path order, holding logs alone) is not taken as the book's: the
// edition's file is found in @2's folder on both devices.
TEST_F(TwoDeviceFolders, AMergedEditionLeftAloneByARemovalKeepsItsFile) {
  const std::string own_edition =
      json(home_a, lib_a, {"show", ids[1]}).find("editions")->as_array().at(0).find("id")->as_string();
  ASSERT_EQ(on_b({"merge", ids[0], ids[1]}).status, 0);
  sync->exchange();
  settle();
  ASSERT_EQ(on_a({"remove", "--force", ids[1], own_edition}).status, 0);
  sync->exchange();
  settle();
  expect_in_one_folder(*this, ids[1], "Ann Author/Second Tale", 1, "");
}

// A renames @2 while B rates it and merges @1 into it, before they sync:
// the renamed folder holds @2's own edition, the folder it had before B's
// log, the merged book's logs and the merged edition. The book ends in the
// renamed folder with both editions and their files and B's rating, on both
// devices.
TEST_F(TwoDeviceFolders, AMergeIntoABookRenamedElsewhereEndsInTheRenamedFolder) {
  ASSERT_EQ(on_a({"edit", ids[1], "--title", "Title Two"}).status, 0);
  ASSERT_EQ(on_b({"rate", ids[1], "4"}).status, 0);
  ASSERT_EQ(on_b({"merge", ids[0], ids[1]}).status, 0);
  sync->exchange();
  settle();
  expect_in_one_folder(*this, ids[1], "Ann Author/Title Two", 2, "Ann Author/Second Tale");
  for (const format::JsonValue& shown : shown_on_both(ids[1])) EXPECT_EQ(rating_of(shown), 4u);
}

// A merges @1 into @2 while B renames @2, before they sync; then B's log of
// the rename goes back into the folder @2 had before (a third device that
// got the renamed folder's logs alone emptied them there). That folder holds
// the merged edition and the log naming the renamed file, the renamed folder
// that file and A's log, which names it as it was. The book ends in the
// renamed folder with both editions and their files on both devices.
TEST_F(TwoDeviceFolders, ARenameLogLeftInTheFolderAMergeFilledEndsInTheRenamedFolder) {
  ASSERT_EQ(on_a({"merge", ids[0], ids[1]}).status, 0);
  ASSERT_EQ(on_b({"edit", ids[1], "--title", "Title Two"}).status, 0);
  sync->exchange();
  for (const std::string& lib : {lib_a, lib_b}) {
    ASSERT_TRUE(fs::is_directory(lib + "/Ann Author/Second Tale/.quelp")) << lib;
    int moved = 0;
    for (const auto& log : fs::directory_iterator(lib + "/Ann Author/Title Two/.quelp"))
      if (core::testing::read_file(log.path().string()).find("\"metadata.updated\"") != std::string::npos) {
        fs::rename(log.path(), lib + "/Ann Author/Second Tale/.quelp/" + log.path().filename().string());
        ++moved;
      }
    ASSERT_EQ(moved, 1) << lib;
  }
  settle();
  expect_in_one_folder(*this, ids[1], "Ann Author/Title Two", 2, "Ann Author/Second Tale");
}

TEST_F(TwoDeviceFolders, AMergeBesideALaterRenameOfTheKeptBookEndsInOneFolder) {
  expect_merge_beside_rename_joined(*this, {1, true});
}

TEST_F(TwoDeviceFolders, AMergeBesideAnEarlierRenameOfTheKeptBookEndsInOneFolder) {
  expect_merge_beside_rename_joined(*this, {1, false});
}

TEST_F(TwoDeviceFolders, AMergeBesideALaterRenameOfTheMergedBookEndsInOneFolder) {
  expect_merge_beside_rename_joined(*this, {0, true});
}

TEST_F(TwoDeviceFolders, AMergeBesideAnEarlierRenameOfTheMergedBookEndsInOneFolder) {
  expect_merge_beside_rename_joined(*this, {0, false});
}

TEST_F(TwoDeviceFolders, AMergeBesideALaterRenameOfTheMergedBookByItsImporterEndsInOneFolder) {
  expect_merge_beside_rename_joined(*this, {0, true, true});
}

TEST_F(TwoDeviceFolders, AMergeBesideAnEarlierRenameOfTheMergedBookByItsImporterEndsInOneFolder) {
  expect_merge_beside_rename_joined(*this, {0, false, true});
}

// A merges @1 into @2 and rates @2 while B, not knowing, merges @2 into @3,
// before or after A's merge (`b_first`): each merge gives the edition it
// moves the free name Ebook (2), A's in @2's folder, which B's merge retired
// (A's logs there keep it), B's in @3's. B's merge left A's edition out, as
// its stamp (made before A's move) or its moves of @2's edition alone show.
// Once synced, @3 holds all three editions in its one folder, each with its
// file, A's rating holds, and check advises nothing.
void expect_chained_merges_in_one_folder(TwoDeviceFolders& t, bool b_first) {
  if (b_first) ASSERT_EQ(t.on_b({"merge", t.ids[1], t.ids[2]}).status, 0);
  ASSERT_EQ(t.on_a({"merge", t.ids[0], t.ids[1]}).status, 0);
  ASSERT_EQ(t.on_a({"rate", t.ids[1], "4"}).status, 0);
  if (!b_first) ASSERT_EQ(t.on_b({"merge", t.ids[1], t.ids[2]}).status, 0);
  t.sync->exchange();
  t.settle();
  expect_in_one_folder(t, t.ids[2], "Ann Author/Third Tale", 3, "Ann Author/Second Tale");
  for (const format::JsonValue& shown : t.shown_on_both(t.ids[2])) EXPECT_EQ(rating_of(shown), 4u);
}

TEST_F(TwoDeviceFolders, TwoMergesChainedOnTwoDevicesEndInOneFolder) {
  expect_chained_merges_in_one_folder(*this, false);
}

TEST_F(TwoDeviceFolders, TwoMergesChainedOnTwoDevicesTheRetiringOneFirstEndInOneFolder) {
  expect_chained_merges_in_one_folder(*this, true);
}

// A highlights @1 and B, having had it, merges @1 into @2 and takes the
// highlight out of the merged edition's Edition.md by hand. A gets the
// library's record of the merge and the EPUB the merge moved into @2's
// Ebook (2), but none of the logs that name that place, and opens the
// library: @1's edition is already in @2's folder, so A gives it no third
// edition folder. Once synced, @2 holds both editions in its one folder,
// the highlight is gone on both devices, and check advises nothing.
TEST_F(TwoDeviceFolders, AMergedEditionWhoseMoveArrivedBeforeItsLinesGetsNoFurtherFolder) {
  ASSERT_EQ(on_a({"annotations", "add", ids[0], "--text", "First Tale goes on"}).status, 0);
  sync->exchange();
  ASSERT_EQ(on_b({"merge", ids[0], ids[1]}).status, 0);
  const std::string moved = "Ann Author/Second Tale/Ebook (2)/";
  ASSERT_TRUE(fs::is_regular_file(lib_b + "/" + moved + "Edition.md"));
  core::testing::write_file(lib_b + "/" + moved + "Edition.md", "## Annotations\n");
  sync->deliver(lib_b, lib_a, [&](const std::string& path) {
    return path.starts_with(".quelp/") || (path.starts_with(moved) && path.ends_with(".epub"));
  });
  ASSERT_EQ(on_a({"books"}).status, 0);
  EXPECT_FALSE(fs::exists(lib_a + "/Ann Author/Second Tale/Ebook (3)"));
  sync->exchange();
  settle();
  expect_in_one_folder(*this, ids[1], "Ann Author/Second Tale", 2, "Ann Author/First Tale");
  for (const format::JsonValue& shown : shown_on_both(ids[1]))
    EXPECT_EQ(shown.find("highlights")->as_u64(), 0u) << format::to_json(shown);
}

// A merges @1 into @2; B gets the library's record of the merge alone and
// opens the library, while @1's edition still lies in @1's old folder under
// the name @2's own edition has. The merge's moves are on their way, so B
// leaves the file where it is. A then removes the merged edition: once
// synced, it stays removed and its file is gone on both devices.
TEST_F(TwoDeviceFolders, AMergedEditionRemovedByTheMergerWhileOnlyTheMergeWasKnownElsewhereStaysRemoved) {
  const std::string merged_edition =
      json(home_a, lib_a, {"show", ids[0]}).find("editions")->as_array().at(0).find("id")->as_string();
  ASSERT_EQ(on_a({"merge", ids[0], ids[1]}).status, 0);
  sync->deliver(lib_a, lib_b, [](const std::string& path) { return path.starts_with(".quelp/"); });
  ASSERT_EQ(on_b({"books"}).status, 0);
  ASSERT_EQ(on_a({"remove", "--force", ids[1], merged_edition}).status, 0);
  sync->exchange();
  settle();
  expect_in_one_folder(*this, ids[1], "Ann Author/Second Tale", 1, "Ann Author/First Tale");
}

// A merges @1 into @2 while B, not knowing, merges into @2 a fourth book it
// imported: each merge gives the edition it moves the free name Ebook (2),
// so once synced @2's Ebook (2) holds both EPUBs. A then merges @2 into @3.
// Once synced, @3 holds all four editions in its one folder, each with its
// file, and check advises nothing.
TEST_F(TwoDeviceFolders, TwoEditionsMergedIntoOneEditionFolderEachHaveTheirFileWhenTheirBookIsMerged) {
  const std::string path = dir / "in/Fourth Tale.epub";
  core::testing::write_file(path, core::testing::small_epub("Fourth Tale", "Ann Author"));
  ASSERT_EQ(on_b({"import", path}).status, 0);
  const std::string fourth = json(home_b, lib_b, {"show", "Fourth Tale"}).find("id")->as_string();
  sync->exchange();
  ASSERT_EQ(on_a({"merge", ids[0], ids[1]}).status, 0);
  ASSERT_EQ(on_b({"merge", fourth, ids[1]}).status, 0);
  sync->exchange();
  settle();
  ASSERT_TRUE(fs::is_regular_file(lib_a + "/Ann Author/Second Tale/Ebook (2)/First Tale - Ann Author.epub"));
  ASSERT_TRUE(fs::is_regular_file(lib_a + "/Ann Author/Second Tale/Ebook (2)/Fourth Tale - Ann Author.epub"));
  ASSERT_EQ(on_a({"merge", ids[1], ids[2]}).status, 0);
  sync->exchange();
  settle();
  expect_in_one_folder(*this, ids[2], "Ann Author/Third Tale", 4, "Ann Author/Second Tale");
}

}  // namespace
}  // namespace quelp::testing
