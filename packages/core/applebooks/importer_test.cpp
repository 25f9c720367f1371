#include "core/applebooks/importer.h"

#include <gtest/gtest.h>

#include "core/applebooks/test_applebooks.h"
#include "core/library/model/change_test_support.h"
#include "core/library/files/test_epub.h"

namespace quelp::core {
namespace {

using format::EventKind;

// The events' kinds, with the start's and the finish's times.
std::vector<std::string> described(const std::vector<format::Event>& events) {
  std::vector<std::string> out;
  auto time = [](const std::optional<TimeMs>& at) { return at ? std::to_string(*at) : std::string("undated"); };
  for (const format::Event& event : events) {
    if (const auto* status = format::event_if<EventKind::StatusUpdated>(event))
      out.push_back(status->status == format::ReadingStatus::Read ? "read" : "reading");
    else if (const auto* started = format::event_if<EventKind::ReadthroughStarted>(event))
      out.push_back("started " + time(started->at) + (started->undated ? " (undated)" : ""));
    else if (const auto* finished = format::event_if<EventKind::ReadthroughFinished>(event))
      out.push_back("finished " + time(finished->at));
    else
      out.push_back("other");
  }
  return out;
}

TEST(ApplebooksReading, FinishedIsReadWithAFinishedReadThroughAndProgressIsReading) {
  struct Case {
    bool finished;
    std::optional<std::int64_t> finished_at;
    double progress;
    std::optional<std::int64_t> last_opened_at;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {true, 5000, 1.0, 4000, {"read", "started undated (undated)", "finished 5000"}},
      {true, std::nullopt, 0.3, std::nullopt, {"read", "started undated (undated)", "finished undated"}},
      {false, std::nullopt, 0.5, 4000, {"reading", "started 4000"}},
      {false, std::nullopt, 0.5, std::nullopt, {"reading", "started undated (undated)"}},
      {false, 5000, 0.0, 4000, {}},
  };
  for (const Case& c : cases) {
    ApplebooksAsset asset;
    asset.finished = c.finished;
    asset.finished_at = c.finished_at;
    asset.progress = c.progress;
    asset.last_opened_at = c.last_opened_at;
    EXPECT_EQ(described(applebooks_reading_events(asset)), c.events) << c.finished << " " << c.progress;
  }
}

// A library to import into, and an EPUB of "Salt" by Ursa Lane to import.
class ApplebooksImporting : public testing::LibraryForChanges {
 protected:
  std::string epub = dir / "salt.epub";

  void SetUp() override {
    LibraryForChanges::SetUp();
    model.index.version = 1;
    testing::write_file(epub, testing::small_epub("Salt", "Ursa Lane"));
  }
  ImportCandidate candidate() {
    auto made = hash_import_file(epub);
    EXPECT_TRUE(made);
    return made ? std::move(*made) : ImportCandidate{};
  }
  static ApplebooksAsset salt(std::string id) {
    ApplebooksAsset asset;
    asset.asset_id = std::move(id);
    asset.title = "Salt";
    asset.author = "Ursa Lane";
    asset.finished = true;
    asset.finished_at = 1704531600000;
    asset.collections = {"Sea"};
    return asset;
  }
  SqliteDb annotations(const std::vector<std::string>& rows, bool with_table = true) {
    std::vector<std::string> statements;
    if (with_table) statements = testing::applebooks_annotation_schema();
    statements.insert(statements.end(), rows.begin(), rows.end());
    return testing::make_applebooks_database(dir / "annotations.sqlite", statements);
  }
};

TEST_F(ApplebooksImporting, APartThatFailsIsAProblemLineAndTheBookStillComesIn) {
  SqliteDb broken = annotations({}, false);
  ItemOutcome outcome = import_applebooks_book(model, salt("A1"), broken, {}, candidate());
  EXPECT_EQ(outcome.kind, ItemOutcomeKind::added);
  EXPECT_EQ(outcome.editions, 1u);
  EXPECT_EQ(outcome.status, format::ReadingStatus::Read);
  EXPECT_EQ(outcome.collections, 1u);
  EXPECT_EQ(outcome.problems, (std::vector<std::string>{"highlights: no such table: ZAEANNOTATION"}));
  ASSERT_TRUE(outcome.book);
  const Book& book = model.books.at(*outcome.book);
  ASSERT_EQ(book.editions.size(), 1u);
  EXPECT_EQ(book.editions.begin()->second.imported, (format::TextMap{{"applebooks", "A1"}}));
}

TEST_F(ApplebooksImporting, TheSameReadingArrivingAgainIsNotRecordedTwice) {
  SqliteDb db = annotations({
      "INSERT INTO ZAEANNOTATION (ZANNOTATIONASSETID, ZANNOTATIONTYPE, ZANNOTATIONSTYLE, ZANNOTATIONSELECTEDTEXT, "
      "ZANNOTATIONNOTE) VALUES ('A1', 2, 1, 'page after page', 'a note')",
      "INSERT INTO ZAEANNOTATION (ZANNOTATIONASSETID, ZANNOTATIONTYPE, ZANNOTATIONSTYLE, ZANNOTATIONSELECTEDTEXT) "
      "VALUES ('A2', 2, 1, 'page after page')",
  });
  ItemOutcome first = import_applebooks_book(model, salt("A1"), db, {}, candidate());
  ASSERT_EQ(first.kind, ItemOutcomeKind::added);
  EXPECT_EQ(first.highlights, 1u);

  // Another asset of the same book (Apple Books holds it twice) merges into
  // it, bringing only what the book doesn't hold yet: its ID.
  ItemOutcome second = import_applebooks_book(model, salt("A2"), db, {}, candidate());
  EXPECT_EQ(second.kind, ItemOutcomeKind::merged);
  EXPECT_EQ(second.book, first.book);
  EXPECT_EQ(second.highlights, 0u);
  EXPECT_EQ(second.collections, 0u);
  EXPECT_EQ(second.status, std::nullopt);
  EXPECT_TRUE(second.problems.empty()) << second.problems.front();
  const Book& book = model.books.at(*first.book);
  EXPECT_EQ(book.annotations.size(), 1u);
  EXPECT_EQ(book.readthroughs.size(), 1u);
  EXPECT_EQ(book.editions.begin()->second.imported.count("applebooks"), 1u);

  // Left out, it is skipped with the book it looks like.
  ItemOutcome left = import_applebooks_book(model, salt("A3"), db, {"A3"}, candidate());
  EXPECT_EQ(left.kind, ItemOutcomeKind::skipped);
  EXPECT_EQ(left.matches, std::vector<BookId>{*first.book});
}

}  // namespace
}  // namespace quelp::core
