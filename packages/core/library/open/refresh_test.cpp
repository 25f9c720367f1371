#include "core/library/open/refresh.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>

#include "core/library/disk/index_file.h"
#include "core/library/open/refresh_test_support.h"

namespace quelp::core {
namespace {

using testing::book_1;
using testing::book_2;
using testing::edition_1;
using testing::edition_2;
using testing::exists;
namespace fs = std::filesystem;

// Counts the files opened in the watched folders.
class OpenCounter {
 public:
  OpenCounter() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~OpenCounter() { ::close(fd_); }
  void watch(const std::string &folder) { ASSERT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_OPEN), 0) << folder; }
  // The names opened since the last call.
  std::vector<std::string> opened() {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[65536];
    for (;;) {
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (char *p = buffer; p < buffer + n;) {
        auto *event = reinterpret_cast<inotify_event *>(p);
        if (event->len > 0 && !(event->mask & IN_ISDIR)) names.emplace_back(event->name);
        p += sizeof(inotify_event) + event->len;
      }
    }
    return names;
  }

 private:
  int fd_;
};

class Refresh : public testing::LibraryOnDisk {
 protected:
  LibraryModel library = model();
  void refresh(RefreshScope scope = RefreshScope::Everything) { ASSERT_TRUE(refresh_library(library, scope)); }
  std::ptrdiff_t count(LibraryIssueKind kind) const {
    return std::count_if(library.issues.begin(), library.issues.end(),
                         [&](const LibraryIssue &issue) { return issue.kind == kind; });
  }
  std::vector<LibraryIssueKind> kinds() const {
    std::vector<LibraryIssueKind> out;
    for (const LibraryIssue &issue : library.issues) out.push_back(issue.kind);
    return out;
  }
  std::string described() const {
    std::string out;
    for (const LibraryIssue &issue : library.issues) {
      out += std::to_string(static_cast<int>(issue.kind)) + " " + issue.path;
      for (const std::string &detail : issue.details) out += " | " + detail;
      out += "\n";
    }
    return out;
  }
  const LibraryIssue *first(LibraryIssueKind kind) const {
    for (const LibraryIssue &issue : library.issues)
      if (issue.kind == kind) return &issue;
    return nullptr;
  }
};

TEST_F(Refresh, ReadsTheLibraryIntoBooksAndIndex) {
  ebook_folder("A/One", book_1, edition_1, "One");
  ebook_folder("B/Two", book_2, edition_2, "Two", "other-dev");
  refresh();
  ASSERT_EQ(library.books.size(), 2u);
  EXPECT_EQ(library.books.at(book_2).folder, "B/Two");
  EXPECT_EQ(library.index.books.at(book_1).editions.at(edition_1).metadata.title, "One");
  EXPECT_TRUE(library.had_files.contains(edition_2));
  EXPECT_TRUE(library.last_full_check);
  EXPECT_TRUE(library.issues.empty()) << described();
  EXPECT_TRUE(exists(root + "/.quelp/cache/library.json"));
}

TEST_F(Refresh, AnUnchangedLibraryIsNotReadAgain) {
  ebook_folder("A/One", book_1, edition_1);
  file("Loose.epub", "x");
  refresh();
  const std::vector<LibraryIssue> issues = library.issues;
  ASSERT_EQ(issues.size(), 1u);

  OpenCounter counter;
  counter.watch(path("A/One/.quelp"));
  counter.watch(path("A/One/Ebook"));
  counter.watch(root + "/.quelp/cache");
  refresh(RefreshScope::Changed);
  EXPECT_EQ(counter.opened(), std::vector<std::string>{}) << "no log, edition file or index read";
  EXPECT_EQ(library.issues, issues);
  EXPECT_FALSE(library.index_dirty);

  // Everything read again: the logs are read, the edition files still not.
  refresh(RefreshScope::Everything);
  for (const std::string &name : counter.opened()) EXPECT_NE(name, "Title.epub");
  EXPECT_EQ(library.issues, issues);
}

TEST_F(Refresh, AnotherDevicesDeletionMakesARefreshOfEverything) {
  ebook_folder("A/One", book_1, edition_1);
  ebook_folder("A/Two", book_2, edition_2);
  refresh();
  library.last_full_check.reset();
  // The other device deleted the book; its files are gone, its log is still
  // in the folder.
  log("", "other-dev", {testing::book_deleted(book_2)});
  fs::remove_all(path("A/Two/Ebook"));
  refresh(RefreshScope::Changed);
  EXPECT_TRUE(library.last_full_check) << "Changed became Everything";
  EXPECT_FALSE(library.books.contains(book_2));
  EXPECT_FALSE(library.index.books.contains(book_2));
  EXPECT_FALSE(first(LibraryIssueKind::Missing));
  EXPECT_FALSE(exists(path("A/Two"))) << "a deleted book's folder without editions is retired";
}

// This device finds its Book.md gone and resets what the file showed; the
// file turns up again in a version another device wrote before it heard of
// that, so the deletion's resets are taken back. However long each of this
// device's appends takes (the clock here moves on 10 ms at every reading),
// the resets and the deletion are recorded as one go, and are told apart
// from a change made before.
TEST_F(Refresh, ADeletionsResetsAreTakenBackByANewerVersionHoweverSlowTheAppends) {
  ebook_folder("A/One", book_1, edition_1);
  auto applied = [](std::string_view text, std::string_view values) {
    return format::make_event<format::EventKind::FileApplied>(format::FileApplied{
        "Book.md", std::nullopt, sha256_hex(text), format::parse_json(values)->as_object()});
  };
  const std::string ours = "---\nstatus: reading\n---\n";
  const std::string theirs = "---\nstatus: reading\ncollections: [Shelf]\n---\n";
  log("A/One", "this-dev",
      {format::make_event<format::EventKind::StatusUpdated>(format::StatusUpdated{format::ReadingStatus::Reading}),
       applied(ours, R"({"status":"reading"})")});
  file("A/One/Book.md", ours);
  refresh();
  ASSERT_EQ(library.books.at(book_1).status, format::ReadingStatus::Reading);

  library.clock = [this] { return now += 10; };
  fs::remove(path("A/One/Book.md"));
  refresh();
  ASSERT_EQ(library.books.at(book_1).status.value_or(format::ReadingStatus::Unread), format::ReadingStatus::Unread);

  log("A/One", "other-dev",
      {format::make_event<format::EventKind::CollectionAdded>(format::CollectionNamed{"Shelf"}),
       applied(theirs, R"({"collections":["Shelf"],"status":"reading"})")});
  file("A/One/Book.md", theirs);
  refresh();
  EXPECT_EQ(library.books.at(book_1).status, format::ReadingStatus::Reading);
}

TEST_F(Refresh, AFolderGoneWithFilesSeenHereIsMissing) {
  ebook_folder("A/One", book_1, edition_1);
  log("A/Two", "other-dev", {testing::log_started(book_2), testing::book_imported(book_2),
                             testing::edition_added(edition_2, "Ebook/Two.epub", testing::hash_a)});
  ebook_folder("A/Three", testing::book_3, format::parse_edition_id("01j00000000000000000000e03").value());
  refresh();
  ASSERT_TRUE(library.books.contains(book_2));
  EXPECT_FALSE(library.had_files.contains(edition_2)) << "its file was never here";
  fs::remove_all(path("A/One"));
  fs::remove_all(path("A/Two"));
  refresh(RefreshScope::Changed);
  EXPECT_EQ(library.books.size(), 1u) << "the third book is still there, and not missing";
  const LibraryIssue *missing = first(LibraryIssueKind::Missing);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->book, book_1);
  EXPECT_EQ(missing->path, "A/One");
  EXPECT_EQ(count(LibraryIssueKind::Missing), 1);
}

TEST_F(Refresh, FoldersWithoutAppFolderAndStrayEpubs) {
  file("A/Lost/Book.md", "---\n---\n");
  file("A/Lost/Ebook/Inside.epub", "x");
  file("Top.epub", "x");
  refresh();
  EXPECT_EQ(kinds(), (std::vector<LibraryIssueKind>{LibraryIssueKind::MissingAppFolder,
                                                     LibraryIssueKind::UntrackedFile}));
  EXPECT_EQ(library.issues[0].path, "A/Lost");
  EXPECT_EQ(library.issues[1].path, "Top.epub");
}

// An EPUB in a folder without logs comes to the book whose edition file it
// is (the same name and the recorded bytes) while no folder of that book
// holds the file, and its folder goes with it. Another EPUB under the name
// stays, and so does a copy of a file its book still holds.
TEST_F(Refresh, AnEditionFileInAFolderWithoutLogsComesToItsBook) {
  const EditionId edition_3 = format::parse_edition_id("01j00000000000000000000e03").value();
  ebook_folder("A/One", book_1, edition_1, "One");
  ebook_folder("A/Two", book_2, edition_2, "Two");
  ebook_folder("A/Three", testing::book_3, edition_3, "Three");
  refresh();
  const std::string one = testing::read_file(path("A/One/Ebook/Title.epub"));
  fs::remove(path("A/One/Ebook/Title.epub"));
  file("B/Brought/Ebook/Title.epub", one);
  fs::remove(path("A/Two/Ebook/Title.epub"));
  file("B/Other/Ebook/Title.epub", testing::small_epub("Another"));
  file("B/Copy/Ebook/Title.epub", testing::read_file(path("A/Three/Ebook/Title.epub")));
  refresh(RefreshScope::Changed);

  EXPECT_EQ(testing::read_file(path("A/One/Ebook/Title.epub")), one);
  EXPECT_FALSE(exists(path("B/Brought")));
  EXPECT_TRUE(exists(path("B/Other/Ebook/Title.epub")));
  EXPECT_TRUE(exists(path("B/Copy/Ebook/Title.epub")));
  const LibraryIssue *missing = first(LibraryIssueKind::Missing);
  ASSERT_TRUE(missing) << described();
  EXPECT_EQ(missing->book, book_2);
  EXPECT_EQ(count(LibraryIssueKind::Missing), 1) << described();
  EXPECT_EQ(count(LibraryIssueKind::MissingAppFolder), 2) << described();
}

// One device rewrote an edition (a new title) and renamed its file in the
// book's new folder; another, without that rewrite, recorded the file later
// under a name of its own, in the folder the book has left. The rewrite's
// file is found under the name its writer gave it only where the file under
// the later name lies in that folder with the bytes the rewrite started
// from: with other bytes there, or none (the later name's file may be on
// its way), the file under the earlier name is left as it is.
TEST_F(Refresh, ARewrittenFileUnderItsWritersNameIsFoundWhereTheLaterNameHoldsTheEarlierBytes) {
  struct Case {
    const char *name;
    std::optional<std::string> left_behind;  // in the old folder, under the later name
    bool found;
  };
  const std::string earlier = testing::small_epub("Old");
  const std::string rewritten = testing::small_epub("New");
  for (const Case &c : {Case{"the earlier bytes", earlier, true},
                        Case{"other bytes", testing::small_epub("Other"), false},
                        Case{"nothing", std::nullopt, false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root + "/Author");
    library = model();
    ebook_folder("Author/New", book_1, edition_1, "Old", "other-dev");
    const std::string second = testing::small_epub("Second");  // an edition whose file is where it should be
    file("Author/New/Ebook (2019)/Second.epub", second);
    log("Author/New", "other-dev", {testing::edition_added(edition_2, "Ebook (2019)/Second.epub", sha256_hex(second))});
    fs::remove(path("Author/New/Ebook/Title.epub"));
    file("Author/New/Ebook/New.epub", rewritten);
    format::EditionUpdated renamed{edition_1, "Ebook/New.epub", std::nullopt, std::nullopt, {}};
    format::EditionUpdated named_later{edition_1, "Ebook (2001)/Title.epub", std::nullopt, std::nullopt, {}};
    log("Author/New", "other-dev",
        {format::make_event<format::EventKind::MetadataApplied>(
             format::MetadataApplied{edition_1, sha256_hex(earlier), sha256_hex(rewritten), {}, {}}),
         format::make_event<format::EventKind::EditionUpdated>(renamed)});
    log("Author/New", "third-dev",
        {testing::log_started(book_1), format::make_event<format::EventKind::EditionUpdated>(named_later)});
    if (c.left_behind) file("Author/Old/Ebook (2001)/Title.epub", *c.left_behind);
    refresh();
    EXPECT_EQ(*library.books.at(book_1).editions.at(edition_1).file,
              c.found ? "Ebook/New.epub" : "Ebook (2001)/Title.epub");
    EXPECT_EQ(exists(path("Author/New/.quelp/this-dev.jsonl")), c.found) << "the move is recorded";
    EXPECT_EQ(testing::read_file(path("Author/New/Ebook/New.epub")), rewritten);
    if (c.left_behind) EXPECT_EQ(testing::read_file(path("Author/Old/Ebook (2001)/Title.epub")), *c.left_behind);
  }
}

TEST_F(Refresh, NewerFormatIsReadOnlyAndItsIndexIsNeverWritten) {
  file(".quelp/quelp.json", "{\"version\": 3, \"settings\": {\"skill\": \"maybe\"}}\n");
  ebook_folder("A/One", book_1, edition_1);
  library = model();
  refresh();
  ASSERT_GE(library.issues.size(), 2u);
  EXPECT_EQ(library.issues[0].kind, LibraryIssueKind::InvalidConfig);
  EXPECT_EQ(library.issues[1].kind, LibraryIssueKind::ReadOnly);
  EXPECT_EQ(library.issues[1].details, std::vector<std::string>{"3"});
  EXPECT_TRUE(library.books.contains(book_1));
  EXPECT_FALSE(exists(root + "/.quelp/cache/library.json"));
}

TEST_F(Refresh, LateReadLogProblemsAreReportedOnce) {
  // A book in two folders: the folder not read in the changed pass is read
  // while the book is settled; its unreadable line is reported once.
  ebook_folder("A/One", book_1, edition_1);
  ebook_folder("A/Copy", book_1, edition_2, "Title", "other-dev");
  file("A/Copy/.quelp/other-dev.jsonl", testing::read_file(path("A/Copy/.quelp/other-dev.jsonl")) + "oops\n");
  refresh();
  file("A/One/Ebook/Extra.jpg", "changes only this folder's listing");
  refresh(RefreshScope::Changed);
  EXPECT_EQ(count(LibraryIssueKind::UnreadableLine), 1);
  EXPECT_EQ(count(LibraryIssueKind::DuplicateFolder), 1);
}

}  // namespace
}  // namespace quelp::core
