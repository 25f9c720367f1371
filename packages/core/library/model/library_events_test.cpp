#include "core/library/model/library_events.h"

#include <gtest/gtest.h>

#include "core/library/model/lookup.h"
#include "core/library/open/refresh_test_support.h"
#include "format/event_log.h"

namespace quelp::core {
namespace {

using format::EventKind;
using testing::book_1;
using testing::book_2;

format::Event registered(std::string name) {
  return format::make_event<EventKind::DeviceRegistered>(format::DeviceRegistered{std::move(name), "cli", {}, {}});
}

class LibraryEvents : public testing::LibraryOnDisk {
 protected:
  std::string own_log() const { return root + "/.quelp/this-dev.jsonl"; }
  std::vector<EventLine> read_own_log() {
    auto contents = format::read_event_log_file(own_log());
    EXPECT_TRUE(contents);
    return contents ? contents->events : std::vector<EventLine>{};
  }
};

TEST_F(LibraryEvents, FirstEventStartsTheLogThenOnlyTheEventIsWritten) {
  LibraryModel library = model();
  ASSERT_TRUE(record_library_event(library, registered("Command Line")));
  std::vector<EventLine> lines = read_own_log();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(format::event_kind(lines[0].event), EventKind::LogStarted);
  EXPECT_FALSE(format::event_if<EventKind::LogStarted>(lines[0].event)->book);
  EXPECT_EQ(format::event_kind(lines[1].event), EventKind::DeviceRegistered);
  EXPECT_EQ(lines[1].sequence, lines[0].sequence + 1);
  EXPECT_TRUE(library.state.registered_devices.contains(this_device));

  ASSERT_TRUE(record_library_event(library, registered("Laptop")));
  EXPECT_EQ(read_own_log().size(), 3u);
  EXPECT_EQ(library.state.registered_devices.at(this_device).name, "Laptop");
}

TEST_F(LibraryEvents, MergeRedirectsTheBookAndReleasesHeldBackBooks) {
  LibraryModel library = model();
  library.books.emplace(book_2, empty_book("Author/Two"));
  library.held_back = {book_1, book_2};
  ASSERT_TRUE(record_library_event(library, testing::book_merged(book_1, book_2)));
  auto found = book_by_id(library, book_1);
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->folder, "Author/Two");
  EXPECT_TRUE(library.held_back.empty());
}

TEST_F(LibraryEvents, FailedAppendLeavesTheStateAsItWas) {
  LibraryModel library = model();
  library.writable = false;  // a library of a newer format refuses every append
  library.held_back = {book_1};
  EXPECT_FALSE(record_library_event(library, testing::book_deleted(book_1)));
  EXPECT_TRUE(library.state.deleted_books.empty());
  EXPECT_EQ(library.held_back, std::set<BookId>{book_1});
  EXPECT_FALSE(testing::exists(own_log()));
}

}  // namespace
}  // namespace quelp::core
