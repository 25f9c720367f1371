// Opening the fixture libraries of tests/fixtures/refresh (made by their
// make-fixtures script) as this machine, "this-dev", and refreshing them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/library/index/launch_cache.h"
#include "core/library/model/model.h"
#include "core/library/open/refresh.h"
#include "core/platform/test_support.h"
#include "format/event_log.h"

namespace quelp::core {
namespace {

namespace fs = std::filesystem;
using format::EventKind;

const BookId book_1 = format::parse_book_id("01j00000000000000000000b01").value();
const BookId book_2 = format::parse_book_id("01j00000000000000000000b02").value();
const BookId book_3 = format::parse_book_id("01j00000000000000000000b03").value();
const BookId book_5 = format::parse_book_id("01j00000000000000000000b05").value();
const EditionId edition_1 = format::parse_edition_id("01j00000000000000000000e01").value();

struct Seen {
  LibraryIssueKind kind;
  std::string path;
  friend bool operator==(const Seen &, const Seen &) = default;
};

void PrintTo(const Seen &seen, std::ostream *out) { *out << static_cast<int>(seen.kind) << " " << seen.path; }

class RefreshFixture : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string root;
  std::optional<LibraryModel> library;

  ~RefreshFixture() override { ::unsetenv("XDG_STATE_HOME"); }

  void open(const std::string &name) {
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    root = dir / name;
    fs::copy(std::string(QUELP_FIXTURES) + "/refresh/" + name, root, fs::copy_options::recursive);
    auto opened = read_launch_cache(root, format::parse_device_id("this-dev").value(),
                                    [] { return TimeMs{1'800'000'000'000}; }, std::nullopt);
    ASSERT_TRUE(opened) << format::display_format_error(opened.error());
    library.emplace(std::move(*opened));
    refresh(RefreshScope::Everything);
  }
  void refresh(RefreshScope scope) { ASSERT_TRUE(refresh_library(*library, scope)); }
  std::vector<Seen> issues() const {
    std::vector<Seen> seen;
    for (const LibraryIssue &issue : library->issues) seen.push_back(Seen{issue.kind, issue.path});
    return seen;
  }
  std::vector<EventKind> events_in(const std::string &log) const {
    auto contents = format::read_event_log_file(root + "/" + log);
    std::vector<EventKind> kinds;
    if (contents)
      for (const EventLine &line : contents->events) kinds.push_back(format::event_kind(line.event));
    return kinds;
  }
};

TEST_F(RefreshFixture, EachProblemBecomesAnIssue) {
  open("issues");
  using K = LibraryIssueKind;
  EXPECT_EQ(issues(), (std::vector<Seen>{
                          {K::InvalidConfig, ".quelp/quelp.json"},
                          {K::UntrackedFile, "Austen/Emma/Ebook/Stray.epub"},
                          {K::UnresolvedConflict, "Conflict/Book/Ebook/Book.sync-conflict-20250102-101010-ABCD123.epub"},
                          {K::DuplicateFolder, "Dup/One"},
                          {K::MissingAppFolder, "Nobody/Lost"},
                          {K::UntrackedFile, "Top.epub"},
                      }));
  EXPECT_EQ(library->issues[3].details, (std::vector<std::string>{"Dup/One", "Dup/Two"}));
  EXPECT_EQ(library->books.size(), 4u);
  EXPECT_TRUE(fs::exists(root + "/Conflict/Book/Ebook/Book.sync-conflict-20250102-101010-ABCD123.epub"));
  EXPECT_TRUE(fs::exists(root + "/.quelp/cache/library.json"));

  fs::remove(root + "/Gone/Book/Ebook/Gone.epub");
  refresh(RefreshScope::Changed);
  const LibraryIssue &missing = library->issues.at(library->issues.size() - 3);
  EXPECT_EQ(missing.kind, K::Missing);
  EXPECT_EQ(missing.book, book_5);
  EXPECT_FALSE(missing.edition) << "its only edition is gone: the book is missing";
  EXPECT_EQ(missing.path, "Gone/Book");
}

TEST_F(RefreshFixture, NewerLibraryIsReadOnlyAndUntouched) {
  open("read-only");
  EXPECT_EQ(issues(), (std::vector<Seen>{{LibraryIssueKind::ReadOnly, ".quelp/quelp.json"}}));
  EXPECT_EQ(library->books.size(), 1u);
  EXPECT_FALSE(fs::exists(root + "/.quelp/cache/library.json"));
  EXPECT_EQ(events_in("Future/Book/.quelp/this-dev.jsonl").size(), 3u);
}

TEST_F(RefreshFixture, RepairsByEvents) {
  open("repairs");
  EXPECT_EQ(issues(), std::vector<Seen>{});

  // The EPUB renamed by hand is recorded under its new name.
  EXPECT_EQ(library->books.at(book_1).editions.at(edition_1).file, "Ebook/New.epub");
  EXPECT_EQ(events_in("Renamed/Book/.quelp/this-dev.jsonl").back(), EventKind::EditionUpdated);

  // The folder holding only another device's log is merged into the book's.
  EXPECT_FALSE(fs::exists(root + "/Stray"));
  EXPECT_TRUE(fs::exists(root + "/Main/Book/.quelp/other-dev.jsonl"));
  EXPECT_EQ(library->books.at(book_2).folder, "Main/Book");
  EXPECT_TRUE(library->books.at(book_2).rating);

  // The deleted book whose file is back is restored.
  EXPECT_TRUE(library->books.contains(book_3));
  EXPECT_FALSE(library->state.deleted_books.contains(book_3));
  EXPECT_EQ(events_in(".quelp/this-dev.jsonl"), (std::vector<EventKind>{EventKind::LogStarted, EventKind::BookRestored}));

  // A second refresh repairs nothing more.
  refresh(RefreshScope::Changed);
  EXPECT_EQ(issues(), std::vector<Seen>{});
  EXPECT_EQ(events_in(".quelp/this-dev.jsonl").size(), 2u);
  EXPECT_EQ(events_in("Renamed/Book/.quelp/this-dev.jsonl").size(), 4u);
}

}  // namespace
}  // namespace quelp::core
