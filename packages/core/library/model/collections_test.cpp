#include "core/library/model/collections.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/library/model/apply.h"
#include "core/library/disk/lock.h"
#include "core/library/model/model_test_support.h"
#include "core/platform/test_support.h"
#include "format/event_log.h"

namespace quelp::core {
namespace {

using format::EventKind;
using namespace quelp::core::testing;

EventLine joined(TimeMs timestamp, std::string_view dev, std::string name) {
  return line<EventKind::CollectionAdded>(timestamp, dev, timestamp, {std::move(name)});
}
EventLine left(TimeMs timestamp, std::string_view dev, std::string name) {
  return line<EventKind::CollectionRemoved>(timestamp, dev, timestamp, {std::move(name)});
}

TEST(CollectionsWithBooks, TheLatestJoiningNamesEachCollection) {
  LibraryModel model = empty_library_model("/lib", device("dev-a"));
  Book first = empty_book("A");
  apply_book_event(first, joined(10, "dev-a", "Sci-Fi"));
  apply_book_event(first, joined(11, "dev-a", "Favourites"));
  apply_book_event(first, left(12, "dev-a", "Favourites"));
  apply_book_event(first, joined(30, "dev-b", "Caf\xc3\xa9"));  // composed
  Book second = empty_book("B");
  apply_book_event(second, joined(20, "dev-a", " Sci-Fi  "));
  apply_book_event(second, joined(25, "dev-a", "sci-fi"));  // keys keep their case
  // One key; on one timestamp the greater device wins.
  apply_book_event(second, joined(30, "dev-a", "Cafe\xcc\x81"));
  model.books.emplace(book_1, std::move(first));
  model.books.emplace(book_2, std::move(second));

  EXPECT_EQ(collections_with_books(model),
            (std::map<std::string, std::string>{
                {"Caf\xc3\xa9", "Caf\xc3\xa9"}, {"Sci-Fi", "Sci-Fi"}, {"sci-fi", "sci-fi"}}));
}

class CollectionChanges : public ::testing::Test {
 protected:
  testing::TempDir dir;
  LibraryModel model = empty_library_model(dir / "lib", device("dev-a"));

  void SetUp() override {
    std::filesystem::create_directories(dir / "locks");
    model.lock = std::make_shared<LibraryLock>(LibraryLock::open(dir / "locks", dir / "lib", "dev-a").value());
    model.clock = [] { return TimeMs{5000}; };
    Book first = empty_book("A");
    apply_book_event(first, joined(10, "dev-b", "Favourites"));
    apply_book_event(first, joined(11, "dev-b", "Caf\xc3\xa9"));  // composed
    model.books.emplace(book_1, std::move(first));
    model.books.emplace(book_2, empty_book("B"));
  }

  // The names of the collection events in a book's log.
  std::vector<std::string> logged(std::string_view folder) {
    std::vector<std::string> names;
    auto contents = format::read_event_log_file(dir / "lib/" + std::string(folder) + "/.quelp/dev-a.jsonl");
    if (!contents) return names;
    for (const EventLine &event : contents->events)
      if (const auto *named = format::event_record_if<format::CollectionNamed>(event.event))
        names.push_back((format::event_kind(event.event) == EventKind::CollectionAdded ? "+" : "-") + named->name);
    return names;
  }
};

TEST_F(CollectionChanges, TheSpellingInUseIsRecorded) {
  ASSERT_TRUE(add_book_to_collection(model, book_2, "  favourites ", true));  // keys keep their case
  ASSERT_TRUE(add_book_to_collection(model, book_2, "Cafe\xcc\x81", true));  // decomposed
  ASSERT_TRUE(add_book_to_collection(model, book_2, " Favourites", false));  // not a member: still recorded
  EXPECT_EQ(logged("B"), (std::vector<std::string>{"+favourites", "+Caf\xc3\xa9", "-Favourites"}));
  EXPECT_TRUE(model.books.at(book_2).collections.at("favourites").member);
  EXPECT_EQ(collections_with_books(model).size(), 3u);
}

TEST_F(CollectionChanges, AnEmptyNameIsRefused) {
  for (std::string_view name : {"", " \t "}) {
    auto refused = add_book_to_collection(model, book_2, name, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(format::display_format_error(refused.error()), "invalid collection: " + std::string(name));
  }
  EXPECT_FALSE(testing::exists(dir / "lib/B/.quelp"));
}

TEST_F(CollectionChanges, EventsGoToTheBookAnIdentifierWasMergedInto) {
  model.state.merge_redirects.emplace(book_3, book_2);
  ASSERT_TRUE(add_book_to_collection(model, book_3, "Merged", true));
  ASSERT_TRUE(append_event_for_book(model, book_3, format::make_event<EventKind::CollectionRemoved>({"Merged"})));
  EXPECT_EQ(logged("B"), (std::vector<std::string>{"+Merged", "-Merged"}));

  // A cycle of redirects ends at the identifier met again.
  model.state.merge_redirects.clear();
  model.state.merge_redirects.emplace(book_1, book_2);
  model.state.merge_redirects.emplace(book_2, book_1);
  ASSERT_TRUE(append_event_for_book(model, book_1, format::make_event<EventKind::CollectionAdded>({"Loop"})));
  EXPECT_EQ(logged("A"), (std::vector<std::string>{"+Loop"}));
}

}  // namespace
}  // namespace quelp::core
