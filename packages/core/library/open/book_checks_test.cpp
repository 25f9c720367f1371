#include "core/library/open/book_checks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "core/library/read/folder_logs.h"
#include "core/library/read/folder_walk.h"
#include "core/library/open/refresh_test_support.h"
#include "core/library/model/scan.h"

namespace quelp::core {
namespace {

using format::EventKind;
using testing::book_1;
using testing::edition_1;
using testing::edition_2;
using testing::exists;
using testing::read_file;
namespace fs = std::filesystem;

const std::string copy_name = "Ebook/Title.sync-conflict-2025-01-02-101010-ABCD123.epub";

class BookChecks : public testing::LibraryOnDisk {
 protected:
  std::string hash;  // of A/B/Ebook/Title.epub as recorded
  LibraryModel library = model();

  void SetUp() override {
    LibraryOnDisk::SetUp();
    hash = ebook_folder("A/B", book_1, edition_1);
    library = model();
    load_book(library, "A/B");
  }
  const RelPath folder = RelPath::from_text("A/B");
  void check() { check_book_files(library, {book_1}, {{book_1, &folder}}); }
  const Book &book() const { return library.books.at(book_1); }
  std::vector<LibraryIssue> issues(LibraryIssueKind kind) const {
    std::vector<LibraryIssue> found;
    if (auto it = library.book_issues.find(book_1); it != library.book_issues.end())
      for (const LibraryIssue &issue : it->second)
        if (issue.kind == kind) found.push_back(issue);
    return found;
  }
  std::vector<std::string> issue_paths(LibraryIssueKind kind) const {
    std::vector<std::string> paths;
    for (const LibraryIssue &issue : issues(kind)) paths.push_back(issue.path);
    return paths;
  }
  // The event kinds this device appended to the book's log after the first three.
  std::vector<EventKind> appended() {
    auto contents = format::read_event_log_file(path("A/B/.quelp/this-dev.jsonl"));
    std::vector<EventKind> kinds;
    for (std::size_t i = 3; contents && i < contents->events.size(); ++i)
      kinds.push_back(format::event_kind(contents->events[i].event));
    return kinds;
  }
};

TEST_F(BookChecks, OnlyStrayEpubsInEditionFoldersAreUntracked) {
  file("A/B/Ebook/Other.epub", "x");
  file("A/B/Ebook/cover.jpg", "x");
  file("A/B/Ebook/.hidden.epub", "x");
  file("A/B/Loose.epub", "x");
  check();
  EXPECT_EQ(issue_paths(LibraryIssueKind::UntrackedFile), std::vector<std::string>{"A/B/Ebook/Other.epub"});
  EXPECT_TRUE(library.had_files.contains(edition_1));
  EXPECT_TRUE(library.issues.empty()) << "the book's issues move to book_issues";
}

TEST_F(BookChecks, RenamedFileWithTheSameBytesIsRecordedAsMoved) {
  fs::rename(path("A/B/Ebook/Title.epub"), path("A/B/Ebook/Renamed.epub"));
  check();
  EXPECT_EQ(*book().editions.at(edition_1).file, "Ebook/Renamed.epub");
  EXPECT_EQ(appended(), std::vector<EventKind>{EventKind::EditionUpdated});
  EXPECT_TRUE(issues(LibraryIssueKind::UntrackedFile).empty());
}

TEST_F(BookChecks, AnAudiobooksRenamedFileWithTheSameBytesIsRecordedAsMoved) {
  // A title edit's rename of the file, cut off before its record.
  log("A/B", "this-dev", {testing::edition_added(edition_2, "Audiobook/Title.m4b", sha256_hex("audio"))});
  load_book(library, "A/B");
  file("A/B/Audiobook/Retitled.m4b", "audio");
  file("A/B/Audiobook/Extra.mp3", "other audio");
  check();
  EXPECT_EQ(*book().editions.at(edition_2).file, "Audiobook/Retitled.m4b");
  EXPECT_EQ(appended(), (std::vector<EventKind>{EventKind::EditionAdded, EventKind::EditionUpdated}));
  EXPECT_TRUE(issues(LibraryIssueKind::UntrackedFile).empty()) << "audio beside an edition is no issue";
  EXPECT_TRUE(library.missing.empty());
}

TEST_F(BookChecks, RenamedFileWithOtherBytesStaysLost) {
  library.had_files.insert(edition_1);
  fs::rename(path("A/B/Ebook/Title.epub"), path("A/B/Ebook/Renamed.epub"));
  file("A/B/Ebook/Renamed.epub", "other bytes");
  check();
  EXPECT_EQ(*book().editions.at(edition_1).file, "Ebook/Title.epub");
  EXPECT_EQ(issue_paths(LibraryIssueKind::UntrackedFile), std::vector<std::string>{"A/B/Ebook/Renamed.epub"});
  EXPECT_EQ(library.missing.at({book_1, std::nullopt}), "A/B");
}

TEST_F(BookChecks, NameEqualAfterNormalisationIsKnown) {
  log("A/B", "this-dev",
      {testing::edition_added(edition_2, "Ebook/Caf\xC3\xA9.epub", sha256_hex("cafe"))});
  load_book(library, "A/B");
  file("A/B/Ebook/Cafe\xCC\x81.epub", "cafe");
  check();
  EXPECT_TRUE(issues(LibraryIssueKind::UntrackedFile).empty());
  EXPECT_EQ(appended(), std::vector<EventKind>{EventKind::EditionAdded}) << "only the line written above";
}

TEST_F(BookChecks, ConflictCopies) {
  const std::string original = read_file(path("A/B/Ebook/Title.epub"));
  struct Case {
    const char *what;
    std::optional<std::string> file;  // none: the file is gone
    std::string copy;
    std::string file_after;  // "" when there is none
    bool copy_stays;
    bool conflict;
  };
  const std::vector<Case> cases = {
      {"copy equals the file", "changed", "changed", "changed", false, false},
      {"copy equals the recorded hash", "changed", original, original, false, false},
      {"copy equals neither", "changed", "third", "changed", true, true},
      {"file gone", std::nullopt, original, original, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.file)
      file("A/B/Ebook/Title.epub", *c.file);
    else
      fs::remove(path("A/B/Ebook/Title.epub"));
    file("A/B/" + copy_name, c.copy);
    library.book_issues.clear();
    library.launch_folders.clear();
    check();
    EXPECT_EQ(exists(path("A/B/" + copy_name)), c.copy_stays);
    EXPECT_EQ(read_file(path("A/B/Ebook/Title.epub")), c.file_after);
    EXPECT_EQ(issue_paths(LibraryIssueKind::UnresolvedConflict).size(), c.conflict ? 1u : 0u);
    EXPECT_TRUE(issues(LibraryIssueKind::UntrackedFile).empty());
    fs::remove(path("A/B/" + copy_name));
    file("A/B/Ebook/Title.epub", original);
  }
  EXPECT_EQ(*book().editions.at(edition_1).hash, hash);
  EXPECT_TRUE(appended().empty());
}

TEST_F(BookChecks, AFileSettledIsSeenUnderItsNewNameByTheStepsAfter) {
  // An edition whose file is a Markdown file gets its sync-conflict copy
  // moved into its place; the Edition.md step after it then finds the file
  // under its new name, as a stray Edition.md of no edition's annotations.
  const std::string notes = "## Annotations\n\n> [!yellow]\n> q\n\n^01j00000000000000000000a09\n";
  log("A/B", "this-dev", {testing::edition_added(edition_2, "Ebook/Notes.md", sha256_hex(notes))});
  load_book(library, "A/B");
  file("A/B/Ebook/Notes (1).md", notes);
  check();
  EXPECT_FALSE(exists(path("A/B/Ebook/Notes (1).md")));
  EXPECT_EQ(read_file(path("A/B/Ebook/Notes.md")), notes);
  EXPECT_EQ(issue_paths(LibraryIssueKind::InvalidEditionFile), std::vector<std::string>{"A/B/Ebook/Notes.md"});
}

TEST_F(BookChecks, CopyRenamedIntoPlaceRecordsItsHash) {
  // The recorded file is gone and the copy holds other bytes: once the copy
  // takes the file's name, the edition must carry the copy's hash.
  fs::remove(path("A/B/Ebook/Title.epub"));
  file("A/B/" + copy_name, "newer bytes");
  check();
  EXPECT_EQ(read_file(path("A/B/Ebook/Title.epub")), "newer bytes");
  EXPECT_EQ(*book().editions.at(edition_1).hash, sha256_hex("newer bytes"));
  EXPECT_EQ(appended(), std::vector<EventKind>{EventKind::EditionUpdated});
}

TEST_F(BookChecks, NothingIsRemovedThroughALinkOutOfTheLibrary) {
  // The edition folder is a link to a folder outside the library holding
  // the file and a copy equal to it: the copy would be removed, but not
  // through the link.
  const std::string outside = dir / "outside";
  fs::create_directories(outside);
  fs::copy_file(path("A/B/Ebook/Title.epub"), outside + "/Title.epub");
  fs::copy_file(path("A/B/Ebook/Title.epub"), outside + "/" + copy_name.substr(6));
  fs::remove_all(path("A/B/Ebook"));
  fs::create_directory_symlink(outside, path("A/B/Ebook"));
  check();
  EXPECT_TRUE(exists(outside + "/" + copy_name.substr(6)));
  EXPECT_EQ(issues(LibraryIssueKind::Unreadable).size(), 1u);
}

TEST_F(BookChecks, UnchangedSinceLaunchIsNotCheckedButTransformsAre) {
  log("A/B", "other-dev", {testing::transform_requested(edition_1, "kepub")});
  load_book(library, "A/B");
  file("A/B/Ebook/Other.epub", "x");
  const RelPath folder = RelPath::from_text("A/B");
  struct Case {
    const char *what;
    bool moved;    // the launch cache's listing was moved into the record
    bool cleared;  // the open is over: no listing speaks for the launch cache
    bool checked;
  };
  const std::vector<Case> cases = {
      {"the cache's listing beside the record's", false, false, false},
      {"the cache's listing moved into the record", true, false, false},
      {"moved, after the open", true, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    library.book_issues.clear();
    library.launch_folders.clear();
    FolderRecord &record = library.folder_records[folder];
    record.entries = list_book_folder(path("A/B"));
    record.listed_as_at_launch = c.moved && !c.cleared;
    if (!c.moved) library.launch_folders[folder] = *record.entries;
    check();
    EXPECT_EQ(issues(LibraryIssueKind::UntrackedFile).size(), c.checked ? 1u : 0u);
    EXPECT_EQ(issue_paths(LibraryIssueKind::MissingTransform), std::vector<std::string>{"A/B/Ebook/Title.epub"});
  }
}

TEST_F(BookChecks, MissingFilesAreTheBookOrEachLostEdition) {
  file("A/B/Ebook/Second.epub", "second");
  log("A/B", "this-dev", {testing::edition_added(edition_2, "Ebook/Second.epub", sha256_hex("second"))});
  load_book(library, "A/B");
  library.had_files = {edition_1, edition_2};
  fs::remove(path("A/B/Ebook/Second.epub"));
  check();
  EXPECT_EQ(library.missing,
            (std::map<std::pair<BookId, std::optional<EditionId>>, std::string>{
                {{book_1, edition_2}, "A/B/Ebook/Second.epub"}}));
  fs::remove(path("A/B/Ebook/Title.epub"));
  check();
  EXPECT_EQ(library.missing,
            (std::map<std::pair<BookId, std::optional<EditionId>>, std::string>{{{book_1, std::nullopt}, "A/B"}}));
}

// A missing file noted under a book before another device's merge of it
// into this one reached the device goes with the check of the book it was
// merged into; one noted under an unrelated book stays.
TEST_F(BookChecks, MissingFilesOfABookMergedIntoThisOneAreReplacedWithItsOwn) {
  library.state.merge_redirects[testing::book_2] = book_1;
  library.missing[{testing::book_2, edition_2}] = "A/B/Ebook/Merged.epub";
  library.missing[{testing::book_3, std::nullopt}] = "C/D";
  check();
  EXPECT_EQ(library.missing,
            (std::map<std::pair<BookId, std::optional<EditionId>>, std::string>{{{testing::book_3, std::nullopt}, "C/D"}}));
}

TEST_F(BookChecks, ReadOnlyLibraryOnlyNotesPresentFiles) {
  library.writable = false;
  file("A/B/Ebook/Other.epub", "x");
  fs::rename(path("A/B/Ebook/Title.epub"), path("A/B/Ebook/Renamed.epub"));
  file("A/B/Ebook/Second.epub", "x");
  check();
  EXPECT_TRUE(library.book_issues.empty());
  EXPECT_TRUE(appended().empty());
}

TEST_F(BookChecks, PresenceComesFromTheRefreshListingWhereItCanAnswer) {
  library.writable = false;
  const std::string title = path("A/B/Ebook/Title.epub");
  const std::string target = path("A/B/Target.bin");
  file("A/B/Target.bin", "x");
  struct Case {
    const char *what;
    std::function<void()> arrange;
    bool keep_kinds;  // false: entries as a cache gives them back
    bool present;
  };
  const std::vector<Case> cases = {
      {"a file", [] {}, true, true},
      {"a link to a file", [&] { fs::remove(title); fs::create_symlink(target, title); }, true, true},
      {"a link to nothing", [&] { fs::remove(title); fs::create_symlink(path("A/B/none"), title); }, true, false},
      {"a folder", [&] { fs::remove(title); fs::create_directory(title); }, true, false},
      {"gone, listed before without kinds", [] {}, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(title);
    file("A/B/Ebook/Title.epub", "x");
    c.arrange();
    const RelPath folder = RelPath::from_text("A/B");
    library.folder_records[folder].entries = list_book_folder(path("A/B"));
    if (!c.keep_kinds) {
      for (Entry &entry : *library.folder_records[folder].entries) entry.kind = Entry::Kind::Unknown;
      fs::remove(title);
    }
    library.had_files.clear();
    check();
    EXPECT_EQ(library.had_files.contains(edition_1), c.present);
  }
}

TEST_F(BookChecks, ReturnedEditionIsAddedAgain) {
  log("A/B", "this-dev", {testing::edition_removed(edition_1)});
  load_book(library, "A/B");
  ASSERT_TRUE(book().editions.empty());
  // Only a file this device saw gone comes back.
  EXPECT_TRUE(find_returned_editions(book(), path("A/B"), library.edition_files_seen).empty());
  library.edition_files_seen[edition_1] = std::string(edition_files_gone);
  EXPECT_EQ(find_returned_editions(book(), path("A/B"), library.edition_files_seen).size(), 1u);
  check();
  EXPECT_TRUE(book().editions.contains(edition_1));
  EXPECT_EQ(appended(), (std::vector<EventKind>{EventKind::EditionRemoved, EventKind::EditionAdded}));

  log("A/B", "this-dev", {testing::edition_removed(edition_1)});
  load_book(library, "A/B");
  file("A/B/Ebook/Title.epub", "changed");
  library.edition_files_seen[edition_1] = std::string(edition_files_gone);
  EXPECT_TRUE(find_returned_editions(book(), path("A/B"), library.edition_files_seen).empty());
}

// A book folder left with another device's log that rewrote an edition no
// line adds (the log that added it went with the book's deletion): the
// rewritten file is found only for a rewrite after the deletion, by the
// rewrite's hash, and not for an edition a line removes.
TEST_F(BookChecks, RewrittenEditionWhoseRecordWentWithADeletion) {
  struct Case {
    const char *name;
    bool rewritten_after;  // the deletion came before the rewrite
    bool removed;          // a line removes the edition
    bool same_bytes;       // the file holds what the rewrite left
    bool found;
  };
  const Case cases[] = {
      {"after the deletion", true, false, true, true},
      {"before the deletion", false, false, true, false},
      {"removed", true, true, true, false},
      {"other bytes", true, false, false, false},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "A/Left " + std::to_string(n++);
    const std::string bytes = testing::small_epub("Rewritten");
    file(folder + "/Ebook/Rewritten.epub", c.same_bytes ? bytes : testing::small_epub("Other"));
    format::MetadataApplied applied;
    applied.edition = edition_2;
    applied.base = std::string(64, '0');
    applied.hash = sha256_hex(bytes);
    std::vector<format::Event> events{testing::log_started(testing::book_2),
                                      format::make_event<EventKind::MetadataApplied>(std::move(applied))};
    if (c.removed) events.push_back(testing::edition_removed(edition_2));
    log(folder, "other-dev", events);

    std::vector<LibraryIssue> ignored;
    std::vector<EventLine> lines = read_folder_logs(library, path(folder), ignored);
    Book left = empty_book(folder);
    for (const EventLine &line : lines) apply_book_event(left, line);
    const TimeMs deleted = c.rewritten_after ? lines.front().timestamp : lines.back().timestamp + 1;
    const std::vector<ReturnedEdition> found = find_rewritten_editions(library, left, path(folder), deleted);
    if (!c.found) {
      EXPECT_TRUE(found.empty());
      continue;
    }
    EXPECT_EQ(found, (std::vector<ReturnedEdition>{{edition_2, "Ebook/Rewritten.epub", sha256_hex(bytes), {}}}));
  }
}

TEST_F(BookChecks, ImportedIdsBecomeMergesUnlessRedirected) {
  const BookId other = testing::book_2;
  log("A/B", "other-dev", {testing::book_imported(other)});
  load_book(library, "A/B");
  EXPECT_EQ(find_unrecorded_merges(library, {book_1}), (std::vector<std::pair<BookId, BookId>>{{other, book_1}}));
  check();
  EXPECT_EQ(library.state.merge_redirects.at(other), book_1);
  EXPECT_TRUE(find_unrecorded_merges(library, {book_1}).empty());
}

// Another book's logs in the folder, with its import and edition, as a
// merge on another device moves them: a merge into the folder's book is
// inferred, except where the folder holds the other book's edition file
// under the name its logs give it and none of the book's own. That folder is
// the other book's, which the merge whose record is still on its way kept;
// inferring this book's merge the other way round would merge the kept book
// away.
TEST_F(BookChecks, NoMergeIsInferredAwayFromTheBookWhoseFilesTheFolderHolds) {
  for (const bool own_file_moved : {false, true}) {
    SCOPED_TRACE(own_file_moved ? "the folder's own file moved by a merge" : "the folder's own file in place");
    library = model();
    const BookId other = testing::book_2;
    const std::string folder_path = path("A/B");
    if (own_file_moved) {
      std::filesystem::create_directories(folder_path + "/Ebook (2)");
      std::filesystem::rename(folder_path + "/Ebook/Title.epub", folder_path + "/Ebook (2)/Title.epub");
    }
    const std::string bytes = testing::small_epub("Two");
    file("A/B/Ebook/Two.epub", bytes);
    log("A/B", "other-dev",
        {testing::log_started(other), testing::book_imported(other),
         testing::edition_added(edition_2, "Ebook/Two.epub", sha256_hex(bytes))});
    load_book(library, "A/B");
    ASSERT_TRUE(book().own_ids.contains(other));
    const auto inferred = find_unrecorded_merges(library, {book_1});
    if (own_file_moved)
      EXPECT_TRUE(inferred.empty());
    else
      EXPECT_EQ(inferred, (std::vector<std::pair<BookId, BookId>>{{other, book_1}}));
    std::filesystem::remove_all(path("A/B/.quelp/other-dev.jsonl"));
    std::filesystem::remove(path("A/B/Ebook/Two.epub"));
  }
}

// Another book's logs in the folder, with its import and edition, and no
// edition file of either book there: the folder may be one that the book
// itself was merged into, the files and records of that merge still on
// their way, so a merge into the book is inferred only where the other
// book's logs move its editions to it.
TEST_F(BookChecks, AFolderWithoutEditionFilesShowsAMergeIntoItsBookOnlyByTheMergesMoves) {
  const BookId other = testing::book_2;
  fs::remove(path("A/B/Ebook/Title.epub"));
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "its edition moved to the book" : "its edition its own");
    std::vector<format::Event> events{testing::log_started(other), testing::book_imported(other),
                                      testing::edition_added(edition_2, "Ebook/Two.epub", std::string(64, '0'))};
    if (moved) events.push_back(format::make_event<EventKind::EditionMoved>(format::EditionMoved{edition_2, book_1}));
    log("A/B", "other-dev", events);
    library = model();
    load_book(library, "A/B");
    ASSERT_TRUE(book().own_ids.contains(other));
    using Merges = std::vector<std::pair<BookId, BookId>>;
    const Merges expected = moved ? Merges{{other, book_1}} : Merges{};
    EXPECT_EQ(find_unrecorded_merges(library, {book_1}), expected);
    fs::remove(path("A/B/.quelp/other-dev.jsonl"));
  }
}

// Book 3 merged into book 2 (A/K) on one device and into book 1 (A/B) on
// another: both folders hold book 3's logs and its edition's file, and the
// library keeps the merge into book 1. Book 2 gives the edition up to book 1
// and its file goes there by what book 1's folder holds: the same bytes, the
// copy goes; nothing, it moves there; other bytes, it stays where it is, a
// file the library does not know, and is reported.
TEST_F(BookChecks, EditionOfAMergeNotKeptGoesWhereTheKeptMergeLeads) {
  using testing::book_2;
  using testing::book_3;
  const std::string merged = testing::small_epub("Merged");
  const std::string other = testing::small_epub("Merged, edited");
  const std::string file_name = "Ebook (2)/Merged.epub";
  const EditionId own_edition = testing::id<EditionId>("01j00000000000000000000e09");
  struct Case {
    const char *what;
    std::optional<std::string> kept;  // the file in book 1's folder; none: not there
    bool left_stays;                  // book 2's copy stays in its folder
  };
  const Case cases[] = {{"the same bytes", merged, false}, {"no file", std::nullopt, false}, {"other bytes", other, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(path("A"));
    const std::vector<format::Event> merged_log = {testing::log_started(book_3), testing::book_imported(book_3),
                                                   testing::edition_added(edition_2, file_name, sha256_hex(merged))};
    auto moved_to = [&](BookId into) {
      std::vector<format::Event> events = merged_log;
      events.push_back(format::make_event<EventKind::EditionMoved>(format::EditionMoved{edition_2, into}));
      return events;
    };
    ebook_folder("A/B", book_1, edition_1);
    log("A/B", "peer", moved_to(book_1));
    if (c.kept) file("A/B/" + file_name, *c.kept);
    ebook_folder("A/K", book_2, own_edition);
    log("A/K", "other-dev", moved_to(book_2));
    file("A/K/" + file_name, merged);
    file("A/K/Ebook (2)/Edition.md", "notes");

    library = model();
    library.state.merge_redirects.emplace(book_3, book_1);
    load_book(library, "A/B");
    ASSERT_EQ(load_book(library, "A/K"), book_2);
    ASSERT_TRUE(library.books.at(book_2).editions.contains(edition_2));
    EXPECT_EQ(find_stray_merged_editions(library, {book_1, book_2}),
              (std::vector<StrayMergedEdition>{{edition_2, book_2, book_1}}));

    const RelPath folder_k = RelPath::from_text("A/K");
    check_book_files(library, {book_1, book_2}, {{book_1, &folder}, {book_2, &folder_k}});
    EXPECT_FALSE(library.books.at(book_2).editions.contains(edition_2));
    EXPECT_TRUE(library.books.at(book_1).editions.contains(edition_2));
    EXPECT_EQ(library.state.merge_redirects.size(), 1u) << "no merge is inferred";
    EXPECT_TRUE(find_stray_merged_editions(library, {book_1, book_2}).empty());
    EXPECT_EQ(read_file(path("A/B/" + file_name)), c.kept.value_or(merged));
    EXPECT_FALSE(exists(path("A/K/Ebook (2)/Edition.md"))) << "the notes went with the edition";
    EXPECT_EQ(exists(path("A/K/" + file_name)), c.left_stays);
    std::vector<std::string> untracked;
    for (const auto &[book, issues] : library.book_issues)
      for (const LibraryIssue &issue : issues) {
        EXPECT_NE(issue.kind, LibraryIssueKind::UnresolvedConflict) << issue.path;
        if (issue.kind == LibraryIssueKind::UntrackedFile) untracked.push_back(issue.path);
      }
    EXPECT_EQ(untracked, c.left_stays ? std::vector<std::string>{"A/K/" + file_name} : std::vector<std::string>{});
  }
}

TEST_F(BookChecks, MissingTransformsOncePerPathAndName) {
  log("A/B", "other-dev",
      {testing::transform_requested(edition_1, "epub3"), testing::transform_requested(edition_1, "kepub")});
  load_book(library, "A/B");
  record_missing_transforms(library, book_1, edition_1);
  record_missing_transforms(library, book_1, edition_1);
  ASSERT_EQ(library.issues.size(), 1u);
  EXPECT_EQ(library.issues[0].path, "A/B/Ebook/Title.epub");
  EXPECT_EQ(library.issues[0].details, std::vector<std::string>{"kepub"});

  Edition print;
  print.kind = EditionKind::Print;
  print.transform_requests.push_back(TransformRequest{{}, edition_2, "kepub"});
  library.books.at(book_1).editions[edition_2] = print;
  library.issues.clear();
  record_missing_transforms(library, book_1, edition_2);
  EXPECT_TRUE(library.issues.empty());
}

TEST_F(BookChecks, LostOnlyWhenNoSubfolderHoldsTheContent) {
  library.had_files.insert(edition_1);
  fs::rename(path("A/B/Ebook"), path("A/B/Moved"));
  EXPECT_TRUE(find_lost_edition_files(book(), path("A/B"), library.had_files).empty());
  fs::remove_all(path("A/B/Moved"));
  EXPECT_EQ(find_lost_edition_files(book(), path("A/B"), library.had_files),
            (std::vector<std::pair<EditionId, std::string>>{{edition_1, "A/B/Ebook/Title.epub"}}));
  EXPECT_TRUE(find_lost_edition_files(book(), path("A/B"), {}).empty());
}

TEST(FolderHasFileWithHash, OnlyImportableFilesLinksFollowed) {
  testing::TempDir dir;
  testing::write_file(dir / "A/Title.pdf", "x");
  testing::write_file(dir / "Target/Title.epub", "x");
  testing::write_file(dir / "B/.keep", "");
  ASSERT_EQ(::symlink((dir / "Target/Title.epub").c_str(), (dir / "B/Link.epub").c_str()), 0);
  FolderListing a(dir / "A");
  EXPECT_FALSE(folder_has_file_with_hash(a, sha256_hex("x")));
  FolderListing b(dir / "B");
  EXPECT_TRUE(folder_has_file_with_hash(b, sha256_hex("x")));
}

TEST(IsImportablePath, ByTheNameAlone) {
  for (const char *yes : {"book.epub", "Book.M4B", "track.mp3", "talk.m4a", "A/b.epub"})
    EXPECT_TRUE(is_importable_path(yes)) << yes;
  for (const char *no : {"notes.txt", "folder/", "cover.jpg", "", "..", "x/.."}) EXPECT_FALSE(is_importable_path(no)) << no;
}

}  // namespace
}  // namespace quelp::core
