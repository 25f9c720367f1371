#include "core/history/history.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/library/model/apply.h"
#include "core/history/insights.h"
#include "core/library/model/model_test_support.h"

namespace quelp::core {
namespace {

using testing::device;
using testing::edition_1;
using testing::edition_2;
using testing::id;
using testing::readthrough_1;
using testing::readthrough_2;

constexpr TimeMs minute = 60'000;
constexpr TimeMs hour = 60 * minute;

const EditionId ebook = edition_1;
const EditionId audio = edition_2;
const DeviceId this_device = device("desk");

format::ProgressPoint at(std::optional<double> total) { return format::ProgressPoint{total, std::nullopt}; }

// A book with an EPUB and an audiobook edition, added by this device at 0.
Book two_editions() {
  Book book = empty_book("A/B");
  Edition e;
  e.file = "Ebook/B.epub";
  e.added_by = this_device;
  book.editions.emplace(ebook, e);
  Edition a;
  a.file = "Audiobook/B.m4b";
  a.kind = EditionKind::Ebook;  // the file's kind wins over the recorded one
  book.editions.emplace(audio, a);
  return book;
}

void point(Book &book, EditionId edition, std::string_view dev, TimeMs time, std::optional<double> total = 0.5) {
  book.progress_points.push_back(ProgressPointRecord{edition, at(total), device(dev), time});
}

void session(Book &book, int n, EditionId edition, std::string_view dev, TimeMs started, TimeMs ended,
             std::optional<double> from = std::nullopt, std::optional<double> to = std::nullopt,
             bool total = false) {
  const SessionId id{format::Id128{1, static_cast<std::uint64_t>(n)}};
  book.sessions.emplace(id, SessionRecord{edition, at(from), at(to), device(dev), started, ended, total});
}

void annotation(Book &book, int n, EditionId edition, TimeMs created, bool note) {
  Annotation a;
  a.edition = edition;
  a.created = created;
  if (note) a.note = "a note";
  book.annotations.emplace(AnnotationId{format::Id128{2, static_cast<std::uint64_t>(n)}}, a);
}

std::string percent(const std::optional<double> &total) {
  return total ? std::to_string(static_cast<int>(*total * 100 + 0.5)) : "-";
}

// "10-30", "20--" without an end position, "--" without either.
std::string positions(const format::ProgressPoint &from, const std::optional<format::ProgressPoint> &to) {
  const std::optional<double> end = to ? to->total_progression : std::nullopt;
  if (!from.total_progression && !end) return "--";
  return percent(from.total_progression) + "-" + percent(end);
}

// One line per entry, for comparing whole histories.
std::string describe(const HistoryEntry &entry) {
  auto name = [](EditionId e) { return e == ebook ? std::string("ebook") : std::string("audio"); };
  if (const auto *a = std::get_if<HistoryAdded>(&entry)) return "added " + name(a->edition);
  if (const auto *s = std::get_if<HistorySession>(&entry)) {
    std::string text = "session " + name(s->edition) + " " + s->device + " " + std::to_string(s->started / minute) +
                       "-" + std::to_string(s->ended / minute) + " " + positions(s->start_point, s->end_point);
    if (s->highlights || s->notes) text += " h" + std::to_string(s->highlights) + " n" + std::to_string(s->notes);
    if (s->total) text += " total";
    if (s->listening) text += " listening";
    if (s->reading_along) text += " along";
    return text;
  }
  const char *kinds[] = {"", "", "started", "finished", "stopped", "paused"};
  const HistoryMark &mark = std::visit(
      [](const auto &e) -> const HistoryMark & {
        if constexpr (std::is_base_of_v<HistoryMark, std::decay_t<decltype(e)>>) return e;
        else throw std::logic_error("not a mark");
      },
      entry);
  return std::string(kinds[entry.index()]) + (mark.readthrough == readthrough_1 ? " r1 " : " r2 ") +
         std::to_string(history_when_time(mark.when) / minute) + (mark.offset ? " offset" : "");
}

// The phone's offset is known throughout; no other device's is.
std::vector<std::string> history_of(const Book &book) {
  OffsetRecord record;
  record.spans[device("phone")] = {OffsetSpan{0, TimeMs{1} << 50, 60}};
  std::vector<std::string> lines;
  for (const HistoryEntry &entry : build_reading_history(book, DeviceOffsets(record), this_device))
    if (!std::holds_alternative<HistoryAdded>(entry)) lines.push_back(describe(entry));
  return lines;
}

struct Case {
  const char *name;
  std::function<void(Book &)> setup;
  std::vector<std::string> expected;
};

TEST(ReadingHistory, EdgeCases) {
  const TimeMs t = 1'000 * minute;  // a start well after the editions were added
  const Case cases[] = {
      {"updates 300,000 ms apart stay in one run",
       [&](Book &b) { point(b, ebook, "phone", t); point(b, ebook, "phone", t + 5 * minute); },
       {"session ebook phone 1000-1005 50-50"}},
      {"updates 300,001 ms apart start a new run",
       [&](Book &b) {
         point(b, ebook, "phone", t);
         point(b, ebook, "phone", t + minute);
         point(b, ebook, "phone", t + 6 * minute + 1);
         point(b, ebook, "phone", t + 7 * minute + 1);
       },
       {"session ebook phone 1000-1001 50-50", "session ebook phone 1006-1007 50-50"}},
      {"a run of 60,000 ms is a session, of 59,999 none",
       [&](Book &b) {
         point(b, ebook, "phone", t, 0.1);
         point(b, ebook, "phone", t + minute, 0.2);
         point(b, audio, "phone", t, 0.1);
         point(b, audio, "phone", t + minute - 1, 0.2);
       },
       {"session ebook phone 1000-1001 10-20"}},
      {"runs are cut by device and edition, the updates sorted first",
       [&](Book &b) {
         point(b, ebook, "tablet", t + 2 * minute, 0.3);
         point(b, ebook, "phone", t + 2 * minute, 0.3);
         point(b, ebook, "tablet", t, 0.1);
         point(b, ebook, "phone", t + minute, 0.2);
       },
       {"session ebook tablet 1000-1002 10-30", "session ebook phone 1001-1002 20-30"}},
      {"updates within a recorded session of their device and edition give nothing",
       [&](Book &b) {
         session(b, 1, ebook, "phone", t, t + 10 * minute, 0.1, 0.3);
         point(b, ebook, "phone", t, 0.1);
         point(b, ebook, "phone", t + 10 * minute, 0.3);
       },
       {"session ebook phone 1000-1010 10-30"}},
      {"a total session and another device's session cover nothing",
       [&](Book &b) {
         session(b, 1, ebook, "phone", t, t + 10 * minute, std::nullopt, std::nullopt, true);
         session(b, 2, ebook, "tablet", t, t + 10 * minute);
         point(b, ebook, "phone", t + minute, 0.1);
         point(b, ebook, "phone", t + 3 * minute, 0.2);
       },
       {"session ebook tablet 1000-1010 --", "session ebook phone 1001-1003 10-20",
        "session ebook phone 1000-1010 -- total"}},
      {"a session from 10% to 30% after one that ended at 20% starts at 20%",
       [&](Book &b) {
         session(b, 1, ebook, "phone", t, t + 10 * minute, 0.0, 0.2);
         session(b, 2, ebook, "phone", t + hour, t + 2 * hour, 0.1, 0.3);
       },
       {"session ebook phone 1000-1010 0-20", "session ebook phone 1060-1120 20-30"}},
      {"after one that ended at 40% the start stays at 10%",
       [&](Book &b) {
         session(b, 1, ebook, "phone", t, t + 10 * minute, 0.0, 0.4);
         session(b, 2, ebook, "phone", t + hour, t + 2 * hour, 0.1, 0.3);
       },
       {"session ebook phone 1000-1010 0-40", "session ebook phone 1060-1120 10-30"}},
      {"the latest earlier position wins, a session over an update at an equal time",
       [&](Book &b) {
         session(b, 1, ebook, "phone", t, t + 10 * minute, 0.0, 0.15);
         session(b, 4, ebook, "tablet", t + 15 * minute, t + 20 * minute, 0.2, 0.28);
         point(b, ebook, "tablet", t + 20 * minute, 0.25);
         session(b, 3, ebook, "phone", t + 30 * minute, t + 40 * minute, 0.1, 0.3);
         // An update at the very start is not before it; an end without a
         // total progression is no candidate and hides none.
         point(b, ebook, "tablet", t + 30 * minute, 0.12);
         session(b, 2, ebook, "tablet", t + 25 * minute, t + 30 * minute, 0.2, std::nullopt);
       },
       {"session ebook phone 1000-1010 0-15", "session ebook tablet 1015-1020 20-28",
        "session ebook tablet 1025-1030 20--", "session ebook phone 1030-1040 28-30"}},
      {"annotations made at a session's start and end are counted in it",
       [&](Book &b) {
         session(b, 1, ebook, "phone", t, t + 10 * minute);
         annotation(b, 1, ebook, t, false);
         annotation(b, 2, ebook, t + 10 * minute, true);
         annotation(b, 3, ebook, t + 10 * minute + 1, false);
         annotation(b, 4, audio, t + minute, false);
       },
       {"session ebook phone 1000-1010 -- h1 n1"}},
      {"at equal times: starts, sessions, then finishes and pauses in read-through order",
       [&](Book &b) {
         Readthrough first;
         first.started = t;
         first.finished = t;
         first.pauses = {ReadthroughDate{t}, ReadthroughDate{t + minute}};
         first.step_devices = {{t, device("phone")}};
         b.readthroughs.emplace(readthrough_1, first);
         Readthrough second;
         second.started = t;
         second.stopped = t;
         b.readthroughs.emplace(readthrough_2, second);
         session(b, 1, ebook, "phone", t, t + minute);
         point(b, ebook, "tablet", t, 0.1);
         point(b, ebook, "tablet", t + minute, 0.2);
       },
       {"started r1 1000 offset", "started r2 1000", "session ebook phone 1000-1001 --",
        "session ebook tablet 1000-1001 10-20", "finished r1 1000 offset", "paused r1 1000 offset",
        "stopped r2 1000", "paused r1 1001"}},
      {"an undated start is left out; a finish known to the month sorts at its first day",
       [&](Book &b) {
         Readthrough r;
         r.started = t;
         r.undated = true;
         format::PartialDate february;
         february.year = 1970;
         february.month = 2;
         r.finished = february;
         b.readthroughs.emplace(readthrough_1, r);
       },
       {"finished r1 44640"}},
      {"an audiobook session 20:00-21:00 and an ebook session 20:30-22:00 of another device fold",
       [&](Book &b) {
         session(b, 1, audio, "phone", 20 * hour, 21 * hour);
         session(b, 2, ebook, "phone", 20 * hour + 30 * minute, 22 * hour);
         annotation(b, 1, audio, 20 * hour + minute, false);
         annotation(b, 2, ebook, 21 * hour + 40 * minute, true);
       },
       {"session ebook phone 1200-1320 -- h1 n1 along"}},
      {"an audiobook session ending at 20:30 exactly stays apart",
       [&](Book &b) {
         session(b, 1, audio, "phone", 20 * hour, 20 * hour + 30 * minute);
         session(b, 2, ebook, "phone", 20 * hour + 30 * minute, 22 * hour);
       },
       {"session audio phone 1200-1230 -- listening", "session ebook phone 1230-1320 --"}},
      {"this device's sessions and total sessions fold together; two other devices never do",
       [&](Book &b) {
         session(b, 1, audio, "desk", 20 * hour, 21 * hour);
         session(b, 2, ebook, "kobo", 20 * hour, 22 * hour, std::nullopt, std::nullopt, true);
         session(b, 3, audio, "phone", 30 * hour, 31 * hour);
         session(b, 4, ebook, "tablet", 30 * hour, 31 * hour);
       },
       {"session ebook kobo 1200-1320 -- total along", "session audio phone 1800-1860 -- listening",
        "session ebook tablet 1800-1860 --"}},
      {"a grown session takes a listening session passed over before it",
       [&](Book &b) {
         session(b, 1, audio, "phone", 10 * hour, 11 * hour);  // overlaps only the grown session
         session(b, 2, ebook, "phone", 11 * hour + 30 * minute, 13 * hour);
         session(b, 3, audio, "phone", 10 * hour + 50 * minute, 12 * hour);
       },
       {"session ebook phone 600-780 -- along"}},
  };
  for (const Case &c : cases) {
    Book book = two_editions();
    c.setup(book);
    EXPECT_EQ(history_of(book), c.expected) << c.name;
  }
}

TEST(ReadingHistory, EditionsAddedComeFirstWithTheirOffsets) {
  Book book = two_editions();
  OffsetRecord record;
  record.spans[this_device] = {OffsetSpan{0, 10, 120}};
  std::vector<HistoryEntry> entries = build_reading_history(book, DeviceOffsets(record), this_device);
  ASSERT_EQ(entries.size(), 2u);
  const auto &first = std::get<HistoryAdded>(entries[0]);
  EXPECT_EQ(first.edition, ebook);
  EXPECT_EQ(first.file, "Ebook/B.epub");
  EXPECT_EQ(first.offset, 120);
  EXPECT_EQ(std::get<HistoryAdded>(entries[1]).offset, std::nullopt);  // no device recorded
  EXPECT_TRUE(build_reading_history(empty_book("A/C"), DeviceOffsets(record), this_device).empty());
}

TEST(ReadingHistory, ProgressUpdatesAreKeptInRecordedOrderAtTheirTime) {
  Book book = empty_book("A/B");
  format::Locator l = testing::locator("c1.xhtml", 0.5);
  l.locations.total_progression = 0.25;
  apply_book_event(book, testing::line<format::EventKind::ProgressUpdated>(50, "phone", 1, {ebook, l, TimeMs{40}}));
  apply_book_event(book, testing::line<format::EventKind::ProgressUpdated>(30, "desk", 1, {ebook, l, std::nullopt}));
  ASSERT_EQ(book.progress_points.size(), 2u);
  EXPECT_EQ(book.progress_points[0], (ProgressPointRecord{ebook, at(0.25), device("phone"), 40}));
  EXPECT_EQ(book.progress_points[1].time, 30u);
}

TEST(ReadingHistory, ManySessionsOfOneDeviceFoldInBoundedWork) {
  // Listening sessions alternate with the reading sessions they overlap:
  // every listening session folds into the one reading session.
  Book book = two_editions();
  for (int i = 0; i < 2'000; ++i)
    session(book, i, i % 2 ? audio : ebook, "phone", static_cast<TimeMs>(i) * hour, static_cast<TimeMs>(i + 2) * hour);
  std::vector<HistoryEntry> entries = build_reading_history(book, DeviceOffsets(OffsetRecord{}), this_device);
  std::size_t sessions = 0;
  for (const HistoryEntry &e : entries)
    if (const auto *s = std::get_if<HistorySession>(&e)) {
      ++sessions;
      EXPECT_FALSE(s->listening);
    }
  EXPECT_EQ(sessions, 1'000u);
}

TEST(DeviceOffsets, AgreesWithTheOffsetRecordsOwnLookup) {
  std::mt19937 random(7);
  const DeviceId kobo = device("kobo");
  const DeviceId phone = device("phone");
  const DeviceId mac = device("mac");
  for (int round = 0; round < 50; ++round) {
    OffsetRecord record;
    for (const DeviceId &d : {kobo, phone, mac}) {
      auto &spans = record.spans[d];
      const int n = static_cast<int>(random() % 6);
      for (int i = 0; i < n; ++i) {
        const TimeMs first = random() % 50;
        spans.push_back(OffsetSpan{first, first + random() % 20, static_cast<std::int16_t>(random() % 5 * 60)});
      }
      std::stable_sort(spans.begin(), spans.end(), [](const OffsetSpan &a, const OffsetSpan &b) {
        return a.first != b.first ? a.first < b.first : a.last < b.last;
      });
    }
    record.reader_devices = {kobo};
    record.ios_devices = {phone, mac};
    const DeviceOffsets offsets(record);
    for (const DeviceId &d : {kobo, phone, mac, device("other")})
      for (TimeMs moment = 0; moment < 80; ++moment)
        ASSERT_EQ(offsets.offset_at(d, moment), device_offset_at(record, d, moment)) << round << " " << moment;
  }
}

TEST(Insights, OverlapSpansPassOverPairsNoItemCovers) {
  OverlapSpans spans{{1, 2, 3, 4}, 0, {{1, 2}, {3, 4}}};
  EXPECT_EQ(next_overlap_span(spans), (OverlapSpan{1, 2, {0}}));
  EXPECT_EQ(next_overlap_span(spans), (OverlapSpan{3, 4, {1}}));
  EXPECT_EQ(next_overlap_span(spans), std::nullopt);
  OverlapSpans nested{{1, 2, 3}, 0, {{1, 3}, {2, 3}}};
  EXPECT_EQ(next_overlap_span(nested), (OverlapSpan{1, 2, {0}}));
  EXPECT_EQ(next_overlap_span(nested), (OverlapSpan{2, 3, {0, 1}}));
  OverlapSpans empty{{1, 2}, 0, {}};
  EXPECT_EQ(next_overlap_span(empty), std::nullopt);
}

TEST(Insights, CountsSortHighestFirstThenByNameBytes) {
  std::vector<std::pair<std::string, std::uint64_t>> counts{{"kobo-1", 5}, {"kobo", 5}, {"zed", 9}, {"\xc3\xa9", 5}, {"a", 1}};
  sort_counts_desc_then_name(counts);
  EXPECT_EQ(counts, (std::vector<std::pair<std::string, std::uint64_t>>{
                        {"zed", 9}, {"kobo", 5}, {"kobo-1", 5}, {"\xc3\xa9", 5}, {"a", 1}}));
}

}  // namespace
}  // namespace quelp::core
