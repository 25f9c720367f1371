// A library on disk for the tests of changes and their write-back: settings,
// two books in their folders, this device's clock at the test's hand, and
// its locks in the temporary folder (XDG_STATE_HOME).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/library/model/journal.h"
#include "core/library/model/model.h"
#include "core/library/model/model_test_support.h"
#include "core/platform/test_support.h"
#include "format/event_log.h"

namespace quelp::core::testing {

// book_1 in {root}/Author/Title and book_2 in {root}/Other/Book, both
// empty; this device is dev-a, its clock reads `now`.
class LibraryForChanges : public ::testing::Test {
 protected:
  TempDir dir;
  std::string root = dir / "lib";
  std::string folder = root + "/Author/Title";
  LibraryModel model = empty_library_model(root, device("dev-a"));
  TimeMs now = 1717200000000;  // 2024-06-01

  void SetUp() override {
    const char *state = std::getenv("XDG_STATE_HOME");
    old_state_ = state ? std::optional<std::string>(state) : std::nullopt;
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    write_file(root + "/.quelp/quelp.json", "{\"version\": 1}\n");
    model.clock = [this] { return now; };
    model.books.emplace(book_1, empty_book("Author/Title"));
    model.books.emplace(book_2, empty_book("Other/Book"));
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(root + "/Other/Book");
  }
  void TearDown() override {
    if (old_state_)
      ::setenv("XDG_STATE_HOME", old_state_->c_str(), 1);
    else
      ::unsetenv("XDG_STATE_HOME");
  }

  // This device's log of a book folder, as read back.
  std::vector<EventLine> log_of(const std::string &book_folder) {
    auto contents = format::read_event_log_file(book_folder + "/.quelp/dev-a.jsonl");
    EXPECT_TRUE(contents && contents->issues.empty()) << book_folder;
    return contents ? contents->events : std::vector<EventLine>{};
  }
  // The payloads of the log's events of one kind, in log order.
  template <format::EventKind K>
  std::vector<format::EventRecord<K>> logged(const std::string &book_folder) {
    std::vector<format::EventRecord<K>> found;
    for (const EventLine &line : log_of(book_folder))
      if (auto record = format::event_if<K>(line.event)) found.push_back(*record);
    return found;
  }
  void record(format::Event event, BookId id = book_1) {
    auto recorded = record_book_event(model, id, std::move(event));
    ASSERT_TRUE(recorded) << format::display_format_error(recorded.error());
  }
  // An edition with a file (its hash hash_a), or a print edition.
  void add_edition(EditionId id, std::optional<std::string> file, BookId book = book_1) {
    format::EditionAdded added{id, file, std::nullopt, std::nullopt, {}};
    if (file)
      added.hash = hash_a;
    else
      added.kind = format::EditionKind::Print;
    record(format::make_event<format::EventKind::EditionAdded>(std::move(added)), book);
  }

 private:
  std::optional<std::string> old_state_;
};

}  // namespace quelp::core::testing
