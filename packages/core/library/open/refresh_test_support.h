// Library folders on disk for the refresh's tests: a temporary library with
// its settings, event logs written line by line as devices write them, and
// small EPUB files. Locks live in the temporary folder (XDG_STATE_HOME).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/library/model/apply.h"
#include "core/library/read/folder_logs.h"
#include "core/library/model/model.h"
#include "core/library/model/model_test_support.h"
#include "core/library/model/scan.h"
#include "core/library/disk/settings.h"
#include "core/platform/test_support.h"
#include "core/library/files/test_epub.h"
#include "format/event_line.h"
#include "format/event_log.h"

namespace quelp::core::testing {

inline format::Event log_started(BookId book) {
  return format::make_event<format::EventKind::LogStarted>(format::LogStarted{book});
}
inline format::Event book_imported(BookId book) {
  return format::make_event<format::EventKind::BookImported>(format::BookImported{book});
}
inline format::Event edition_added(EditionId id, std::string file, std::string hash) {
  format::EditionAdded added;
  added.id = id;
  added.file = std::move(file);
  added.hash = std::move(hash);
  return format::make_event<format::EventKind::EditionAdded>(std::move(added));
}
inline format::Event edition_removed(EditionId id) {
  return format::make_event<format::EventKind::EditionRemoved>(format::EditionRef{id});
}
inline format::Event book_deleted(BookId book) {
  return format::make_event<format::EventKind::BookDeleted>(format::BookDeleted{book});
}
inline format::Event book_merged(BookId from, BookId into) {
  return format::make_event<format::EventKind::BookMerged>(format::BookMerged{from, into});
}
inline format::Event transform_requested(EditionId edition, std::string name) {
  format::TransformRequested request;
  request.edition = edition;
  request.name = std::move(name);
  return format::make_event<format::EventKind::TransformRequested>(std::move(request));
}

class LibraryOnDisk : public ::testing::Test {
 protected:
  TempDir dir;
  std::string root = dir / "lib";
  DeviceId this_device = device("this-dev");
  TimeMs now = 1'700'000'000'000;

  // Done before the members of a derived fixture are made, so that they
  // may open the library.
  LibraryOnDisk() {
    const char *state = std::getenv("XDG_STATE_HOME");
    old_state_ = state ? std::optional<std::string>(state) : std::nullopt;
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    write_file(root + "/.quelp/quelp.json", "{\"version\": 1}\n");
  }
  ~LibraryOnDisk() override {
    if (old_state_)
      ::setenv("XDG_STATE_HOME", old_state_->c_str(), 1);
    else
      ::unsetenv("XDG_STATE_HOME");
  }

  // A model of the library as opening leaves it: settings read, index unread.
  LibraryModel model() {
    LibraryModel library = empty_library_model(root, this_device);
    library.settings = read_library_settings(read_file(root + "/.quelp/quelp.json"));
    library.writable = library.settings.version < 2;
    library.clock = [this] { return now; };
    library.index_unread = true;
    return library;
  }

  std::string path(std::string_view relative) const { return root + "/" + std::string(relative); }
  void file(std::string_view relative, std::string_view bytes) { write_file(path(relative), bytes); }

  // Appends the events to `{folder}/.quelp/{device}.jsonl` (folder relative
  // to the root, "" for the root), each a second after the one before.
  void log(std::string_view folder, std::string_view dev, const std::vector<format::Event> &events) {
    const std::string log_path =
        (folder.empty() ? root : path(folder)) + "/.quelp/" + std::string(dev) + ".jsonl";
    std::string text = read_file(log_path);
    for (const format::Event &event : events) {
      clock_ += 1000;
      EventLine line{clock_, 0, device(dev), ++sequences_[std::string(dev)], event, {}};
      text += format::write_event_line(line).value() + "\n";
    }
    write_file(log_path, text);
  }

  // A book folder whose log imports the book with one EPUB edition at
  // `{folder}/Ebook/Title.epub`; gives the file's hash.
  std::string ebook_folder(std::string_view folder, BookId book, EditionId edition,
                           const std::string &title = "Title", std::string_view dev = "this-dev") {
    const std::string bytes = small_epub(title);
    file(std::string(folder) + "/Ebook/Title.epub", bytes);
    const std::string hash = sha256_hex(bytes);
    log(folder, dev, {log_started(book), book_imported(book), edition_added(edition, "Ebook/Title.epub", hash)});
    return hash;
  }

  // Folds the folder's logs into a book held under its smallest own id.
  BookId load_book(LibraryModel &library, std::string_view folder) {
    std::vector<LibraryIssue> ignored;
    std::vector<EventLine> events = read_folder_logs(library, path(folder), ignored);
    format::order_and_remove_repeats(events);
    Book book = empty_book(std::string(folder));
    for (const EventLine &event : events) apply_book_event(book, event);
    const BookId id = *book.own_ids.begin();
    library.books.insert_or_assign(id, std::move(book));
    return id;
  }

 private:
  std::optional<std::string> old_state_;
  TimeMs clock_ = 1'600'000'000'000;
  std::map<std::string, std::uint64_t> sequences_;
};

}  // namespace quelp::core::testing
