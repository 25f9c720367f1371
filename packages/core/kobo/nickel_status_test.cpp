#include "core/kobo/nickel_status.h"

#include <gtest/gtest.h>

#include "core/library/model/model_test_support.h"
#include "core/platform/test_support.h"
#include "core/test_zip.h"

namespace quelp::core {
namespace {

using testing::device;
using testing::id;

const std::string kBookPath = "quelp/A/B.kepub.epub";
const std::string kChapter =
    "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><body><p>Lead in. "
    "<span id=\"kobo.1.1\">One two.</span> <span id=\"kobo.1.2\">Three four.</span></p></body></html>";

format::Locator at_text(std::string highlight, std::optional<double> total = std::nullopt,
                        std::optional<std::string> span = std::nullopt) {
  format::Locator locator;
  locator.href = "/OEBPS/Text/ch1.xhtml#x";
  locator.text.highlight = std::move(highlight);
  locator.locations.total_progression = total;
  if (span) locator.locations.other_keys.insert_or_assign("x-kobo-span", format::JsonValue(*span));
  return locator;
}

ProgressRecord record(format::Locator locator, std::string_view who, TimeMs at) {
  return ProgressRecord{std::move(locator), device(who), at, 1, at};
}

TEST(DecidePositionRestore, TheRulesInTheirOrder) {
  testing::TempDir dir;
  const std::string root = dir.path();
  testing::write_file(root + "/" + kBookPath, zip::testing::make_test_zip({{"mimetype", "application/epub+zip"},
                                                             {"OEBPS/Text/ch1.xhtml", kChapter, true},
                                                             {"OEBPS/Text/empty.xhtml", "<html><body>x</body></html>"}}));
  const EditionId edition = id<EditionId>("01j00000000000000000000e01");
  const KoboIndexedEdition indexed{edition, root + "/lib/A"};
  const std::string kobo = "kobo-1";
  const TimeMs t = 1'714'644'000'000;

  Book reading;
  reading.status = format::ReadingStatus::Reading;
  record_progress(reading, edition, record(at_text("Three four", 0.45), "phone-1", t));
  reading.progress_points.push_back({edition, {0.45, std::nullopt}, device("phone-1"), t});
  Book with_own = reading;
  with_own.progress_by_edition_device[{edition, device(kobo)}] = record(at_text("two", 0.1, "kobo.1.1"), kobo, t - 5000);

  KoboContentRow row{std::nullopt, "file:///mnt/onboard/" + kBookPath, "", 1, false};
  auto with = [&](auto change) {
    KoboContentRow changed = row;
    change(changed);
    return changed;
  };
  const KoboReadingPosition restored{"OEBPS/Text/ch1.xhtml#kobo.1.2", 45, t};

  struct Case {
    const char *what;
    KoboContentRow row;
    bool indexed;
    Book book;
    bool seen;
    PositionDecision expected;
  };
  Book stopped = reading;
  stopped.status = format::ReadingStatus::Stopped;
  Book unread = reading;
  unread.status = format::ReadingStatus::Unread;
  Book by_kobo = reading;
  record_progress(by_kobo, edition, record(at_text("Three four", 0.45), kobo, t));
  Book before_spans = reading;
  record_progress(before_spans, edition, record(at_text("Lead"), "phone-1", t));
  Book no_spans = reading;
  ProgressRecord empty_chapter = record(at_text("Three four", 0.45), "phone-1", t);
  empty_chapter.locator.href = "OEBPS/Text/empty.xhtml";
  record_progress(no_spans, edition, std::move(empty_chapter));
  const std::vector<Case> cases = {
      {"not in the library", row, false, reading, false, std::string("not in the library")},
      {"a seen renewal of an unread book", row, true, unread, true, std::string("no position to restore")},
      {"a seen renewal skips the Kobo's own rules", with([](auto &r) { r.read_status = 2; }), true, reading, true,
       restored},
      {"stopped elsewhere", with([](auto &r) { r.read_status = 0; }), true, stopped, false,
       std::string("stopped elsewhere")},
      {"nothing recorded", row, true, Book{}, false, std::string("no position recorded")},
      {"this Kobo moved last", row, true, by_kobo, false, std::string("read last on this Kobo")},
      {"finished here", with([](auto &r) { r.read_status = 2; }), true, reading, false,
       std::string("finished on this Kobo")},
      {"moved since its own last position", with([](auto &r) { r.bookmark = "OEBPS/Text/ch1.xhtml#kobo.1.2"; }), true,
       with_own, false, std::string("read on this Kobo since it last synced")},
      {"still at its own last position", with([](auto &r) { r.bookmark = "OEBPS/Text/ch1.xhtml#kobo.1.1"; }), true,
       with_own, false, restored},
      {"reopened here", with([](auto &r) { r.reopened = true; }), true, with_own, false, restored},
      {"read here after the library's position", with([](auto &r) { r.last_read = t + 1000; }), true, reading, false,
       std::string("read more recently on this Kobo")},
      {"a last-read time the library put there", with([](auto &r) { r.last_read = t + 400; }), true, reading, false,
       restored},
      {"already there", with([](auto &r) { r.bookmark = "OEBPS/Text/ch1.xhtml#kobo.1.2"; }), true, reading, false,
       std::string("already there")},
      {"before every span: the first, and no progression is 0", row, true, before_spans, false,
       KoboReadingPosition{"OEBPS/Text/ch1.xhtml#kobo.1.1", 0, t}},
      {"a chapter without spans", row, true, no_spans, false, std::string("no sentence spans in the chapter")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<KoboIndexedEdition> found = c.indexed ? std::optional(indexed) : std::nullopt;
    EXPECT_EQ(decide_position_restore(root, c.row, found, c.book, kobo, c.seen), c.expected);
  }
}

TEST(BookReadTimeAndPosition, ByStatus) {
  const EditionId edition = id<EditionId>("01j00000000000000000000e01");
  Book book;
  record_progress(book, edition, record(at_text("x"), "phone-1", 5000));
  EXPECT_NE(book_read_time_and_position(book, edition).position, nullptr);  // no status
  book.status = format::ReadingStatus::Reading;
  EXPECT_EQ(book_read_time_and_position(book, edition).read_time, std::nullopt);
  EXPECT_NE(book_read_time_and_position(book, edition).position, nullptr);
  book.status = format::ReadingStatus::Stopped;
  EXPECT_EQ(book_read_time_and_position(book, edition).position, nullptr);
  book.status = format::ReadingStatus::Read;
  book.field_stamps["status"] = EventStamp{device("phone-1"), 7000, 3};
  EXPECT_EQ(book_read_time_and_position(book, edition).read_time, 7000u);
}

TEST(StripOnboardPrefix, RepeatsGo) {
  EXPECT_EQ(strip_onboard_prefix("file:///mnt/onboard/file:///mnt/onboard/quelp/A/B.kepub.epub"), "quelp/A/B.kepub.epub");
}

}  // namespace
}  // namespace quelp::core
