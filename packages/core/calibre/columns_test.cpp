#include "core/calibre/columns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelp::core {
namespace {

using Kind = CalibreColumnKind;
using format::ReadingStatus;

CalibreCustomColumn column(std::int64_t id, std::string label, std::string name, Kind kind) {
  return {id, std::move(label), std::move(name), kind, false};
}

TEST(CalibreColumns, FindsEachRoleByKindAndWords) {
  struct Case {
    const char* what;
    std::vector<CalibreCustomColumn> columns;
    CalibreColumnChoice choice;
  };
  const std::vector<Case> cases = {
      {"read, last read and date read apart",
       {column(1, "last_opened", "Last opened", Kind::Bool), column(2, "read", "Read", Kind::Bool),
        column(3, "last_read", "Last read", Kind::Datetime),
        column(4, "date_read", "Date read", Kind::Datetime)},
       {.read = 2, .date_read = 4, .last_read = 3}},
      {"the name speaks when the label doesn't",
       {column(1, "x1", "Reading status", Kind::Enumeration),
        column(2, "x2", "Progress", Kind::Number), column(3, "x3", "Time spent", Kind::Number),
        column(4, "x4", "Kobo location", Kind::Comments), column(5, "x5", "SubTitle", Kind::Text)},
       {.status = 1, .percent_read = 2, .location = 4, .time_spent = 3, .subtitle = 5}},
      {"kinds must fit",
       {column(1, "read", "Read", Kind::Text), column(2, "status", "Status", Kind::Text),
        column(3, "percent", "Percent", Kind::Rating), column(4, "time", "Time", Kind::Number),
        column(5, "subtitles", "Subtitles", Kind::Text)},
       {}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(detect_calibre_columns(c.columns, std::nullopt), c.choice) << c.what;
}

TEST(CalibreColumns, TheKoboUtilitiesChoicesWinWhenTheyNameAColumn) {
  const std::vector<CalibreCustomColumn> columns = {
      column(1, "progress", "Progress", Kind::Number),
      column(2, "percent_read", "Percent read", Kind::Number),
      column(3, "when", "When", Kind::Datetime)};
  KoboUtilitiesColumns plugin{"#percent_read", "##when", "#nowhere", std::nullopt};
  CalibreColumnChoice choice = detect_calibre_columns(columns, plugin);
  EXPECT_EQ(choice.percent_read, 2);
  EXPECT_EQ(choice.last_read, 3);
  EXPECT_EQ(choice.location, std::nullopt);
  plugin.percent_read = "#Percent_Read";  // letter case counts
  EXPECT_EQ(detect_calibre_columns(columns, plugin).percent_read, 1);
}

TEST(CalibreColumns, StatusWords) {
  const std::vector<std::pair<const char*, std::optional<ReadingStatus>>> cases = {
      {"Want-to-read", ReadingStatus::Unread},  {"TBR", ReadingStatus::Unread},
      {"currently_reading", ReadingStatus::Reading}, {"On hold", ReadingStatus::Paused},
      {"Have  read", ReadingStatus::Read},      {"DNF", ReadingStatus::Stopped},
      {"did not finish", ReadingStatus::Stopped}, {"someday", std::nullopt},
      {"reading now", std::nullopt},
  };
  for (const auto& [text, status] : cases) EXPECT_EQ(calibre_status_from_words(text), status) << text;
}

CalibreValue text(std::string t) { return {SqliteType::Text, 0, 0, std::move(t)}; }
CalibreValue integer(std::int64_t n) { return {SqliteType::Integer, n, 0, {}}; }
CalibreValue real(double d) { return {SqliteType::Float, 0, d, {}}; }

TEST(CalibreColumns, ABooksReadingFromItsColumns) {
  const CalibreColumnChoice choice{.read = 1, .status = 2, .date_read = 3, .percent_read = 4,
                                   .last_read = 5, .location = 6, .time_spent = 7, .subtitle = 8};
  const CalibreStatusValues table = {{"someday", ReadingStatus::Unread}, {"maybe", std::nullopt}};
  struct Case {
    const char* what;
    std::map<std::int64_t, CalibreValue> values;
    std::optional<ReadingStatus> status;
    std::optional<std::string> unmapped = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"status from the table", {{2, text("SOMEDAY")}, {1, integer(1)}}, ReadingStatus::Unread},
      {"keep no status", {{2, text("Maybe")}, {4, real(100)}}, std::nullopt},
      {"status from its words", {{2, text("Finished")}}, ReadingStatus::Read},
      {"a status nothing maps decides alone", {{2, text("Shelf 3")}, {1, integer(1)}},
       std::nullopt, "Shelf 3"},
      {"read column", {{2, text("")}, {1, integer(1)}}, ReadingStatus::Read},
      {"read column false, percent at 100", {{1, integer(0)}, {4, integer(100)}}, ReadingStatus::Read},
      {"started", {{4, real(12.5)}}, ReadingStatus::Reading},
      {"a date read", {{3, text("2024-01-02 03:04:05+00:00")}}, ReadingStatus::Read},
      {"Calibre's undefined date", {{3, text("0101-01-01 00:00:00+00:00")}}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    CalibreBook book;
    book.custom = c.values;
    CalibreReading r = calibre_book_reading(book, choice, table);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.unmapped_status, c.unmapped) << c.what;
  }
  CalibreBook book;
  book.custom = {{5, text("2024-01-02 03:04:05.5+00:00")}, {6, text("epubcfi(/6/4!/4/2:0)")},
                 {7, real(3600.9)}, {8, text("A Novel")}, {4, integer(40)}};
  CalibreReading r = calibre_book_reading(book, choice, table);
  EXPECT_EQ(r.last_read_ms, calibre_datetime_ms("2024-01-02 03:04:05.5+00:00"));
  EXPECT_EQ(r.location, "epubcfi(/6/4!/4/2:0)");
  EXPECT_EQ(r.seconds_spent, 3600);
  EXPECT_EQ(r.subtitle, "A Novel");
  EXPECT_EQ(r.percent_read, 40.0);
  book.custom = {{7, real(0.5)}};
  EXPECT_EQ(calibre_book_reading(book, choice, table).seconds_spent, std::nullopt);
}

TEST(CalibreColumns, ABooksDetailsAsTheLibrarysMetadata) {
  CalibreBook book;
  book.title = "The Lathe";
  book.title_sort = "Lathe, The";
  book.authors = {{"Ursa Lane", "Lane, Ursa"}, {"Zed Able", ""}};
  book.series = "Dreams";
  book.series_index = 2.5;
  book.publisher = "Ace";
  book.languages = {"eng", "fra"};
  book.identifiers = {{"ISBN", "978-0-306-40615-7"}, {"Goodreads", "42"}, {"mobi-asin", "B0X"},
                      {"empty", ""}};
  book.comments = "<p>A dream.</p>";
  book.tags = {"Classic", "science fiction"};
  book.pubdate = "1971-03-01 23:30:00+00:00";
  const auto utc = [](std::int64_t) -> std::int16_t { return 0; };
  const auto east = [](std::int64_t) -> std::int16_t { return 60; };
  format::Metadata m = calibre_book_metadata(book, "A Novel", utc);
  EXPECT_EQ(m.title, "The Lathe");
  EXPECT_EQ(m.title_file_as, "Lathe, The");
  EXPECT_EQ(m.subtitle, "A Novel");
  ASSERT_EQ(m.creators.size(), 2u);
  EXPECT_EQ(m.creators[0], (format::Creator{"Ursa Lane", {"aut"}, "Lane, Ursa"}));
  EXPECT_EQ(m.creators[1].file_as, std::nullopt);
  EXPECT_EQ(m.series, (std::vector<format::Series>{{"Dreams", 2.5}}));
  EXPECT_EQ(m.identifiers, (format::TextMap{{"asin", "B0X"}, {"goodreads", "42"},
                                            {"isbn", "9780306406157"}}));
  EXPECT_EQ(m.language, "en");
  EXPECT_EQ(m.publisher, "Ace");
  EXPECT_EQ(m.published, "1971-03-01");
  EXPECT_EQ(calibre_book_metadata(book, std::nullopt, east).published, "1971-03-02");
  EXPECT_EQ(m.description, "<p>A dream.</p>");
  EXPECT_EQ(m.genres, book.tags);
  book.pubdate = "0101-01-01 00:00:00+00:00";
  EXPECT_EQ(calibre_book_metadata(book, std::nullopt, utc).published, std::nullopt);
}

}  // namespace
}  // namespace quelp::core
