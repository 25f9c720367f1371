#include "core/library/changes/write_outcome.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/library/model/apply.h"
#include "core/library/model/model_test_support.h"

namespace quelp::core {
namespace {

using namespace testing;
using format::EventKind;
using format::make_event;

TEST(SettleTest, DueTimes) {
  constexpr TimeMs now = 1717200000000;
  constexpr TimeMs top = std::numeric_limits<TimeMs>::max();
  const std::map<TimeMs, TimeMs> wall_times{{now + 300000, now - 5000}};
  struct Case {
    const char *what;
    TimeMs change;
    TimeMs settle;
    TimeMs at;
    bool due;
  };
  const Case cases[] = {
      {"past, no settle period", now - 1, 0, now, true},
      {"exactly now", now, 0, now, true},
      {"five minutes ahead of the clock", now + 300001, 0, now, false},
      {"eleven minutes ahead of the clock", now + 660000, 0, now, true},
      {"ten minutes ahead to the millisecond", now + 600000, 0, now, false},
      {"within the settle period", now - 1000, 2000, now, false},
      {"after the settle period", now - 2000, 2000, now, true},
      {"ahead, but written by this machine earlier", now + 300000, 0, now, true},
      {"written by this machine, settle period not over", now + 300000, 10000, now, false},
      {"settle period saturates", now, top, now, false},
      {"largest time", now, 0, top, true},
  };
  for (const Case &c : cases) EXPECT_EQ(change_is_due(wall_times, c.change, c.settle, c.at), c.due) << c.what;
}

TEST(OutcomeOrRecordProblem, ErrorsBecomeIssuesRelativeToTheRoot) {
  LibraryModel library = empty_library_model("/lib", device("dev-a"));
  EXPECT_FALSE(outcome_or_record_problem(library, "/lib/A/B/Book.md", WriteOutcome::InLine));
  EXPECT_TRUE(outcome_or_record_problem(library, "/lib/A/B/Book.md", WriteOutcome::Changed));
  EXPECT_TRUE(outcome_or_record_problem(library, "/lib/A/B/Book.md", WriteOutcome::HeldBack));
  EXPECT_TRUE(library.issues.empty());

  const WriteStep failed = std::unexpected(format::FormatError::io_errno("/lib/A/B/Book.md", EACCES));
  EXPECT_TRUE(outcome_or_record_problem(library, "/lib/A/B/Book.md", failed));
  EXPECT_TRUE(outcome_or_record_problem(library, "/elsewhere/Book.md", failed));
  ASSERT_EQ(library.issues.size(), 2u);
  EXPECT_EQ(library.issues[0].kind, LibraryIssueKind::Unreadable);
  EXPECT_EQ(library.issues[0].path, "A/B/Book.md");
  EXPECT_EQ(library.issues[0].details, std::vector<std::string>{format::display_format_error(failed.error())});
  EXPECT_TRUE(library.issues[0].details[0].starts_with("I/O error at /lib/A/B/Book.md: "));
  EXPECT_EQ(library.issues[1].path, "/elsewhere/Book.md");
}

TEST(PendingEditionWork, OnlyEpub3RequestsAndMetadataChangesCount) {
  Book book = empty_book("A/B");
  auto add = [&book, sequence = std::uint64_t{0}](TimeMs at, format::Event event) mutable {
    apply_book_event(book, line(at, "dev-a", ++sequence, std::move(event)));
  };
  format::EditionAdded added{edition_1, "Ebook/B.epub", hash_a, std::nullopt, {}};
  add(1000, make_event<EventKind::EditionAdded>(added));
  add(2000, make_event<EventKind::TransformRequested>(format::TransformRequested{edition_1, "other"}));
  EXPECT_EQ(pending_edition_work(book.editions.at(edition_1)), std::nullopt);

  add(3000, make_event<EventKind::TransformRequested>(format::TransformRequested{edition_1, "epub3"}));
  add(4000, make_event<EventKind::TransformRequested>(format::TransformRequested{edition_1, "other"}));
  auto pending = pending_edition_work(book.editions.at(edition_1));
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->transforms.size(), 1u);
  EXPECT_EQ(pending->transforms[0].name, "epub3");
  EXPECT_EQ(pending->latest, 3000u) << "a dropped request's time does not count";

  format::MetadataChanges changes;
  changes.title = "B";
  add(5000, make_event<EventKind::MetadataUpdated>(format::MetadataUpdated{edition_1, changes}));
  pending = pending_edition_work(book.editions.at(edition_1));
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->edits.size(), 1u);
  EXPECT_EQ(pending->latest, 5000u);

  Edition print;
  print.metadata_edits.push_back(MetadataEdit{EventStamp{device("dev-a"), 6000, 9}, changes});
  EXPECT_EQ(pending_edition_work(print), std::nullopt) << "an edition without a file has no file to change";
}

}  // namespace
}  // namespace quelp::core
