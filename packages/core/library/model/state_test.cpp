#include "core/library/model/state.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/library/model/model_test_support.h"
#include "format/event_log.h"

namespace quelp::core {
namespace {

using namespace quelp::core::testing;
using format::EventKind;

EventLine merged(TimeMs ts, std::string_view dev, BookId from, BookId into) {
  return line<EventKind::BookMerged>(ts, dev, ts, {from, into});
}

TEST(LibraryState, MergesFromSeveralDevicesNeverCloseACycle) {
  // phone merges 1 into 2; laptop, not seeing it, 2 into 1 (ignored), then
  // 2 into 3; phone then 3 into 1, which would lead back to 3 (ignored).
  auto journal = format::read_and_replay_event_logs<LibraryState>(
      std::filesystem::path(QUELP_FIXTURES) / "model" / "library-merges", device("phone"), 0, fold_library_event);
  ASSERT_TRUE(journal.has_value());
  const LibraryState &state = journal->state;
  EXPECT_EQ(state.merge_redirects, (std::map<BookId, BookId>{{book_1, book_2}, {book_2, book_3}}));
  EXPECT_EQ(state.merged_by, (std::map<BookId, DeviceId>{{book_1, device("phone")}, {book_2, device("laptop")}}));
  EXPECT_EQ(resolve_book_id(state, book_1), book_3);
  EXPECT_EQ(resolve_book_id(state, book_3), book_3);
}

TEST(LibraryState, MergeIntoItselfAndRemerging) {
  LibraryState state;
  fold_library_event(state, merged(1, "phone", book_1, book_1));
  EXPECT_TRUE(state.merge_redirects.empty());
  EXPECT_EQ(state.offset_spans.at(device("phone")).size(), 1u);

  fold_library_event(state, merged(2, "phone", book_1, book_2));
  fold_library_event(state, merged(3, "laptop", book_1, book_3));
  EXPECT_EQ(state.merge_redirects.at(book_1), book_3);
  EXPECT_EQ(state.merged_by.at(book_1), device("laptop"));
}

TEST(LibraryState, ResolvingStopsAtARedirectMetTwice) {
  // Logs can still describe a cycle the fold would not make; the walk ends.
  LibraryState state;
  state.merge_redirects = {{book_1, book_2}, {book_2, book_1}};
  EXPECT_EQ(resolve_book_id(state, book_1), book_1);
  EXPECT_EQ(resolve_book_id(state, book_2), book_2);
}

// Book 1 was merged into book 3; the folder's logs hold book 1 and others.
TEST(LibraryState, AFolderBelongsToAnOwnBookThatStays) {
  const BookId book_4 = id<BookId>("01j00000000000000000000b04");
  const BookId book_5 = id<BookId>("01j00000000000000000000b05");
  const BookId book_6 = id<BookId>("01j00000000000000000000b06");
  LibraryState state;
  state.merge_redirects = {{book_1, book_3}, {book_4, book_3}};
  state.deleted_books = {book_5};
  struct Case {
    const char *what;
    std::set<BookId> further;
    BookId book;
  };
  const Case cases[] = {
      {"the merged book alone", {}, book_3},
      {"with a book that stays", {book_2}, book_2},
      {"with books merged away or deleted", {book_4, book_5}, book_3},
      {"the first that stays", {book_4, book_5, book_2, book_6}, book_2},
  };
  for (const Case &c : cases) {
    FolderRecord record;
    record.book = book_1;
    record.further_books = c.further;
    EXPECT_EQ(folder_book(state, record), c.book) << c.what;
  }
  FolderRecord unmerged;
  unmerged.book = book_2;
  unmerged.further_books = std::set<BookId>{book_6};
  EXPECT_EQ(folder_book(state, unmerged), book_2) << "an unrecorded merge is still inferred into the smallest";
  EXPECT_EQ(folder_book(state, FolderRecord{}), std::nullopt);
}

TEST(LibraryState, DeletionsRestorationsAndDevices) {
  LibraryState state;
  fold_library_event(state, line<EventKind::BookDeleted>(1, "phone", 1, {book_1}));
  fold_library_event(state, line<EventKind::BookDeleted>(2, "phone", 2, {book_1}));
  fold_library_event(state, line<EventKind::BookRestored>(3, "phone", 3, {book_1}));
  fold_library_event(state, line<EventKind::BookRestored>(4, "phone", 4, {book_2}));
  EXPECT_TRUE(state.deleted_books.empty());

  fold_library_event(state, line<EventKind::DeviceRegistered>(5, "kobo-1", 1, {"Kobo", "nickel", std::nullopt, std::nullopt}));
  fold_library_event(state, line<EventKind::DeviceRegistered>(6, "kobo-1", 2, {"Kobo", "ios", std::nullopt, std::nullopt}));
  EXPECT_TRUE(state.reader_devices.empty());
  EXPECT_EQ(state.ios_devices, std::set<DeviceId>{device("kobo-1")});

  fold_library_event(state, line<EventKind::DeviceForgotten>(7, "phone", 5, {device("gone")}));
  EXPECT_EQ(state.forgotten_devices, std::set<DeviceId>{device("gone")});
  fold_library_event(state, line<EventKind::DeviceRegistered>(8, "gone", 1, {"Back", "cli", std::nullopt, std::nullopt}));
  EXPECT_TRUE(state.forgotten_devices.empty());
  EXPECT_EQ(state.registered_devices.at(device("gone")).name, "Back");
}

TEST(LibraryState, OffsetSpans) {
  LibraryState state;
  const std::pair<TimeMs, std::int16_t> events[] = {{1, 60}, {2, 60}, {3, 120}, {4, 60}, {2, 60}};
  std::uint64_t seq = 0;
  for (auto [ts, offset] : events)
    fold_library_event(state, line(ts, "phone", ++seq, format::make_event<EventKind::LogStarted>({}), offset));
  EXPECT_EQ(state.offset_spans.at(device("phone")),
            (std::vector<OffsetSpan>{{1, 2, 60}, {3, 3, 120}, {4, 4, 60}, {2, 2, 60}}));
}

TEST(DeviceDisplayName, NamesakesAreToldApart) {
  struct Device {
    const char *id;
    const char *name;
    const char *platform;
    std::optional<std::string> model;
  };
  auto state_of = [](std::vector<Device> devices) {
    LibraryState state;
    std::uint64_t seq = 0;
    for (const Device &d : devices)
      fold_library_event(state, line<EventKind::DeviceRegistered>(++seq, d.id, 1, {d.name, d.platform, d.model, std::nullopt}));
    return state;
  };
  struct Case {
    const char *name;
    std::vector<Device> devices;
    const char *asked;
    const char *expected;
  };
  const Case cases[] = {
      {"unknown", {}, "abc-def", "abc-def"},
      {"unique name", {{"mac-1", "Study", "macos", {}}, {"kobo-1", "Kobo", "nickel", {}}}, "mac-1", "Study"},
      {"namesakes with other models",
       {{"kobo-1", "Kobo", "nickel", "Libra 2"}, {"kobo-2", "Kobo", "nickel", "Clara"}},
       "kobo-2",
       "Clara"},
      {"same model on other platforms",
       {{"kobo-1", "Kobo", "nickel", "Libra 2"}, {"kobo-2", "Kobo", "koreader", "Libra 2"}},
       "kobo-2",
       "Kobo (KOReader)"},
      {"same name, model and platform",
       {{"abc-1", "Kobo", "nickel", "Libra 2"}, {"xyz-2", "Kobo", "nickel", "Libra 2"}},
       "xyz-2",
       "Kobo (xyz)"},
      {"no model among namesakes", {{"mac-1", "Mac", "macos", {}}, {"cli-7", "Mac", "cli", {}}}, "mac-1", "Mac (macOS)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(device_display_name(state_of(c.devices), device(c.asked)), c.expected);
  }
}

}  // namespace
}  // namespace quelp::core
