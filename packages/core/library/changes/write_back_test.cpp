#include "core/library/changes/write_back.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <limits>

#include "core/library/changes/annotation_edits.h"
#include "core/library/files/book_file.h"
#include "core/library/model/change_test_support.h"
#include "core/library/model/collections.h"
#include "core/library/changes/file_write_back.h"
#include "core/library/model/journal.h"
#include "core/library/model/model_test_support.h"
#include "core/library/model/scan.h"
#include "core/platform/test_support.h"
#include "format/event_log.h"

namespace quelp::core {
namespace {

using format::EventKind;
using format::make_event;
using testing::book_1;
using testing::book_2;
using testing::edition_1;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

class WriteBack : public testing::LibraryForChanges {
 protected:
  std::string book_md = folder + "/Book.md";

  const format::FileApplied *last_file_applied(const std::string &book_folder) {
    events_ = log_of(book_folder);
    if (events_.empty()) return nullptr;
    return format::event_if<EventKind::FileApplied>(events_.back().event);
  }
  void set_mtime(const std::string &path, TimeMs at) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(at / 1000);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
  void add_print_edition() { add_edition(edition_1, std::nullopt); }

 private:
  std::vector<EventLine> events_;
};

TEST_F(WriteBack, AStatusChangeRewritesBookMdAndRecordsItsHash) {
  ASSERT_TRUE(record_status_change(model, book_1, format::ReadingStatus::Reading));
  refresh_book_file(model, book_1);

  const std::string text = read_file(book_md);
  EXPECT_NE(text.find("status: reading"), std::string::npos) << text;
  const format::FileApplied *applied = last_file_applied(folder);
  ASSERT_NE(applied, nullptr);
  EXPECT_EQ(applied->file, "Book.md");
  EXPECT_EQ(applied->edition, std::nullopt);
  EXPECT_EQ(applied->hash, sha256_hex(text));
  ASSERT_NE(applied->values.find("status"), nullptr);
  EXPECT_EQ(format::to_json(*applied->values.find("status")), "\"reading\"");
  EXPECT_EQ(model.book_files_seen.at(book_1), sha256_hex(text));
  EXPECT_TRUE(model.issues.empty());

  // In line now: nothing more is written or recorded.
  const std::size_t events = log_of(folder).size();
  refresh_book_file(model, book_1);
  EXPECT_EQ(log_of(folder).size(), events);
}

TEST_F(WriteBack, AHandEditIsLeftAloneUntilReadAndThenKeptInTheNextWrite) {
  ASSERT_TRUE(record_status_change(model, book_1, format::ReadingStatus::Reading));
  refresh_book_file(model, book_1);
  // The user rates the book in the file, after the library's change.
  std::string edited = read_file(book_md);
  edited.replace(edited.find("status: reading"), 15, "status: reading\nrating: 4");
  write_file(book_md, edited);
  set_mtime(book_md, now + 60000);
  now += 120000;
  ASSERT_TRUE(record_book_event(model, book_1, make_event<EventKind::ReviewUpdated>(format::Review{"Slow start."})));

  refresh_book_file(model, book_1);
  EXPECT_EQ(read_file(book_md), edited);  // an unknown hash: unread edits
  EXPECT_TRUE(model.issues.empty());

  sync_book_file(model, book_1);  // the refresh takes the edit in
  EXPECT_EQ(model.books.at(book_1).rating, format::Rating{4});
  refresh_book_file(model, book_1);
  const std::string text = read_file(book_md);
  EXPECT_NE(text.find("rating: 4"), std::string::npos) << text;
  EXPECT_NE(text.find("Slow start."), std::string::npos) << text;
  EXPECT_EQ(last_file_applied(folder)->hash, sha256_hex(text));
}

TEST_F(WriteBack, AFailedWriteKeepsTheChangeWarnsAndIsDoneNextTime) {
  // Something in the way of the temporary file makes the write fail, also
  // for a user who may write anywhere.
  fs::create_directories(folder + "/.Book.md.quelp-tmp/x");
  ASSERT_TRUE(record_status_change(model, book_1, format::ReadingStatus::Read));
  const std::size_t mark = model.issues.size();
  refresh_book_file(model, book_1);

  EXPECT_EQ(model.books.at(book_1).status, format::ReadingStatus::Read);
  EXPECT_FALSE(fs::exists(book_md));
  ASSERT_EQ(model.issues.size(), 1u);
  EXPECT_EQ(model.issues[0].kind, LibraryIssueKind::Unreadable);
  EXPECT_EQ(model.issues[0].path, "Author/Title/Book.md");
  ASSERT_EQ(model.issues[0].details.size(), 1u);
  EXPECT_TRUE(model.issues[0].details[0].starts_with("I/O error at ")) << model.issues[0].details[0];
  const std::vector<std::string> warnings = write_back_warnings(model, mark);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Couldn't write the change into the files yet: I/O error at ")) << warnings[0];

  fs::remove_all(folder + "/.Book.md.quelp-tmp");
  refresh_book_file(model, book_1);
  EXPECT_NE(read_file(book_md).find("status: read"), std::string::npos);
  EXPECT_EQ(last_file_applied(folder)->hash, sha256_hex(read_file(book_md)));
}

TEST_F(WriteBack, AReadOnlyBookFolderFailsTheWriteAndThePassComesBack) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  ASSERT_TRUE(record_status_change(model, book_1, format::ReadingStatus::Read));
  ::chmod(folder.c_str(), 0555);
  WriteBackReport report = write_changes_for_book(model, book_1, std::nullopt);
  ::chmod(folder.c_str(), 0755);
  ASSERT_EQ(report.warnings.size(), 1u);
  EXPECT_FALSE(model.held_back.contains(book_1));
  report = write_changes_for_book(model, book_1, std::nullopt);
  EXPECT_TRUE(report.warnings.empty());
  EXPECT_TRUE(fs::exists(book_md));
  EXPECT_FALSE(model.held_back.contains(book_1)) << "a write keeps the book out for one more pass";
  write_changes_for_book(model, book_1, std::nullopt);
  EXPECT_TRUE(model.held_back.contains(book_1));
}

TEST_F(WriteBack, NothingIsWrittenInALibraryThatMayNotBeWritten) {
  ASSERT_TRUE(record_status_change(model, book_1, format::ReadingStatus::Read));
  model.writable = false;
  refresh_book_file(model, book_1);
  EXPECT_TRUE(write_changes_to_files(model).empty());
  EXPECT_FALSE(fs::exists(book_md));
  EXPECT_TRUE(model.issues.empty());
  EXPECT_TRUE(model.held_back.empty());

  // Nor while it is still being read.
  model.writable = true;
  model.read_guard = std::make_unique<ReadRegistration>(root);
  EXPECT_TRUE(write_changes_to_files(model).empty());
  EXPECT_FALSE(fs::exists(book_md));
  EXPECT_TRUE(model.held_back.empty());
  model.read_guard.reset();

  // Books held back are not visited.
  model.held_back = {book_1, book_2};
  EXPECT_TRUE(write_changes_to_files(model).empty());
  EXPECT_FALSE(fs::exists(book_md));
  EXPECT_EQ(model.held_back, (std::set<BookId>{book_1, book_2}));
}

TEST_F(WriteBack, AFileShowingTheStateIsRecordedNotRewritten) {
  ASSERT_TRUE(record_status_change(model, book_1, format::ReadingStatus::Read));
  auto values = book_file_state(model, book_1, collect_offset_record(model));
  const std::string text = *format::write_book_file(*values, std::nullopt);
  write_file(book_md, text);
  model.book_files_seen[book_1] = sha256_hex(text);  // as the refresh read it
  set_mtime(book_md, 1000);

  const auto outcome = write_book_file_back(model, book_1, folder, 0, now, collect_offset_record(model));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, WriteOutcome::Changed);
  EXPECT_EQ(last_file_applied(folder)->hash, sha256_hex(text));
  struct stat st;
  ::stat(book_md.c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, 1) << "the file was not written";
}

TEST_F(WriteBack, AChangeStampedAheadOfTheClockWaits) {
  ASSERT_TRUE(record_status_change(model, book_1, format::ReadingStatus::Read));
  model.wall_times.clear();  // as if another device had stamped it
  const TimeMs stamp = model.books.at(book_1).field_stamps.at("status").timestamp;
  const auto held = write_book_file_back(model, book_1, folder, 0, stamp - 1, collect_offset_record(model));
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, WriteOutcome::HeldBack);
  EXPECT_FALSE(fs::exists(book_md));
}

TEST_F(WriteBack, ABookThatNeedsNoFileLosesIt) {
  ASSERT_TRUE(add_book_to_collection(model, book_1, "Loans", true));
  refresh_book_file(model, book_1);
  ASSERT_TRUE(fs::exists(book_md));
  ASSERT_TRUE(add_book_to_collection(model, book_1, "Loans", false));
  refresh_book_file(model, book_1);
  EXPECT_FALSE(fs::exists(book_md));
  // Known as removed here: the same bytes coming back are not put back.
  EXPECT_EQ(model.book_files_seen.at(book_1), view_file_removed);
}

TEST_F(WriteBack, APassWritesEditionMdInReadingOrderAndHoldsTheBookBackOnceInLine) {
  add_print_edition();
  auto at = [](double total, double progression) {
    format::Locator l = testing::locator("c.xhtml", progression);
    l.locations.total_progression = total;
    l.text.highlight = "passage at " + std::to_string(total);
    return l;
  };
  // Made out of reading order.
  auto late = add_highlight(model, book_1, edition_1, at(0.8, 0.1), format::AnnotationColor::Blue, "  a note");
  auto early = add_highlight(model, book_1, edition_1, at(0.2, 0.9), format::AnnotationColor::Yellow, std::nullopt);
  ASSERT_TRUE(late && early);

  const WriteBackReport report = write_changes_for_book(model, book_1, edition_1);
  EXPECT_TRUE(report.warnings.empty());
  const std::string path = folder + "/Edition.md";
  const std::string text = read_file(path);
  const auto first = text.find(format::display_id(*early));
  const auto second = text.find(format::display_id(*late));
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, second);
  const format::FileApplied *applied = last_file_applied(folder);
  ASSERT_NE(applied, nullptr);
  EXPECT_EQ(applied->edition, edition_1);
  EXPECT_EQ(applied->file, "Edition.md");
  EXPECT_EQ(applied->hash, sha256_hex(text));
  EXPECT_EQ(applied->values.size(), 2u);
  EXPECT_FALSE(model.held_back.contains(book_1)) << "the write keeps it out for one more pass";
  EXPECT_FALSE(fs::exists(root + "/Other/Book/Book.md")) << "only the command's book is written";

  write_changes_for_book(model, book_1, edition_1);
  EXPECT_TRUE(model.held_back.contains(book_1));

  // A note emptied by an edit leaves the file.
  ASSERT_TRUE(update_annotation(model, book_1, *late, std::nullopt, "   "));
  EXPECT_FALSE(model.held_back.contains(book_1));
  write_changes_for_book(model, book_1, edition_1);
  EXPECT_EQ(read_file(path).find("a note"), std::string::npos);
  // Deleting the last annotations removes the file.
  ASSERT_TRUE(delete_annotation(model, book_1, *late));
  ASSERT_TRUE(delete_annotation(model, book_1, *early));
  write_changes_for_book(model, book_1, edition_1);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(model.edition_files_seen.at(edition_1), view_file_removed);
}

TEST_F(WriteBack, ARenderThatWouldReadBackOtherwiseIsRefusedWithAWarning) {
  add_print_edition();
  format::Locator target = testing::locator("c.xhtml", 0.5);
  target.text.highlight = "a passage";
  // A note line that would read as a heading of its own.
  ASSERT_TRUE(add_highlight(model, book_1, edition_1, target, format::AnnotationColor::Green, "## Annotations"));
  const WriteBackReport report = write_changes_for_book(model, book_1, edition_1);
  EXPECT_FALSE(fs::exists(folder + "/Edition.md"));
  ASSERT_EQ(model.issues.size(), 1u);
  EXPECT_EQ(model.issues[0].kind, LibraryIssueKind::InvalidEditionFile);
  EXPECT_EQ(model.issues[0].path, "Author/Title/Edition.md");
  ASSERT_EQ(model.issues[0].details.size(), 1u);
  EXPECT_TRUE(model.issues[0].details[0].starts_with("It can't be written as it is: ")) << model.issues[0].details[0];
  EXPECT_TRUE(model.refused_edition_files.contains(edition_1));
  ASSERT_EQ(report.warnings.size(), 1u);
  EXPECT_TRUE(report.warnings[0].starts_with("Couldn't write the change into Author/Title/Edition.md: "));
  // A refused file counts as in line; it is skipped until the next refresh.
  EXPECT_TRUE(model.held_back.contains(book_1));
}

TEST_F(WriteBack, AnEpubEditionThatIsNotHereKeepsItsEditionMd) {
  add_edition(edition_1, "Ebook/Title.epub");
  ASSERT_TRUE(add_highlight(model, book_1, edition_1, testing::locator("c.xhtml", 0.5),
                            format::AnnotationColor::Pink, std::nullopt));
  const auto outcome = write_edition_file_back(model, book_1, edition_1, folder, 0, now);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, WriteOutcome::InLine);
  EXPECT_FALSE(fs::exists(folder + "/Ebook/Edition.md"));
}

TEST_F(WriteBack, AnEpubEditionsEditionMdFollowsTheSpineAndLiesBesideItsFile) {
  add_edition(edition_1, "Ebook/Garden.epub");
  fs::create_directories(folder + "/Ebook");
  fs::copy_file(std::string(QUELP_FIXTURES) + "/positions/garden.epub", folder + "/Ebook/Garden.epub");
  auto in = [](std::string href, double total, std::string passage) {
    format::Locator l = testing::locator(std::move(href), 0.5);
    l.locations.total_progression = total;
    l.text.highlight = std::move(passage);
    return l;
  };
  // The second chapter's highlight claims an earlier place in the book.
  auto second = add_highlight(model, book_1, edition_1, in("OEBPS/Text/Ch%202.xhtml", 0.1, "the second chapter"),
                              format::AnnotationColor::Blue, std::nullopt);
  auto first = add_highlight(model, book_1, edition_1, in("/OEBPS/Text/chapter-1.xhtml#p2", 0.9, "The lantern"),
                             format::AnnotationColor::Yellow, std::nullopt);
  ASSERT_TRUE(first && second);

  write_changes_for_book(model, book_1, edition_1);
  const std::string text = read_file(folder + "/Ebook/Edition.md");
  ASSERT_NE(text.find("The lantern"), std::string::npos) << text;
  EXPECT_LT(text.find("The lantern"), text.find("the second chapter"));
  const format::FileApplied *applied = last_file_applied(folder);
  ASSERT_NE(applied, nullptr);
  EXPECT_EQ(applied->file, "Ebook/Edition.md");
  EXPECT_EQ(applied->hash, sha256_hex(text));

  // Protected by DRM, as the index records it: left as it is.
  model.index.books[book_1].editions[edition_1].drm = DrmKind::Lcp;
  ASSERT_TRUE(delete_annotation(model, book_1, *second));
  write_changes_for_book(model, book_1, edition_1);
  EXPECT_EQ(read_file(folder + "/Ebook/Edition.md"), text);
}

TEST_F(WriteBack, AnAudiobookFoldersEditionMdLiesInsideIt) {
  add_edition(edition_1, "Audiobook/");
  write_file(folder + "/Audiobook/01.mp3", "ID3");
  ASSERT_TRUE(add_bookmark(model, book_1, edition_1, testing::locator("01.mp3", 0.5)));
  write_changes_for_book(model, book_1, edition_1);
  EXPECT_TRUE(fs::exists(folder + "/Audiobook/Edition.md"));
  EXPECT_FALSE(fs::exists(folder + "/Edition.md"));
  ASSERT_NE(last_file_applied(folder), nullptr);
  EXPECT_EQ(last_file_applied(folder)->file, "Audiobook/Edition.md");
}

TEST_F(WriteBack, PendingEditionWorkRunsWhenDueAndKeepsTheBookOut) {
  add_edition(edition_1, "Ebook/Title.epub");
  write_file(folder + "/Ebook/Title.epub", "not really an EPUB");
  model.index.books[book_1].path = "Author/Title";
  model.index.books[book_1].editions[edition_1].file = "Ebook/Title.epub";
  now += 1000;  // stamped on the clock, not ahead of it
  format::MetadataChanges changes;
  changes.title = "Title";
  record(make_event<EventKind::MetadataUpdated>(format::MetadataUpdated{edition_1, changes}));
  const TimeMs stamp = model.books.at(book_1).editions.at(edition_1).metadata_edits.back().stamp.timestamp;

  // A stand-in for the edition-file step that notes the editions it ran for.
  std::vector<EditionId> ran;
  EditionFileSteps steps;
  steps.apply_pending_work = [&](LibraryModel &, BookId, EditionId edition) -> std::expected<void, format::FormatError> {
    ran.push_back(edition);
    return {};
  };
  struct Case {
    const char *what;
    TimeMs clock;
    bool drm;
    bool runs;
  };
  const Case cases[] = {
      {"stamped five minutes ahead", stamp - 300000, false, false},
      {"stamped eleven minutes ahead", stamp - 660000, false, true},
      {"due, but the file is protected", stamp, true, false},
      {"due", stamp, false, true},
  };
  for (const Case &c : cases) {
    ran.clear();
    now = c.clock;
    model.index.books[book_1].editions[edition_1].drm =
        c.drm ? std::optional<DrmKind>(DrmKind::Adept) : std::nullopt;
    model.held_back.clear();
    const auto worked = write_changes_to_files(model, steps);
    EXPECT_EQ(!ran.empty(), c.runs) << c.what;
    EXPECT_EQ(worked.size(), c.runs ? 1u : 0u) << c.what;
    EXPECT_FALSE(model.held_back.contains(book_1)) << c.what;
    EXPECT_TRUE(model.held_back.contains(book_2)) << c.what;
  }
}

}  // namespace
}  // namespace quelp::core
