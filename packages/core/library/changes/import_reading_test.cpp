#include "core/library/changes/import_reading.h"

#include <gtest/gtest.h>

#include "core/library/model/change_test_support.h"
#include "core/platform/test_support.h"

namespace quelp::core {
namespace {

using format::EventKind;
using format::make_event;
using format::ReadingStatus;
using testing::book_1;
using testing::edition_1;
using testing::edition_2;
using testing::readthrough_1;
using testing::readthrough_2;
using testing::readthrough_3;

format::PartialDate day(std::uint16_t year, std::uint8_t month, std::uint8_t d) {
  format::PartialDate date;
  date.year = year;
  date.month = month;
  date.day = d;
  return date;
}

TEST(ImportDays, TimesTakeTheLocalDayAndDatesTheirOwnText) {
  const TimeMs late = 1709854200000;  // 2024-03-07 23:30 UTC
  const auto plus_hour = [](TimeMs) -> std::int16_t { return 60; };
  const auto utc = [](TimeMs) -> std::int16_t { return 0; };
  EXPECT_EQ(date_from_millis_offset(utc, late), "2024-03-07");
  EXPECT_EQ(date_from_millis_offset(plus_hour, late), "2024-03-08");
  EXPECT_EQ(date_from_millis_offset([](TimeMs) -> std::int16_t { return -60; }, TimeMs{1800000}), "1969-12-31");
  format::PartialDate month;
  month.year = 2019;
  month.month = 5;
  EXPECT_EQ(date_from_millis_offset(utc, month), "2019-05");
  format::PartialDate timed = day(2019, 5, 12);
  timed.time = format::TimeOfDay{21, 40};
  EXPECT_EQ(date_from_millis_offset(utc, timed), "2019-05-12");
}

class ImportReading : public testing::LibraryForChanges {
 protected:
  std::vector<format::Event> prepared(std::optional<ReadingStatus> status) {
    std::vector<format::Event> events;
    if (status) events.push_back(make_event<EventKind::StatusUpdated>(format::StatusUpdated{*status}));
    // One group started on 2024-03-08, one finished at a time, one undated.
    events.push_back(make_event<EventKind::ReadthroughStarted>(
        format::ReadthroughStarted{readthrough_1, std::nullopt, std::nullopt, true}));
    events.push_back(make_event<EventKind::ReadthroughUpdated>(
        format::ReadthroughUpdated{readthrough_1, day(2024, 3, 8), std::nullopt, std::nullopt}));
    // Finished, so that the next start opens a read-through of its own
    // rather than taking this one over (a book has one open read-through).
    events.push_back(make_event<EventKind::ReadthroughFinished>(format::ReadthroughMarked{readthrough_1, std::nullopt}));
    events.push_back(make_event<EventKind::ReadthroughStarted>(
        format::ReadthroughStarted{readthrough_2, std::nullopt, now - 86400000, true}));
    events.push_back(make_event<EventKind::ReadthroughFinished>(format::ReadthroughMarked{readthrough_2, now - 86400000}));
    events.push_back(make_event<EventKind::ReadthroughStarted>(
        format::ReadthroughStarted{readthrough_3, std::nullopt, TimeMs{1000}, true}));
    events.push_back(make_event<EventKind::ReadthroughCreated>(
        format::ReadthroughCreated{testing::id<ReadthroughId>("01j00000000000000000000r09"), std::nullopt,
                                   std::nullopt, std::nullopt}));
    return events;
  }
};

TEST_F(ImportReading, ReadThroughsComeOnceAndAnOwnStatusStays) {
  // The book was read from 23:30 UTC on 7 March, which is the 8th here.
  model.utc_offset_source = [](TimeMs) -> std::int16_t { return 60; };
  const ReadthroughId earlier = testing::id<ReadthroughId>("01j00000000000000000000r08");
  record(make_event<EventKind::ReadthroughStarted>(
      format::ReadthroughStarted{earlier, std::nullopt, TimeMs{1709854200000}, false}));
  record(make_event<EventKind::ReadthroughFinished>(format::ReadthroughMarked{earlier, TimeMs{1709940600000}}));
  ItemOutcome outcome;
  ASSERT_TRUE(import_readthroughs(model, book_1, prepared(ReadingStatus::Read), outcome));
  EXPECT_EQ(outcome.status, ReadingStatus::Read);
  const Book &book = model.books.at(book_1);
  EXPECT_EQ(book.status, ReadingStatus::Read);
  // The 8 March group is dropped; the one finished yesterday and the undated
  // one (the status was recorded) come in; created ones never do.
  EXPECT_FALSE(book.readthroughs.contains(readthrough_1));
  EXPECT_TRUE(book.readthroughs.contains(readthrough_2));
  EXPECT_TRUE(book.readthroughs.contains(readthrough_3));
  EXPECT_EQ(book.readthroughs.size(), 3u);

  // Again: the status is no longer unread and every dated day is known.
  const std::size_t events = log_of(folder).size();
  ItemOutcome second;
  ASSERT_TRUE(import_readthroughs(model, book_1, prepared(ReadingStatus::Read), second));
  EXPECT_EQ(second.status, std::nullopt);
  EXPECT_EQ(log_of(folder).size(), events + 0) << "nothing recorded twice";
}

TEST_F(ImportReading, AFinishBroughtOverAgainIsRecordedOnce) {
  // What the importers prepare for a finished book: the status and a
  // read-through of a new ID, started at a time or undated, finished at a time.
  auto finished = [](std::optional<TimeMs> started, TimeMs at) {
    const ReadthroughId id = format::new_id<ReadthroughId>();
    return std::vector<format::Event>{
        make_event<EventKind::StatusUpdated>(format::StatusUpdated{ReadingStatus::Read}),
        make_event<EventKind::ReadthroughStarted>(format::ReadthroughStarted{id, std::nullopt, started, !started}),
        make_event<EventKind::ReadthroughFinished>(format::ReadthroughMarked{id, at})};
  };
  const TimeMs at = 1704531600000;  // 2024-01-06
  struct Step {
    const char *what;
    std::optional<TimeMs> started;
    TimeMs finished;
    std::size_t readthroughs;
  };
  const Step steps[] = {
      {"the first source", std::nullopt, at, 1},
      {"the same source on the next run", std::nullopt, at, 1},
      {"another source that knows the start", at - 5 * 86400000, at, 1},
      {"another reading, finished later", std::nullopt, at + 30 * 86400000, 2},
  };
  for (const Step &step : steps) {
    ItemOutcome outcome;
    ASSERT_TRUE(import_readthroughs(model, book_1, finished(step.started, step.finished), outcome));
    EXPECT_EQ(model.books.at(book_1).readthroughs.size(), step.readthroughs) << step.what;
  }
  EXPECT_EQ(logged<EventKind::ReadthroughFinished>(folder).size(), 2u);
}

TEST_F(ImportReading, AReadingBookKeepsItsStatusAndDropsUndatedGroups) {
  record(make_event<EventKind::StatusUpdated>(format::StatusUpdated{ReadingStatus::Reading}));
  ItemOutcome outcome;
  ASSERT_TRUE(import_readthroughs(model, book_1, prepared(ReadingStatus::Read), outcome));
  const Book &book = model.books.at(book_1);
  EXPECT_EQ(book.status, ReadingStatus::Reading);
  EXPECT_FALSE(book.readthroughs.contains(readthrough_3));
  EXPECT_TRUE(book.readthroughs.contains(readthrough_1));
  // An imported unread is recorded but not reported.
  ItemOutcome unread;
  ASSERT_TRUE(import_readthroughs(model, testing::book_2, prepared(ReadingStatus::Unread), unread));
  EXPECT_EQ(model.books.at(testing::book_2).status, ReadingStatus::Unread);
  EXPECT_EQ(unread.status, std::nullopt);
}

TEST_F(ImportReading, ProgressEditionsIdentifiersAndWarnings) {
  add_edition(edition_1, "Audiobook/");
  add_edition(edition_2, "Ebook/a.epub");
  const EditionId third = testing::id<EditionId>("01j00000000000000000000e03");
  add_edition(third, "Ebook/b.epub");
  record(make_event<EventKind::BookUpdated>(format::BookUpdated{edition_1}));
  EXPECT_EQ(find_epub_edition(model, book_1, std::nullopt), edition_2);
  EXPECT_EQ(find_epub_edition(model, book_1, third), third);
  EXPECT_EQ(find_epub_edition(model, book_1, edition_1), edition_2);
  EXPECT_EQ(find_epub_edition(model, testing::book_2, std::nullopt), std::nullopt);

  ASSERT_EQ(import_progress(model, book_1, edition_2, testing::locator("c.xhtml", 0.5), std::nullopt), true);
  EXPECT_EQ(import_progress(model, book_1, edition_2, testing::locator("c.xhtml", 0.6), std::nullopt), false);
  EXPECT_EQ(import_progress(model, book_1, edition_2, testing::locator("c.xhtml", 0.7), now + 1000), true);
  EXPECT_EQ(import_progress(model, book_1, edition_2, testing::locator("c.xhtml", 0.8), now + 1000), false);

  ASSERT_TRUE(add_edition_identifier(model, book_1, edition_2, "calibre", "u1"));
  ASSERT_TRUE(add_edition_identifier(model, book_1, edition_2, "calibre", "u1"));
  ASSERT_TRUE(add_edition_identifier(model, book_1, edition_2, "calibre", "u2"));
  EXPECT_EQ(logged<EventKind::EditionUpdated>(folder).size(), 2u);
  EXPECT_EQ(model.books.at(book_1).editions.at(edition_2).imported.at("calibre"), "u2");

  ItemOutcome outcome;
  push_import_warning(outcome, "read status", std::expected<void, format::FormatError>());
  push_import_warning(outcome, "cover", std::expected<void, format::FormatError>(
                                            std::unexpected(format::FormatError::message("no room"))));
  EXPECT_EQ(outcome.problems, std::vector<std::string>{"cover: no room"});
}

TEST(ImportCovers, OnlyAnotherFormatReplacesAStoredCover) {
  testing::TempDir dir;
  const std::string jpeg = "\xFF\xD8\xFF\xE0 jpeg bytes";
  const std::string png = "\x89PNG\r\n\x1a\n png bytes";
  testing::write_file(dir / "cover.jpg", jpeg);
  const std::map<EditionId, std::string> covers{{edition_1, dir / "cover.jpg"}, {edition_2, dir / "gone.jpg"}};
  auto bytes = [](const std::string &text) {
    return std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
  };
  EXPECT_TRUE(cover_image_format_changed(covers, edition_1, bytes(png)));
  EXPECT_FALSE(cover_image_format_changed(covers, edition_1, bytes(jpeg)));
  EXPECT_FALSE(cover_image_format_changed(covers, edition_1, bytes("text")));
  EXPECT_TRUE(cover_image_format_changed(covers, edition_2, bytes(jpeg)));
  EXPECT_FALSE(cover_image_format_changed(covers, testing::id<EditionId>("01j00000000000000000000e03"), bytes("x")));
}

}  // namespace
}  // namespace quelp::core
