// Library folders on disk for the tests of the walk, the index writer, the
// launch cache and pending imports: event logs written line by line, and a
// model over a temporary library folder.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/library/model/model.h"
#include "core/library/model/model_test_support.h"
#include "core/platform/test_support.h"
#include "format/event_line.h"

namespace quelp::core::testing {

// The lines of a log, each ended by a line feed.
inline std::string log_text(const std::vector<EventLine> &events) {
  std::string out;
  for (const EventLine &event : events) {
    out += format::write_event_line(event).value();
    out += '\n';
  }
  return out;
}

inline EventLine started(TimeMs at, std::string_view dev, std::uint64_t sequence, BookId book) {
  return line<format::EventKind::LogStarted>(at, dev, sequence, format::LogStarted{book});
}
inline EventLine imported(TimeMs at, std::string_view dev, std::uint64_t sequence, BookId book) {
  return line<format::EventKind::BookImported>(at, dev, sequence, format::BookImported{book});
}
inline EventLine edition_added(TimeMs at, std::string_view dev, std::uint64_t sequence, EditionId edition,
                               std::string file, std::string hash) {
  format::EditionAdded added;
  added.id = edition;
  added.file = std::move(file);
  added.hash = std::move(hash);
  return line<format::EventKind::EditionAdded>(at, dev, sequence, std::move(added));
}

// Sets a file's modification time to `seconds` since 1970.
inline void set_mtime(const std::string &path, std::int64_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// A library folder with its settings file, and a model of it for device
// "dev". Its lock lives in the temporary folder (XDG_STATE_HOME).
struct TestLibrary {
  TempDir dir;
  std::string root_path = dir / "lib";
  std::optional<std::string> old_state;
  LibraryModel model;
  TestLibrary() : model(empty_library_model(root_path, device("dev"))) {
    if (const char *state = std::getenv("XDG_STATE_HOME")) old_state = state;
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    write_file(path(".quelp/quelp.json"), R"({"version":1})");
  }
  ~TestLibrary() {
    if (old_state)
      ::setenv("XDG_STATE_HOME", old_state->c_str(), 1);
    else
      ::unsetenv("XDG_STATE_HOME");
  }
  const std::string &root() const { return root_path; }
  std::string path(std::string_view relative) const { return root_path + "/" + std::string(relative); }
  // A book of the model in `folder` with one ebook edition.
  Book &add_book(BookId id, std::string folder, EditionId edition, std::string file, std::string hash) {
    Book book = empty_book(std::move(folder));
    Edition e;
    e.file = std::move(file);
    e.hash = std::move(hash);
    book.editions.emplace(edition, std::move(e));
    return model.books.insert_or_assign(id, std::move(book)).first->second;
  }
};

}  // namespace quelp::core::testing
