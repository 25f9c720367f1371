// One library used on two devices through a file-syncing service: each
// device has its own home (so its own device ID) and its own copy of the
// library folder, and a stand-in for the service carries files between
// them, all of them or only the ones a test chooses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/library/files/test_epub.h"
#include "core/platform/test_support.h"
#include "format/json.h"
#include "frontend_support.h"

namespace quelp::testing {
namespace {

namespace fs = std::filesystem;

class TwoDevices : public ::testing::Test {
 public:
  struct Device {
    std::string name;
    std::string root;
    Home home;
  };

  core::testing::TempDir dir;
  Device a{"A", dir / "A", {}};
  Device b{"B", dir / "B", {}};
  std::string book;    // the one book's ID
  std::string folder;  // its folder, relative to the library's root
  // What the service last agreed on with both devices: relative path ->
  // bytes.
  std::map<std::string, std::string> agreed;

  // A makes the library with one book; it is copied, file times and all, to
  // B, which opens it once.
  TwoDevices() {
    QuelpRun init;
    init.args = {"init", a.root};
    init.env = a.home.env();
    EXPECT_EQ(run_quelp(init).status, 0);
    const std::string epub = dir / "in/Shared.epub";
    core::testing::write_file(epub, core::testing::small_epub("Shared", "Ann Author"));
    EXPECT_EQ(quelp(a, {"import", epub}).status, 0);
    const format::JsonValue books = json_of(a, {"books"});
    book = books.as_array().at(0).find("id")->as_string();
    folder = books.as_array().at(0).find("path")->as_string();
    fs::copy(a.root, b.root, fs::copy_options::recursive);
    for (const auto& [path, bytes] : files(a)) fs::last_write_time(b.root + "/" + path, modified(a, path));
    agreed = files(a);
    EXPECT_EQ(quelp(b, {"books"}).status, 0);
  }

  Outcome quelp(const Device& d, std::vector<std::string> args) const {
    QuelpRun run;
    run.args = {"--library", d.root};
    run.args.insert(run.args.end(), args.begin(), args.end());
    run.env = d.home.env();
    Outcome out = run_quelp(run);
    EXPECT_EQ(out.status, 0) << d.name << " " << ::testing::PrintToString(args) << "\n" << out.err;
    return out;
  }

  format::JsonValue json_of(const Device& d, std::vector<std::string> args) const {
    args.insert(args.begin(), "--json");
    return format::parse_json(quelp(d, std::move(args)).out).value_or(format::JsonValue());
  }

  // Every file of a device's library but its own caches, by path relative to
  // its root.
  static std::map<std::string, std::string> files(const Device& d) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(d.root); it != fs::recursive_directory_iterator(); ++it) {
      const std::string path = fs::relative(it->path(), d.root).string();
      if (path == ".quelp/cache") it.disable_recursion_pending();
      if (it->is_regular_file()) out[path] = core::testing::read_file(it->path().string());
    }
    return out;
  }

  static fs::file_time_type modified(const Device& d, const std::string& path) {
    return fs::last_write_time(d.root + "/" + path);
  }

  // Copies one file across, with its modification time.
  void copy(const Device& from, const Device& to, const std::string& path, const std::string& as) const {
    fs::create_directories(fs::path(to.root + "/" + as).parent_path());
    fs::copy_file(from.root + "/" + path, to.root + "/" + as, fs::copy_options::overwrite_existing);
    fs::last_write_time(to.root + "/" + as, modified(from, path));
  }

  // Only this file of `from` reaches `to`.
  void deliver(const Device& from, const Device& to, const std::string& path) {
    copy(from, to, path, path);
    agreed[path] = core::testing::read_file(from.root + "/" + path);
  }

  // A whole exchange: a file changed (or added) on one device since the
  // service last agreed on it is copied to the other, one deleted on one and
  // unchanged on the other is deleted there; one changed on both keeps A's
  // version and gets B's beside it as a conflict copy, as the services do.
  void sync() {
    const std::map<std::string, std::string> on_a = files(a), on_b = files(b);
    std::set<std::string> paths;
    for (const auto& side : {on_a, on_b, agreed})
      for (const auto& [path, bytes] : side) paths.insert(path);
    for (const std::string& path : paths) {
      auto state = [&](const std::map<std::string, std::string>& side) {
        auto found = side.find(path);
        return found == side.end() ? std::optional<std::string>() : found->second;
      };
      const std::optional<std::string> was = state(agreed), in_a = state(on_a), in_b = state(on_b);
      const bool changed_a = in_a != was, changed_b = in_b != was;
      if (in_a == in_b) continue;
      if (changed_a && changed_b && in_a && in_b) {
        const fs::path p(path);
        copy(b, a, path, (p.parent_path() / (p.stem().string() + ".sync-conflict-20260101-000000-BBBBBBB" +
                                             p.extension().string())).string());
        copy(a, b, path, path);
      } else if (changed_a) {
        in_a ? copy(a, b, path, path) : (void)fs::remove(b.root + "/" + path);
      } else if (changed_b) {
        in_b ? copy(b, a, path, path) : (void)fs::remove(a.root + "/" + path);
      }
    }
    agreed = files(a);
  }

  // Exchanges and opens on both devices until the libraries agree.
  void settle() {
    for (int round = 0; round < 4; ++round) {
      sync();
      quelp(a, {"books"});
      quelp(b, {"books"});
      if (files(a) == files(b)) return;
    }
    ADD_FAILURE() << "the two libraries never agree";
  }

  std::string book_md() const { return folder + "/Book.md"; }
  std::string edition_md() const { return folder + "/Ebook/Edition.md"; }

  static std::string rating_line(int stars) { return "rating: " + std::to_string(stars); }

  // A person changes the rating in the device's Book.md.
  void hand_edit_rating(const Device& d, int from, int to) const {
    const std::string path = d.root + "/" + book_md();
    std::string text = core::testing::read_file(path);
    ASSERT_NE(text.find(rating_line(from)), std::string::npos) << text;
    text.replace(text.find(rating_line(from)), rating_line(from).size(), rating_line(to));
    core::testing::write_file(path, text);
  }

  // Lets a millisecond clock move on, so that the next step is later than
  // the last one.
  static void tick() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

  // A imports another book, "Other" by Aaron Author, whose folder comes
  // before the shared book's.
  void import_other() const {
    const std::string epub = dir / "in/Other.epub";
    core::testing::write_file(epub, core::testing::small_epub("Other", "Aaron Author"));
    quelp(a, {"import", epub});
  }

  // A gives the book one thing that a view file shows (a collection for
  // Book.md, a highlight for Edition.md), both devices settle, and A takes
  // it out again, so that the file goes on A only.
  void give_and_take_out_on_a(bool edition_file) {
    const format::JsonValue added =
        edition_file ? json_of(a, {"annotations", "add", book, "--text", "goes on, page after page"})
                   : json_of(a, {"collections", "add", "Shelf", book});
    settle();
    const std::string file = edition_file ? edition_md() : book_md();
    ASSERT_TRUE(fs::exists(b.root + "/" + file)) << file;
    tick();
    if (edition_file) {
      const std::string id = added.find("changes")->as_array().at(0).find("after")->find("id")->as_string();
      quelp(a, {"annotations", "delete", "--force", book, id});
    } else {
      quelp(a, {"collections", "remove", "Shelf", book});
    }
    ASSERT_FALSE(fs::exists(a.root + "/" + file)) << file;
  }

  // Both devices show the shared book in no collection.
  void expect_in_no_collection() const {
    for (const Device* d : {&a, &b})
      EXPECT_TRUE(json_of(*d, {"show", book}).find("collections")->as_array().empty()) << d->name;
  }
};

std::string rating_of(const format::JsonValue& shown) {
  const format::JsonValue* rating = shown.find("rating");
  return rating == nullptr || rating->is_null() ? "none" : std::to_string(rating->as_u64());
}

// A Book.md written on A that reaches B before the log line of the change it
// shows: B takes it as an edit made when A wrote it, so a change A made
// after that wins on both devices; a change made by hand on B after A's
// still wins over it.
TEST_F(TwoDevices, ABookFileArrivingBeforeItsLogLineLosesToLaterChanges) {
  quelp(a, {"rate", book, "3"});
  ASSERT_THAT(core::testing::read_file(a.root + "/" + book_md()), ::testing::HasSubstr(rating_line(3)));
  deliver(a, b, book_md());
  tick();
  quelp(a, {"rate", book, "5"});
  tick();
  quelp(b, {"books"});
  EXPECT_EQ(rating_of(json_of(b, {"show", book})), "3");  // all B knows so far
  settle();
  EXPECT_EQ(rating_of(json_of(a, {"show", book})), "5");
  EXPECT_EQ(rating_of(json_of(b, {"show", book})), "5");

  // A person's edit on B made after A's next change, before B has it.
  quelp(a, {"rate", book, "1"});
  tick();
  hand_edit_rating(b, 5, 2);
  quelp(b, {"books"});
  settle();
  EXPECT_EQ(rating_of(json_of(a, {"show", book})), "2");
  EXPECT_EQ(rating_of(json_of(b, {"show", book})), "2");
}

// The same for an Edition.md: a note A changed, shown in the file that
// reaches B alone, loses to A's later change of the note.
TEST_F(TwoDevices, AnEditionFileArrivingBeforeItsLogLineLosesToLaterChanges) {
  const format::JsonValue added =
      json_of(a, {"annotations", "add", book, "--text", "goes on, page after page", "--note", "first"});
  const std::string id = added.find("changes")->as_array().at(0).find("after")->find("id")->as_string();
  settle();
  quelp(a, {"annotations", "edit", book, id, "--note", "second"});
  ASSERT_THAT(core::testing::read_file(a.root + "/" + edition_md()), ::testing::HasSubstr("second"));
  deliver(a, b, edition_md());
  tick();
  quelp(a, {"annotations", "edit", book, id, "--note", "third"});
  tick();
  quelp(b, {"books"});
  settle();
  for (const Device* d : {&a, &b}) {
    const format::JsonValue listed = json_of(*d, {"annotations", book});
    ASSERT_EQ(listed.as_array().size(), 1u) << d->name;
    EXPECT_EQ(listed.as_array().at(0).find("note")->as_string(), "third") << d->name;
  }
}

// On one device a hand edit is read against the file's last write, even
// where it brings the file nearer an earlier one: taking a collection out
// and changing the rating are both taken.
TEST_F(TwoDevices, AHandEditOnOneDeviceIsReadAgainstTheLastWrite) {
  quelp(a, {"rate", book, "3"});
  tick();
  quelp(a, {"collections", "add", "Shelf", book});
  tick();
  hand_edit_rating(a, 3, 4);
  const std::string path = a.root + "/" + book_md();
  std::string text = core::testing::read_file(path);
  ASSERT_NE(text.find("collections: [Shelf]\n"), std::string::npos) << text;
  text.erase(text.find("collections: [Shelf]\n"), std::string("collections: [Shelf]\n").size());
  core::testing::write_file(path, text);
  quelp(a, {"books"});
  const format::JsonValue shown = json_of(a, {"show", book});
  EXPECT_EQ(rating_of(shown), "4");
  EXPECT_TRUE(shown.find("collections")->as_array().empty());
}

// B, whose registration hasn't reached A, takes in a rating edited by hand
// in the Book.md A first wrote, while A added the book to a collection. The
// service keeps B's file and puts A's beside it as a conflict copy; A gets
// that and B's line in the book's log. B's lines make it a device that
// writes the file too: A reads the file against the version it was edited
// from, so the rating is taken and the collection stays.
TEST_F(TwoDevices, AHandEditOfADeviceNotYetRegisteredIsReadAgainstItsOwnVersion) {
  quelp(a, {"rate", book, "3"});
  for (const auto& [path, bytes] : files(a))
    if (path.starts_with(folder + "/")) deliver(a, b, path);
  quelp(b, {"books"});
  tick();
  quelp(a, {"collections", "add", "Shelf", book});
  tick();
  hand_edit_rating(b, 3, 4);
  quelp(b, {"books"});
  fs::rename(a.root + "/" + book_md(), a.root + "/" + folder + "/Book.sync-conflict-20260101-000000-AAAAAAA.md");
  copy(b, a, book_md(), book_md());
  const std::map<std::string, std::string> on_a = files(a);
  for (const auto& [path, bytes] : files(b))
    if (path.starts_with(folder + "/.quelp/") && !on_a.contains(path)) deliver(b, a, path);
  quelp(a, {"books"});
  const format::JsonValue shown = json_of(a, {"show", book});
  EXPECT_EQ(rating_of(shown), "4");
  ASSERT_EQ(shown.find("collections")->as_array().size(), 1u) << format::to_json(shown);
}

// On one device a hand edit made after a command's change wins over it, and
// its event comes after the command's in the log.
TEST_F(TwoDevices, AHandEditAfterAChangeWinsOnOneDevice) {
  quelp(a, {"rate", book, "3"});
  tick();
  hand_edit_rating(a, 3, 4);
  quelp(a, {"books"});
  EXPECT_EQ(rating_of(json_of(a, {"show", book})), "4");
  EXPECT_THAT(core::testing::read_file(a.root + "/" + book_md()), ::testing::HasSubstr(rating_line(4)));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ratings;  // (timestamp, stars)
  for (const auto& entry : fs::directory_iterator(a.root + "/" + folder + "/.quelp"))
    for (const std::string& line : lines_of(core::testing::read_file(entry.path().string()))) {
      auto json = format::parse_json(line);
      if (json && json->find("type")->as_string() == "rating.updated")
        ratings.emplace_back(json->find("timestamp")->as_u64(), json->find("data")->find("rating")->as_u64());
    }
  ASSERT_EQ(ratings.size(), 2u);
  EXPECT_LT(ratings[0].first, ratings[1].first);
  EXPECT_EQ(ratings[1].second, 4u);
}

// The same when B has read a later line of A's about another book (one
// whose folder comes first) before it reads the file: the change taken from
// the file keeps the file's time, so A's later removal from the collection
// still wins.
TEST_F(TwoDevices, ABookFileArrivingBeforeItsLogLineKeepsItsTimeBehindOtherBooksLines) {
  quelp(a, {"collections", "add", "Shelf", book});
  deliver(a, b, book_md());
  tick();
  quelp(a, {"collections", "remove", "Shelf", book});
  tick();
  import_other();
  for (const auto& [path, bytes] : files(a))  // the other book comes whole
    if (path.starts_with("Aaron Author/")) deliver(a, b, path);
  quelp(b, {"books"});
  settle();
  expect_in_no_collection();
}

// The same when B itself wrote a line, about another book, after A's
// removal and before the file reached it.
TEST_F(TwoDevices, ABookFileArrivingBeforeItsLogLineKeepsItsTimeBehindTheReadersOwnLines) {
  import_other();
  settle();
  const std::string other = json_of(a, {"show", "Other"}).find("id")->as_string();
  quelp(a, {"collections", "add", "Shelf", book});
  const std::string held = dir / "held-Book.md";  // the service holds this version
  fs::copy_file(a.root + "/" + book_md(), held);
  fs::last_write_time(held, modified(a, book_md()));
  tick();
  quelp(a, {"collections", "remove", "Shelf", book});
  tick();
  quelp(b, {"rate", other, "2"});
  fs::copy_file(held, b.root + "/" + book_md(), fs::copy_options::overwrite_existing);
  fs::last_write_time(b.root + "/" + book_md(), fs::last_write_time(held));
  agreed[book_md()] = core::testing::read_file(held);
  quelp(b, {"books"});
  settle();
  expect_in_no_collection();
}

// A removal of an edition whose log line reaches B before the deletion of
// its file: the file B still holds never went, so the edition stays
// removed, on both devices, once the deletion comes. Its folder put back
// from the trash brings it back.
TEST_F(TwoDevices, AnEditionRemovedElsewhereStaysRemovedWhileItsFilesDeletionIsOnItsWay) {
  const std::string second = dir / "in/Second.epub";
  core::testing::write_file(second, core::testing::small_epub("Shared", "Ann Author", 3));
  quelp(a, {"import", "--edition-of", book, second});
  settle();
  const format::JsonValue shown = json_of(a, {"show", book});
  const format::JsonValue& added = shown.find("editions")->as_array().at(1);
  const std::string edition = added.find("id")->as_string();
  const std::string epub = folder + "/" + added.find("file")->as_string();
  ASSERT_TRUE(fs::exists(b.root + "/" + epub));
  tick();
  quelp(a, {"remove", "--force", book, edition});
  for (const auto& [path, bytes] : files(a))  // the logs come, the deletion doesn't
    if (path.find(".quelp/") != std::string::npos) deliver(a, b, path);
  // Something else coming and going in the book's folder meanwhile says
  // nothing of the edition's file.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  core::testing::write_file(b.root + "/" + folder + "/passing.tmp", "x");
  fs::remove(b.root + "/" + folder + "/passing.tmp");
  quelp(b, {"books"});
  EXPECT_EQ(json_of(b, {"show", book}).find("editions")->as_array().size(), 1u);
  settle();
  for (const Device* d : {&a, &b}) {
    EXPECT_EQ(json_of(*d, {"show", book}).find("editions")->as_array().size(), 1u) << d->name;
    EXPECT_FALSE(fs::exists(d->root + "/" + epub)) << d->name;
  }
  // Put back from the trash, the folder brings its edition back.
  const fs::path edition_folder = fs::path(a.root + "/" + epub).parent_path();
  fs::rename(a.home / ("data/Trash/files/" + edition_folder.filename().string()), edition_folder);
  settle();
  for (const Device* d : {&a, &b})
    EXPECT_EQ(json_of(*d, {"show", book}).find("editions")->as_array().size(), 2u) << d->name;
}

// How many different lines of the two devices' book logs add the edition.
std::size_t edition_added_lines(const TwoDevices& t, const std::string& id) {
  std::set<std::string> adding;
  for (const TwoDevices::Device* d : {&t.a, &t.b})
    for (const auto& [path, bytes] : TwoDevices::files(*d)) {
      if (!path.ends_with(".jsonl") || path.find("/.quelp/") == std::string::npos) continue;
      std::istringstream lines(bytes);
      for (std::string line; std::getline(lines, line);)
        if (line.find("\"edition.added\"") != std::string::npos && line.find(id) != std::string::npos)
          adding.insert(line);
    }
  return adding.size();
}

// A second edition imported on A reaches B as log lines only; B removes it
// before its file comes (with `folder_first`, the syncing service has made
// the edition's folder already, empty). The file that comes after is the
// one B never had, not one put back: the edition stays removed on both.
void expect_removed_before_its_file_stays_removed(TwoDevices& t, bool folder_first) {
  const std::string second = t.dir / "in/Second.epub";
  core::testing::write_file(second, core::testing::small_epub("Shared", "Ann Author", 3));
  t.quelp(t.a, {"import", "--edition-of", t.book, second});
  for (const auto& [path, bytes] : TwoDevices::files(t.a))  // the logs come, the file doesn't
    if (path.find(".quelp/") != std::string::npos) t.deliver(t.a, t.b, path);
  t.quelp(t.b, {"books"});
  const format::JsonValue shown = t.json_of(t.a, {"show", t.book});
  ASSERT_EQ(shown.find("editions")->as_array().size(), 2u);
  const format::JsonValue& added = shown.find("editions")->as_array().at(1);
  const std::string epub = t.folder + "/" + added.find("file")->as_string();
  ASSERT_EQ(t.json_of(t.b, {"show", t.book}).find("editions")->as_array().size(), 2u);
  ASSERT_FALSE(fs::exists(t.b.root + "/" + epub));
  if (folder_first) fs::create_directories(fs::path(t.b.root + "/" + epub).parent_path());
  TwoDevices::tick();
  t.quelp(t.b, {"remove", "--force", t.book, added.find("id")->as_string()});
  TwoDevices::tick();
  t.deliver(t.a, t.b, epub);
  t.quelp(t.b, {"books"});  // B opens once the file came
  t.settle();
  for (const TwoDevices::Device* d : {&t.a, &t.b})
    EXPECT_EQ(t.json_of(*d, {"show", t.book}).find("editions")->as_array().size(), 1u) << d->name;
  // The edition was added once, by A's import: no device took the file for
  // the edition brought back.
  EXPECT_EQ(edition_added_lines(t, added.find("id")->as_string()), 1u);
}

TEST_F(TwoDevices, AnEditionRemovedBeforeItsFileArrivedStaysRemoved) {
  expect_removed_before_its_file_stays_removed(*this, false);
}

TEST_F(TwoDevices, AnEditionRemovedBeforeItsFileArrivedInItsFolderStaysRemoved) {
  expect_removed_before_its_file_stays_removed(*this, true);
}

// A merges another book into the shared one, which moves that book's
// edition into the shared book's folder; B gets the merge's log lines and
// the old folder's deletion, not the moved file. The edition is then
// removed: by B, or (`by_another`) by a third device on B's folder while B
// had seen the file only where it lay before the merge. The file that comes
// after is the merge's, not one put back: the edition stays removed.
void expect_moved_then_removed_before_its_file_stays_removed(TwoDevices& t, bool by_another) {
  t.import_other();
  t.settle();
  const TwoDevices::Device c{"C", t.b.root, {}};
  t.quelp(c, {"books"});
  std::string other, other_folder;
  const format::JsonValue books = t.json_of(t.a, {"books"});
  for (const format::JsonValue& listed : books.as_array())
    if (listed.find("id")->as_string() != t.book) {
      other = listed.find("id")->as_string();
      other_folder = listed.find("path")->as_string();
    }
  ASSERT_FALSE(other.empty());
  const std::string kept_edition =
      t.json_of(t.a, {"show", t.book}).find("editions")->as_array().at(0).find("id")->as_string();
  TwoDevices::tick();
  t.quelp(t.a, {"merge", other, t.book});
  std::string moved, epub;
  const format::JsonValue merged = t.json_of(t.a, {"show", t.book});
  for (const format::JsonValue& edition : merged.find("editions")->as_array())
    if (edition.find("id")->as_string() != kept_edition) {
      moved = edition.find("id")->as_string();
      epub = t.folder + "/" + edition.find("file")->as_string();
    }
  ASSERT_FALSE(moved.empty());
  for (const auto& [path, bytes] : TwoDevices::files(t.a))  // the logs come, and the old folder's deletion
    if (path.find(".quelp/") != std::string::npos) t.deliver(t.a, t.b, path);
  fs::remove_all(t.b.root + "/" + other_folder);
  ASSERT_FALSE(fs::exists(t.b.root + "/" + epub));
  if (by_another) t.quelp(t.b, {"books"});
  TwoDevices::tick();
  t.quelp(by_another ? c : t.b, {"remove", "--force", t.book, moved});
  t.quelp(t.b, {"books"});  // and opens again before the file comes
  TwoDevices::tick();
  t.deliver(t.a, t.b, epub);
  t.quelp(t.b, {"books"});  // B opens once the file came
  t.settle();
  for (const TwoDevices::Device* d : std::vector<const TwoDevices::Device*>{&t.a, &t.b, &c})
    EXPECT_EQ(t.json_of(*d, {"show", t.book}).find("editions")->as_array().size(), 1u) << d->name;
  EXPECT_EQ(edition_added_lines(t, moved), 1u);
}

// B highlights the other book while A, not knowing, merges it into the
// shared one, whose own edition folder has the same name ("Ebook"). B's log
// and the Edition.md then reach A in the merged book's old folder: the file
// goes to the edition whose annotation it shows, the one the merge moved to
// "Ebook (2)", not to the shared book's own edition.
TEST_F(TwoDevices, AnEditionMdLeftByAMergeGoesToTheEditionItShows) {
  import_other();
  settle();
  std::string other, other_folder;
  const format::JsonValue books = json_of(a, {"books"});
  for (const format::JsonValue& listed : books.as_array())
    if (listed.find("id")->as_string() != book) {
      other = listed.find("id")->as_string();
      other_folder = listed.find("path")->as_string();
    }
  ASSERT_FALSE(other.empty());
  quelp(b, {"annotations", "add", other, "--text", "goes on, page after page"});
  tick();
  quelp(a, {"merge", other, book});
  for (const auto& [path, bytes] : files(b))  // B's log, which holds the highlight, and the file
    if (path.starts_with(other_folder + "/") &&
        (path.ends_with("/Edition.md") || bytes.find("\"annotation.created\"") != std::string::npos))
      deliver(b, a, path);
  quelp(a, {"books"});
  EXPECT_TRUE(fs::exists(a.root + "/" + folder + "/Ebook (2)/Edition.md"));
  EXPECT_FALSE(fs::exists(a.root + "/" + edition_md()));
  settle();
  for (const Device* d : {&a, &b})
    EXPECT_EQ(json_of(*d, {"annotations", book}).as_array().size(), 1u) << d->name;
}

TEST_F(TwoDevices, AnEditionMovedThenRemovedBeforeItsFileArrivedStaysRemoved) {
  expect_moved_then_removed_before_its_file_stays_removed(*this, false);
}

TEST_F(TwoDevices, AnEditionMovedThenRemovedElsewhereBeforeItsFileArrivedStaysRemoved) {
  expect_moved_then_removed_before_its_file_stays_removed(*this, true);
}

// B removes the book's second edition while A, not having had the removal,
// renames the book: A's new folder holds the file B took away. It reaches B
// with the folder, which B never listed: the rename's, not a file put back,
// so the edition stays removed. Put back by hand (`put_back`) in the folder
// B itself has just renamed the book into, not listed either when B last
// looked, the file still brings the edition back.
void expect_removed_edition_beside_a_rename(TwoDevices& t, bool put_back) {
  const std::string second = t.dir / "in/Second.epub";
  core::testing::write_file(second, core::testing::small_epub("Shared, the Second Edition", "Ann Author", 3));
  t.quelp(t.a, {"import", "--edition-of", t.book, second});
  t.settle();
  const format::JsonValue shown = t.json_of(t.a, {"show", t.book});
  ASSERT_EQ(shown.find("editions")->as_array().size(), 2u);
  const std::string id = shown.find("editions")->as_array().at(1).find("id")->as_string();
  const std::string epub =
      t.b.root + "/" + t.folder + "/" + shown.find("editions")->as_array().at(1).find("file")->as_string();
  ASSERT_TRUE(fs::exists(epub));
  const std::string kept = t.dir / "kept.epub";
  fs::copy_file(epub, kept);
  TwoDevices::tick();
  t.quelp(t.b, {"remove", "--force", t.book, id});
  ASSERT_FALSE(fs::exists(epub));
  TwoDevices::tick();
  if (put_back) {
    t.quelp(t.b, {"edit", t.book, "--title", "RenamedB"});
    std::string moved = epub;
    moved.replace(moved.find("/Shared/"), 8, "/RenamedB/");
    ASSERT_TRUE(fs::exists(fs::path(moved).parent_path().parent_path())) << moved;
    fs::create_directories(fs::path(moved).parent_path());
    fs::rename(kept, moved);
  } else {
    t.quelp(t.a, {"edit", t.book, "--title", "Renamed"});
  }
  t.sync();
  t.quelp(t.b, {"books"});
  t.settle();
  for (const TwoDevices::Device* d : {&t.a, &t.b})
    EXPECT_EQ(t.json_of(*d, {"show", t.book}).find("editions")->as_array().size(), put_back ? 2u : 1u) << d->name;
  // Added by A's import, and again by B only for the file put back.
  EXPECT_EQ(edition_added_lines(t, id), put_back ? 2u : 1u);
}

TEST_F(TwoDevices, ARemovedEditionsFileInTheFolderOfARenameMadeElsewhereStaysRemoved) {
  expect_removed_edition_beside_a_rename(*this, false);
}

TEST_F(TwoDevices, ARemovedEditionsFilePutBackInTheFolderThisDeviceRenamedTheBookIntoBringsItBack) {
  expect_removed_edition_beside_a_rename(*this, true);
}

// The same for a book deleted on A: its files, unchanged on B, are the
// deletion's own on their way, so B doesn't bring the book back.
TEST_F(TwoDevices, ABookDeletedElsewhereStaysDeletedWhileItsFilesDeletionIsOnItsWay) {
  tick();
  quelp(a, {"delete", "--force", book});
  for (const auto& [path, bytes] : files(a))  // the logs come, the deletions don't
    if (path.find(".quelp/") != std::string::npos) deliver(a, b, path);
  quelp(b, {"books"});
  EXPECT_TRUE(json_of(b, {"books"}).as_array().empty());
  settle();
  for (const Device* d : {&a, &b}) {
    EXPECT_TRUE(json_of(*d, {"books"}).as_array().empty()) << d->name;
    for (const auto& [path, bytes] : files(*d)) EXPECT_FALSE(path.starts_with(folder + "/")) << d->name << " " << path;
  }
}

// B deletes the book while A, not knowing, edits its publisher, which
// rewrites the EPUB. B gets A's log lines before the new EPUB: the edit,
// made after the deletion, is not undone by it. B keeps the folder holding
// those lines, and once the EPUB comes the book is back on both devices,
// with A's publisher.
TEST_F(TwoDevices, ABookEditedAfterItsDeletionElsewhereComesBackWithTheEdit) {
  quelp(b, {"delete", "--force", book});
  tick();
  quelp(a, {"edit", book, "--publisher", "Press A"});
  for (const auto& [path, bytes] : files(a))  // A's lines come, the EPUB doesn't
    if (path.starts_with(folder + "/.quelp/")) deliver(a, b, path);
  quelp(b, {"books"});
  settle();
  for (const Device* d : {&a, &b}) {
    const format::JsonValue shown = json_of(*d, {"show", book});
    ASSERT_NE(shown.find("publishers"), nullptr) << d->name;
    EXPECT_EQ(format::to_json(*shown.find("publishers")), "[\"Press A\"]") << d->name;
  }
}

// A rewrites the book's EPUB (a publisher edit) and B, not having had it,
// deletes the book; the whole exchange then brings B the rewritten EPUB and
// A's lines, which arrive after the deletion but are stamped before it: the
// deletion is the later change and holds on both devices. The book's folder
// put back from the trash on A after A deleted it, its files reaching B
// before A opens the library again, is the person's: it comes back on both.
void expect_deletion_beside_files_arriving_after_it(TwoDevices& t, bool put_back_on_a) {
  if (put_back_on_a) {
    t.quelp(t.a, {"delete", "--force", t.book});
    t.sync();
    TwoDevices::tick();
    const std::string trashed = t.a.home / ("data/Trash/files/" + fs::path(t.folder).filename().string());
    ASSERT_TRUE(fs::is_directory(trashed)) << trashed;
    fs::create_directories(fs::path(t.a.root + "/" + t.folder).parent_path());
    fs::rename(trashed, t.a.root + "/" + t.folder);
  } else {
    t.quelp(t.a, {"edit", t.book, "--publisher", "Press A"});
    TwoDevices::tick();
    t.quelp(t.b, {"delete", "--force", t.book});
  }
  TwoDevices::tick();
  t.sync();
  t.quelp(t.b, {"books"});
  t.settle();
  for (const TwoDevices::Device* d : {&t.a, &t.b}) {
    EXPECT_EQ(t.json_of(*d, {"books"}).as_array().size(), put_back_on_a ? 1u : 0u) << d->name;
    // The EPUB A rewrote stays where the service kept it over the deletion,
    // a file of no book; the book's logs go.
    if (!put_back_on_a)
      for (const auto& [path, bytes] : TwoDevices::files(*d))
        EXPECT_FALSE(path.starts_with(t.folder + "/.quelp/")) << d->name << " " << path;
  }
}

TEST_F(TwoDevices, ABookChangedElsewhereBeforeItsDeletionStaysDeletedWhenTheChangeArrivesAfterIt) {
  expect_deletion_beside_files_arriving_after_it(*this, false);
}

TEST_F(TwoDevices, ABookPutBackFromTheTrashElsewhereComesBackWhenItsFilesArriveBeforeTheRecord) {
  expect_deletion_beside_files_arriving_after_it(*this, true);
}

// B deletes the rated book while A, not knowing, highlights it. A gets the
// deletion's removal of the Book.md first (the book folder's time changes
// with it), then B's log that records the deletion, and not yet the EPUB's
// removal. No file of the book was put back or brought: the deletion holds.
TEST_F(TwoDevices, ADeletionWhoseFirstRemovalsChangedTheFolderIsNotTakenAsUndone) {
  quelp(a, {"rate", book, "3"});
  settle();
  quelp(a, {"annotations", "add", book, "--text", "goes on, page after page"});
  tick();
  quelp(b, {"delete", "--force", book});
  ASSERT_FALSE(fs::exists(b.root + "/" + folder));
  tick();
  fs::remove(a.root + "/" + book_md());
  agreed.erase(book_md());
  quelp(a, {"books"});
  for (const auto& [path, bytes] : files(b))
    if (path.starts_with(".quelp/")) deliver(b, a, path);
  quelp(a, {"books"});
  settle();
  for (const Device* d : {&a, &b})
    EXPECT_EQ(json_of(*d, {"books"}).as_array().size(), 0u) << d->name;
}

// A takes out the last thing a view file showed (the book's one collection,
// the edition's one highlight), so the file goes; B gets A's log lines
// before the file's deletion. The file B still holds is the one it last saw,
// not one the person brought back: what A took out stays out on both.
TEST_F(TwoDevices, AViewFileWhoseDeletionIsOnItsWayIsNotTakenAsBroughtBack) {
  for (bool edition_file : {false, true}) {
    const std::string file = edition_file ? edition_md() : book_md();
    give_and_take_out_on_a(edition_file);
    quelp(a, {"books"});  // which records the file's deletion
    for (const auto& [path, bytes] : files(a))  // the logs come, the deletion doesn't
      if (path.find(".quelp/") != std::string::npos) deliver(a, b, path);
    quelp(b, {"books"});
    settle();
    for (const Device* d : {&a, &b}) {
      const format::JsonValue shown = json_of(*d, {"show", book});
      EXPECT_TRUE(shown.find("collections")->as_array().empty()) << d->name << " " << file;
      EXPECT_EQ(shown.find("highlights")->as_u64(), 0u) << d->name << " " << file;
      EXPECT_FALSE(fs::exists(d->root + "/" + file)) << d->name << " " << file;
    }
  }
}

// A takes out the one thing a view file showed (the book's one collection,
// the edition's one highlight), so the file goes; B meanwhile renamed the
// book, carrying the file into the new folder. The file A finds there is
// B's copy of the one it took away, not one the person put back: what A
// took out stays out on both.
void expect_view_file_carried_by_a_rename_not_put_back(TwoDevices& t, bool edition_md) {
  const format::JsonValue added =
      edition_md ? t.json_of(t.a, {"annotations", "add", t.book, "--text", "goes on, page after page"})
                 : t.json_of(t.a, {"collections", "add", "Shelf", t.book});
  t.settle();
  const std::string file = edition_md ? t.edition_md() : t.book_md();
  ASSERT_TRUE(fs::exists(t.b.root + "/" + file));
  t.quelp(t.b, {"edit", t.book, "--title", "Renamed"});
  TwoDevices::tick();
  if (edition_md) {
    const std::string id = added.find("changes")->as_array().at(0).find("after")->find("id")->as_string();
    t.quelp(t.a, {"annotations", "delete", "--force", t.book, id});
  } else {
    t.quelp(t.a, {"collections", "remove", "Shelf", t.book});
  }
  ASSERT_FALSE(fs::exists(t.a.root + "/" + file));
  t.quelp(t.a, {"books"});  // A opens once more before B's rename comes
  t.settle();
  for (const TwoDevices::Device* d : {&t.a, &t.b}) {
    const format::JsonValue shown = t.json_of(*d, {"show", t.book});
    EXPECT_TRUE(shown.find("collections")->as_array().empty()) << d->name << " " << file;
    EXPECT_EQ(shown.find("highlights")->as_u64(), 0u) << d->name << " " << file;
  }
}

// A takes out the one thing a view file showed, so the file goes; B's
// unchanged copy of it then crosses that removal (another device moving the
// book's files brings it back), before or after A has opened again. The
// same bytes coming back are not put back by the person: what A took out
// stays out.
TEST_F(TwoDevices, AViewFileTheLibraryRemovedComingBackUnchangedIsNotTakenAsPutBack) {
  const std::vector<std::pair<bool, bool>> cases = {{false, true}, {false, false}, {true, true}};
  for (const auto& [edition_file, opened_before] : cases) {
    const std::string file = edition_file ? edition_md() : book_md();
    give_and_take_out_on_a(edition_file);
    if (opened_before) quelp(a, {"books"});
    copy(b, a, file, file);
    quelp(a, {"books"});
    settle();
    for (const Device* d : {&a, &b}) {
      const format::JsonValue shown = json_of(*d, {"show", book});
      EXPECT_TRUE(shown.find("collections")->as_array().empty()) << d->name << " " << file << opened_before;
      EXPECT_EQ(shown.find("highlights")->as_u64(), 0u) << d->name << " " << file;
    }
  }
}

// B renames the book; the removal of its Book.md from the old folder
// reaches A before anything of the new folder, so A takes the file as
// deleted there. The file turning up in the folder B moved the book into
// undoes that: the status the file showed holds on both.
TEST_F(TwoDevices, ABookMdTakenAsDeletedWhileARenameWasOnItsWayComesBackWithTheRename) {
  quelp(a, {"status", book, "reading"});
  settle();
  ASSERT_TRUE(fs::exists(b.root + "/" + book_md()));
  quelp(b, {"edit", book, "--title", "Renamed"});
  fs::remove(a.root + "/" + book_md());
  agreed.erase(book_md());
  quelp(a, {"books"});
  settle();
  for (const Device* d : {&a, &b})
    EXPECT_EQ(json_of(*d, {"show", book}).find("status")->as_string(), "reading") << d->name;
}

// The same when B changed the book again after the rename: the new folder's
// Book.md, a version A has no log line of, reaches A with the old one's
// removal, before the new folder's logs. That file is the book's on its way,
// no deletion of the person's: the status and B's collection hold on both.
TEST_F(TwoDevices, ABookMdGoneWhileANewerOneLiesInAFolderOnItsWayIsNoDeletion) {
  quelp(a, {"status", book, "reading"});
  settle();
  quelp(b, {"edit", book, "--title", "Renamed"});
  quelp(b, {"collections", "add", "Shelf", book});
  std::string moved;
  for (const auto& [path, bytes] : files(b))
    if (path.ends_with("/Book.md") && path != book_md()) moved = path;
  ASSERT_FALSE(moved.empty());
  ASSERT_NE(core::testing::read_file(b.root + "/" + moved), core::testing::read_file(a.root + "/" + book_md()));
  deliver(b, a, moved);
  fs::remove(a.root + "/" + book_md());
  agreed.erase(book_md());
  quelp(a, {"books"});
  settle();
  for (const Device* d : {&a, &b}) {
    const format::JsonValue shown = json_of(*d, {"show", book});
    EXPECT_EQ(shown.find("status")->as_string(), "reading") << d->name;
    EXPECT_EQ(shown.find("collections")->as_array().size(), 1u) << d->name;
  }
}

// A takes the book's one collection out, so its Book.md goes; B, not yet
// having heard of that, rates the book, writing the file anew. B's file
// takes nothing A took out back: the book is in no collection, B's rating
// holds.
TEST_F(TwoDevices, ABookMdAChangeRemovedStaysRemovedBesideAnotherDevicesNewerFile) {
  give_and_take_out_on_a(false);
  quelp(b, {"rate", book, "4"});
  quelp(a, {"books"});  // which records the file's deletion
  settle();
  expect_in_no_collection();
  for (const Device* d : {&a, &b}) EXPECT_EQ(rating_of(json_of(*d, {"show", book})), "4") << d->name;
}

TEST_F(TwoDevices, ABookMdCarriedByARenameIsNotTakenAsPutBack) {
  expect_view_file_carried_by_a_rename_not_put_back(*this, false);
}

TEST_F(TwoDevices, AnEditionMdCarriedByARenameIsNotTakenAsPutBack) {
  expect_view_file_carried_by_a_rename_not_put_back(*this, true);
}

// A Book.md that B wrote over its own last version, from a state that lacks
// A's newer rating, reaching A before B's log lines: A compares it with the
// version B last wrote, so the rating B had not heard of is no change of
// the file's and A's rating holds; B's own change comes with it.
TEST_F(TwoDevices, ABookFileWrittenOverItsDevicesLastVersionChangesOnlyWhatThatDeviceChanged) {
  quelp(a, {"rate", book, "3"});
  settle();
  quelp(b, {"collections", "add", "Shelf", book});
  settle();
  quelp(a, {"rate", book, "5"});
  tick();
  quelp(b, {"status", book, "reading"});
  deliver(b, a, book_md());
  tick();
  quelp(a, {"books"});
  settle();
  for (const Device* d : {&a, &b}) {
    const format::JsonValue shown = json_of(*d, {"show", book});
    EXPECT_EQ(rating_of(shown), "5") << d->name;
    EXPECT_EQ(shown.find("status")->as_string(), "reading") << d->name;
  }
}

// The same when the file was written over a version that the device
// writing it had, while the reading device has a later one of its own: B
// finished the book, then stopped it; A, that had only heard of the first,
// adds it to a collection, and B reads A's file before A's log lines.
TEST_F(TwoDevices, ABookFileWrittenOverAnEarlierVersionChangesOnlyWhatItsDeviceChanged) {
  quelp(b, {"status", book, "read"});
  settle();
  quelp(b, {"status", book, "stopped"});
  tick();
  quelp(a, {"collections", "add", "Shelf", book});
  deliver(a, b, book_md());
  tick();
  quelp(b, {"books"});
  settle();
  for (const Device* d : {&a, &b}) {
    EXPECT_EQ(json_of(*d, {"show", book}).find("status")->as_string(), "stopped") << d->name;
    EXPECT_THAT(core::testing::read_file(d->root + "/" + book_md()), ::testing::HasSubstr("Shelf")) << d->name;
  }
}

// The same when B's Book.md is the first B writes: A compares it with no
// file at all, so A's status and its read-through hold and B's collection
// comes with it.
TEST_F(TwoDevices, AFirstBookFileOfAnotherDeviceChangesOnlyWhatThatDeviceChanged) {
  quelp(a, {"status", book, "stopped"});
  tick();
  quelp(b, {"collections", "add", "Shelf", book});
  for (const auto& [path, bytes] : files(b))  // the library's own logs come too, the book's don't
    if (path.starts_with(".quelp/")) deliver(b, a, path);
  deliver(b, a, book_md());
  tick();
  quelp(a, {"books"});
  settle();
  for (const Device* d : {&a, &b}) {
    const format::JsonValue shown = json_of(*d, {"show", book});
    EXPECT_EQ(shown.find("status")->as_string(), "stopped") << d->name;
    EXPECT_EQ(json_of(*d, {"readthroughs", book}).as_array().size(), 1u) << d->name;
    EXPECT_THAT(core::testing::read_file(d->root + "/" + book_md()), ::testing::HasSubstr("Shelf")) << d->name;
  }
}

// A rates the book while B, that hasn't heard of it, reviews it; the
// service keeps B's Book.md and puts A's beside it as a conflict copy, and
// A gets them before B's log line (with B's registration, or before it).
// B's file was not made from the version set aside for it: A's rating is
// no change of the file's and holds, and B's review comes with it.
TEST_F(TwoDevices, ABookFileSetAsideByTheServiceIsNoneTheOtherWasMadeFrom) {
  for (const bool registered : {false, true}) {
    SCOPED_TRACE(registered);
    const std::string review = registered ? "Read on B again." : "Read on B.";
    quelp(a, {"rate", book, registered ? "4" : "3"});
    tick();
    quelp(b, {"review", book, review});
    if (registered)
      for (const auto& [path, bytes] : files(b))
        if (path.starts_with(".quelp/")) deliver(b, a, path);
    fs::rename(a.root + "/" + book_md(), a.root + "/" + folder + "/Book.sync-conflict-20260101-000000-AAAAAAA.md");
    copy(b, a, book_md(), book_md());
    quelp(a, {"books"});
    EXPECT_EQ(rating_of(json_of(a, {"show", book})), registered ? "4" : "3");
    settle();
    for (const Device* d : {&a, &b}) {
      EXPECT_EQ(rating_of(json_of(*d, {"show", book})), registered ? "4" : "3") << d->name;
      EXPECT_EQ(json_of(*d, {"review", book}).find("review")->as_string(), review) << d->name;
    }
  }
}

// On one device, a person's duplicate of Book.md beside it (named as a
// numbered copy, as file managers and browsers name them) says nothing of
// where the file was edited from: the rating taken out by hand is taken
// out of the book, and the duplicate, the version last written, goes.
TEST_F(TwoDevices, APersonsDuplicateOfTheBookFileIsNoVersionSetAside) {
  quelp(a, {"rate", book, "3"});
  const std::string duplicate = a.root + "/" + folder + "/Book 2.md";
  fs::copy_file(a.root + "/" + book_md(), duplicate);
  tick();
  const std::string path = a.root + "/" + book_md();
  std::string text = core::testing::read_file(path);
  ASSERT_NE(text.find(rating_line(3) + "\n"), std::string::npos) << text;
  text.erase(text.find(rating_line(3) + "\n"), rating_line(3).size() + 1);
  core::testing::write_file(path, text);
  quelp(a, {"books"});
  EXPECT_EQ(rating_of(json_of(a, {"show", book})), "none");
  EXPECT_FALSE(fs::exists(duplicate));
}

// The same for an Edition.md: B highlights the book, and A, that hasn't
// heard of it, highlights it too and takes its own highlight out by hand.
// B has A's log lines up to A's write, and gets A's edited file with its
// own version beside it: the file was made from A's version, so A's
// highlight goes and B's stays.
TEST_F(TwoDevices, AnEditionFileSetAsideByTheServiceIsNoneTheOtherWasMadeFrom) {
  auto highlight = [&](const Device& d) {
    const format::JsonValue added = json_of(d, {"annotations", "add", book, "--text", "goes on, page after page"});
    return added.find("changes")->as_array().at(0).find("after")->find("id")->as_string();
  };
  const std::string from_b = highlight(b);
  tick();
  const std::string from_a = highlight(a);
  for (const auto& [path, bytes] : files(a))
    if (path.starts_with(folder + "/.quelp/")) deliver(a, b, path);
  tick();
  core::testing::write_file(a.root + "/" + edition_md(), "## Annotations\n");
  fs::rename(b.root + "/" + edition_md(), b.root + "/" + folder + "/Ebook/Edition.sync-conflict-20260101-000000-BBBBBBB.md");
  copy(a, b, edition_md(), edition_md());
  quelp(b, {"books"});
  settle();
  for (const Device* d : {&a, &b}) {
    const format::JsonValue listed = json_of(*d, {"annotations", book});
    ASSERT_EQ(listed.as_array().size(), 1u) << d->name << " " << format::to_json(listed);
    EXPECT_EQ(listed.as_array().at(0).find("id")->as_string(), from_b) << d->name;
  }
  EXPECT_NE(from_a, from_b);
}

// A renames the book while B highlights it in the old folder. B's log and
// Edition.md reach A there, and A carries the file into the new folder;
// B, getting the rename, carries its own into it too. A takes the highlight
// out by hand, and the service keeps A's file and sets B's copy aside: the
// very version A carried in, so A's file was made from it, and the
// highlight goes on both.
TEST_F(TwoDevices, AnEditionFileEditedFromTheVersionSetAsideBesideItIsAnEditOfIt) {
  quelp(a, {"edit", book, "--title", "Renamed"});
  const std::string renamed = json_of(a, {"books"}).as_array().at(0).find("path")->as_string();
  ASSERT_NE(renamed, folder);
  quelp(b, {"annotations", "add", book, "--text", "goes on, page after page"});
  for (const auto& [path, bytes] : files(b))  // what B changed in the old folder
    if (path.starts_with(folder + "/") && (!agreed.contains(path) || agreed.at(path) != bytes)) deliver(b, a, path);
  quelp(a, {"books"});
  const std::string carried = renamed + "/Ebook/Edition.md";
  ASSERT_TRUE(fs::exists(a.root + "/" + carried));
  ASSERT_EQ(json_of(a, {"annotations", book}).as_array().size(), 1u);
  for (const auto& [path, bytes] : files(a))  // the rename reaches B, but for the old folder's logs' removals
    if (path != carried) deliver(a, b, path);
  for (const auto& [path, bytes] : files(b))
    if (path.starts_with(folder + "/Ebook/") && path != edition_md()) fs::remove(b.root + "/" + path);
  quelp(b, {"books"});
  ASSERT_TRUE(fs::exists(b.root + "/" + carried));
  agreed.erase(carried);
  tick();
  core::testing::write_file(a.root + "/" + carried, "## Annotations\n");
  sync();
  ASSERT_TRUE(fs::exists(a.root + "/" + renamed + "/Ebook/Edition.sync-conflict-20260101-000000-BBBBBBB.md"));
  quelp(a, {"books"});
  EXPECT_TRUE(json_of(a, {"annotations", book}).as_array().empty());  // taken in where it was made
  settle();
  for (const Device* d : {&a, &b}) EXPECT_TRUE(json_of(*d, {"annotations", book}).as_array().empty()) << d->name;
}

// A Book.md emptied by hand is no other device's first version: the
// rating taken out of it is taken out of the book, though A never wrote
// the file.
TEST_F(TwoDevices, ABookFileEmptiedByHandIsTakenIn) {
  const Device c{"C", b.root, {}};  // a third device, on B's folder, that never writes the file
  quelp(c, {"edit", book, "--publisher", "Press C"});
  quelp(b, {"rate", book, "5"});
  settle();
  tick();
  hand_edit_rating(b, 5, 0);
  const std::string path = b.root + "/" + book_md();
  std::string text = core::testing::read_file(path);
  text.erase(text.find("rating: 0\n"), std::string("rating: 0\n").size());
  core::testing::write_file(path, text);
  quelp(b, {"books"});
  settle();
  for (const Device* d : {&a, &b}) EXPECT_EQ(rating_of(json_of(*d, {"show", book})), "none") << d->name;
}

// The first Book.md a book ever has, reaching B before the log lines of the
// change it shows: B had nothing to compare it with but the book's defaults,
// and takes the status from it with its read-through, not the read-through
// alone.
TEST_F(TwoDevices, AFirstBookFileArrivingBeforeItsLogLinesCarriesItsStatus) {
  ASSERT_FALSE(fs::exists(a.root + "/" + book_md()));
  quelp(a, {"status", book, "stopped"});
  deliver(a, b, book_md());
  tick();
  quelp(b, {"books"});
  EXPECT_EQ(json_of(b, {"show", book}).find("status")->as_string(), "stopped");
  settle();
  for (const Device* d : {&a, &b}) {
    const format::JsonValue shown = json_of(*d, {"show", book});
    EXPECT_EQ(shown.find("status")->as_string(), "stopped") << d->name;
    // A's, and the one B took from the file before A's lines came: the
    // status taken with it starts none of its own.
    EXPECT_LE(json_of(*d, {"readthroughs", book}).as_array().size(), 2u) << d->name;
  }
}

// B renames the book; only the new folder's Book.md and B's index of the
// library reach A before A opens. A last saw the book in its old folder, so
// the new folder it never saw is B's rename on its way, not a folder to
// empty into the old one: B's collection stays on both once the rest comes.
TEST_F(TwoDevices, ABookMdOfARenameOnItsWayIsNotTakenBackToTheOldFolder) {
  quelp(b, {"collections", "add", "Shelf", book});
  settle();
  quelp(b, {"edit", book, "--title", "Renamed"});
  const std::string moved = json_of(b, {"show", book}).find("path")->as_string();
  ASSERT_NE(moved, folder);
  deliver(b, a, moved + "/Book.md");
  copy(b, a, ".quelp/cache/library.json", ".quelp/cache/library.json");
  quelp(a, {"books"});
  settle();
  for (const Device* d : {&a, &b}) {
    const format::JsonValue shown = json_of(*d, {"show", book});
    ASSERT_EQ(shown.find("collections")->as_array().size(), 1u) << d->name;
    EXPECT_TRUE(fs::exists(d->root + "/" + moved + "/Book.md")) << d->name;
  }
}

// A reviews the book and renames it; the rename moved A's log into the new
// folder under a further name, beside a log A had already begun there. Only
// that copy and the Book.md reach B, which never wrote to the book: the new
// folder holds nothing but a copy of the old one's log, so it is where A
// moved the book, not a folder to empty back into the old one, and the
// review stays on both once the rest comes.
TEST_F(TwoDevices, ARenameWhoseLogCameUnderAFurtherNameIsNotEmptiedBack) {
  quelp(a, {"review", book, "Read on A."});
  settle();
  std::string log;
  for (const auto& [path, bytes] : files(a))
    if (path.starts_with(folder + "/.quelp/") && path.ends_with(".jsonl")) log = path;
  ASSERT_FALSE(log.empty());
  const std::string device = fs::path(log).stem().string();
  const std::string old_log = core::testing::read_file(a.root + "/" + log);
  quelp(a, {"edit", book, "--title", "Renamed"});
  const std::string moved = json_of(a, {"show", book}).find("path")->as_string();
  deliver(a, b, moved + "/Book.md");
  core::testing::write_file(b.root + "/" + moved + "/.quelp/" + device + ".2.jsonl", old_log);
  quelp(b, {"books"});
  EXPECT_TRUE(fs::exists(b.root + "/" + moved + "/Book.md"));
  settle();
  for (const Device* d : {&a, &b}) {
    const format::JsonValue shown = json_of(*d, {"review", book});
    ASSERT_TRUE(shown.find("review") && shown.find("review")->is_string()) << d->name;
    EXPECT_EQ(shown.find("review")->as_string(), "Read on A.") << d->name;
  }
}

// B and A each put the book in a collection before they sync; the service
// keeps A's Book.md under the name and B's beside it as a conflict copy.
// A then takes its collection out, so its Book.md goes, and that removal
// reaches B before A's log lines. The Book.md B last wrote is still there,
// as the copy: no person took it away, and B's collection stays on both.
TEST_F(TwoDevices, ABookMdWhoseOwnVersionLiesBesideAsAConflictCopyIsNotTakenAsDeleted) {
  quelp(b, {"collections", "add", "Sea Stories", book});
  quelp(a, {"collections", "add", "Shelf", book});
  const std::string aside = folder + "/Book.sync-conflict-20260101-000000-AAAAAAA.md";
  fs::rename(b.root + "/" + book_md(), b.root + "/" + aside);
  copy(a, b, book_md(), book_md());
  quelp(a, {"collections", "remove", "Shelf", book});
  ASSERT_FALSE(fs::exists(a.root + "/" + book_md()));
  fs::remove(b.root + "/" + book_md());
  quelp(b, {"books"});
  settle();
  for (const Device* d : {&a, &b}) {
    const format::JsonValue shown = json_of(*d, {"show", book});
    ASSERT_EQ(shown.find("collections")->as_array().size(), 1u) << d->name;
    EXPECT_EQ(shown.find("collections")->as_array().at(0).as_string(), "Sea Stories") << d->name;
  }
}

// A rates the book and both devices have its Book.md. B rates it again, and
// after that a person takes the rating line out of A's file, which then
// shows nothing beyond the defaults. The service keeps A's file and puts
// B's, the last write, beside it as a conflict copy on both devices: the
// file was emptied from A's version, so the rating taken out is a change,
// later than B's, and the book has no rating on either device.
TEST_F(TwoDevices, ABookMdEmptiedByHandBesideTheLastWriteSetAsideIsAnEditOfTheEarlierOne) {
  quelp(a, {"rate", book, "5"});
  settle();
  quelp(b, {"rate", book, "1"});
  tick();
  const std::string path = a.root + "/" + book_md();
  std::string text = core::testing::read_file(path);
  const std::string line = rating_line(5) + "\n";
  ASSERT_NE(text.find(line), std::string::npos) << text;
  text.erase(text.find(line), line.size());
  core::testing::write_file(path, text);
  const std::string aside = folder + "/Book.sync-conflict-20260101-000000-BBBBBBB.md";
  fs::rename(b.root + "/" + book_md(), b.root + "/" + aside);
  copy(a, b, book_md(), book_md());
  copy(b, a, aside, aside);
  for (const auto& [file, bytes] : files(b))
    if (file.starts_with(folder + "/.quelp/")) deliver(b, a, file);
  for (const Device* d : {&a, &b}) quelp(*d, {"books"});
  settle();
  for (const Device* d : {&a, &b}) EXPECT_EQ(rating_of(json_of(*d, {"show", book})), "none") << d->name;
}

// A highlights the book and renames it; of the move only the new folder's
// Edition.md and the old one's removal reach B before B opens. The file B
// knew lies in a folder without logs, on its way with the move: B records
// no deletion of it, and the highlight stays on both once the rest comes.
TEST_F(TwoDevices, AnEditionMdLyingInAFolderWithoutLogsIsNotTakenAsDeleted) {
  quelp(a, {"annotations", "add", book, "--text", "goes on, page after page"});
  settle();
  quelp(a, {"edit", book, "--title", "Renamed"});
  const std::string moved = json_of(a, {"show", book}).find("path")->as_string();
  ASSERT_NE(moved, folder);
  deliver(a, b, moved + "/Ebook/Edition.md");
  fs::remove(b.root + "/" + edition_md());
  agreed.erase(edition_md());
  quelp(b, {"books"});
  for (const auto& [path, bytes] : files(b))
    if (path.ends_with(".jsonl")) EXPECT_EQ(bytes.find("\"file.deleted\""), std::string::npos) << path;
  settle();
  for (const Device* d : {&a, &b}) EXPECT_EQ(json_of(*d, {"show", book}).find("highlights")->as_u64(), 1u) << d->name;
}

}  // namespace
}  // namespace quelp::testing
