#include "core/library/files/book_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include "core/library/model/apply.h"
#include "core/library/files/book_file_ahead.h"
#include "core/library/model/model_test_support.h"
#include "core/library/model/scan.h"
#include "core/platform/test_support.h"
#include "format/event_log.h"

namespace quelp::core {
namespace {

using namespace testing;
using format::EventKind;
using format::make_event;

constexpr TimeMs started_at = 1704153600000;   // 2024-01-02 00:00 UTC
constexpr TimeMs written_at = 1704200000000;   // the last write of Book.md
constexpr TimeMs modified_at = 1717200000000;  // 2024-06-01: the user's edit
constexpr TimeMs later = 1719792000000;        // 2024-07-01: after the edit
constexpr std::string_view this_device = "cli-abc";

const ReadthroughId r0 = readthrough_1;
const ReadthroughId r1 = readthrough_2;

// A library in a temporary folder with one book, and a write path that
// stamps each event after everything else and applies it to the book.
struct Library {
  TempDir dir;
  LibraryModel model = empty_library_model(dir.path(), device(this_device));
  std::vector<std::string> recorded;
  TimeMs now = later + 1000000;
  std::uint64_t sequence = 100;

  Library() {
    Book book = empty_book("Author/Title");
    model.books.emplace(book_1, std::move(book));
    std::filesystem::create_directories(folder());
  }

  std::string folder() const { return dir / "Author/Title"; }
  std::string path() const { return folder() + "/Book.md"; }
  Book &book() { return model.books.at(book_1); }

  void apply(TimeMs at, std::string_view dev, format::Event event) {
    apply_book_event(book(), line(at, dev, ++sequence, std::move(event)));
  }

  BookEventWriter writer() {
    BookEventWriter w;
    w.record = [this](LibraryModel &library, BookId id, std::vector<format::Event> events) -> RecordResult {
      for (format::Event &event : events) {
        recorded.push_back(describe_event(event));
        apply_book_event(library.books.at(id), line(++now, this_device, ++sequence, std::move(event)));
      }
      return {};
    };
    w.collection = [](const LibraryModel &, std::string_view name, bool join) -> std::expected<format::Event, format::FormatError> {
      format::CollectionNamed named{std::string(name)};
      return join ? make_event<EventKind::CollectionAdded>(named) : make_event<EventKind::CollectionRemoved>(named);
    };
    return w;
  }

  // Writes Book.md from the book's state as the write-back does, recording
  // the write with file.applied by `by`.
  std::string write_from_state(std::string_view by = this_device) {
    auto values = book_file_state(model, book_1, collect_offset_record(model));
    std::string text = *format::write_book_file(*values, std::nullopt);
    write_file(path(), text);
    apply(written_at, by,
          make_event<EventKind::FileApplied>(
              format::FileApplied{"Book.md", std::nullopt, sha256_hex(text), format::book_file_values_json(*values)}));
    return text;
  }

  void edit(std::string_view text, TimeMs mtime = modified_at) {
    write_file(path(), text);
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(mtime / 1000);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, path().c_str(), times, 0);
  }

  std::vector<LibraryIssue> sync() {
    recorded.clear();
    sync_book_file(model, book_1, writer());
    return model.issues;
  }
  std::vector<LibraryIssue> sync(const BookFileHashedAhead &ahead) {
    recorded.clear();
    sync_book_file(model, book_1, ahead, writer());
    return model.issues;
  }
};

// A book being read (r1, started 2024-01-02), read once before (r0), rated
// 3 and in "Favourites", whose Book.md this device last wrote.
void reading_book(Library &library) {
  library.apply(started_at, this_device, make_event<EventKind::ReadthroughCreated>(format::ReadthroughCreated{
                                             r0, format::PartialDate{2023, 1}, format::PartialDate{2023, 3}, std::nullopt}));
  library.apply(started_at, this_device, make_event<EventKind::StatusUpdated>(format::StatusUpdated{format::ReadingStatus::Reading}));
  library.apply(started_at, this_device,
                make_event<EventKind::ReadthroughStarted>(format::ReadthroughStarted{r1, std::nullopt, std::nullopt, false}));
  library.apply(started_at, this_device, make_event<EventKind::RatingUpdated>(format::RatingUpdated{3}));
  library.apply(started_at, this_device, make_event<EventKind::CollectionAdded>(format::CollectionNamed{"Favourites"}));
}

constexpr std::string_view written_text =
    "---\nstatus: reading\nrating: 3\ncollections: [Favourites]\nreadthroughs:\n"
    "  - started: 2023-01\n    finished: 2023-03\n  - started: 2024-01-02 00:00\n---\n";

std::string edited(std::string_view from, std::string_view to, std::string text = std::string(written_text)) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(BookFileSync, HandEditsBecomeTheEventsOfCommands) {
  struct Case {
    std::string name;
    std::function<void(Library &)> library_changes;  // made before the edit is read
    std::string file;
    std::vector<std::string> events;
    std::vector<std::string> problems = {};
    std::function<void(Library &)> before_write = {};  // the book as it was written otherwise
  };
  const auto late = [](format::Event event) {
    return [event](Library &l) { l.apply(later, "other-device", event); };
  };
  const std::string open_r1 = "  - started: 2024-01-02 00:00\n";
  // r1 finished a minute after it started, and what Book.md then shows up to
  // the end of its read-throughs.
  const auto finish_r1 = [](Library &l) {
    l.apply(started_at + 60000, this_device,
            make_event<EventKind::StatusUpdated>(format::StatusUpdated{format::ReadingStatus::Read}));
    l.apply(started_at + 60000, this_device,
            make_event<EventKind::ReadthroughFinished>(format::ReadthroughMarked{r1, std::nullopt}));
  };
  const std::string finished_r1 =
      "---\nstatus: read\nrating: 3\ncollections: [Favourites]\nreadthroughs:\n"
      "  - started: 2023-01\n    finished: 2023-03\n  - started: 2024-01-02 00:00\n    finished: 2024-01-02 00:01\n";
  const Case cases[] = {
      {"status reading to read leaves the open read to the status change", {},
       edited("status: reading", "status: read"),
       {R"(status.updated {"status":"read"})", "readthrough.finished {}"}},
      {"a finished date ends the read and sets the status", {},
       edited(open_r1, open_r1 + "    finished: 2024-02-03\n"),
       {R"(status.updated {"status":"read"})", "readthrough.finished {}",
        R"(readthrough.updated {"finished":"2024-02-03","started":"2024-01-02T00:00"})"}},
      {"a finished date against a status set by hand", {},
       edited(open_r1, open_r1 + "    finished: 2024-02-03\n", edited("status: reading", "status: paused")),
       {},
       {"status: the readthroughs say read, so the status is that too."}},
      {"finished becomes stopped", {},
       edited("    finished: 2023-03", "    stopped: 2023-03"),
       {R"(readthrough.reclassified {"as":"stopped"})"}},
      {"a read deleted by hand", {},
       edited("  - started: 2023-01\n    finished: 2023-03\n", ""),
       {"readthrough.deleted {}"}},
      {"a read deleted by hand that the library changed after the edit",
       late(make_event<EventKind::ReadthroughUpdated>(
           format::ReadthroughUpdated{r0, format::PartialDate{2023, 2}, std::nullopt, std::nullopt})),
       edited("  - started: 2023-01\n    finished: 2023-03\n", ""),
       {}},
      {"a read added with its end", {},
       edited(open_r1, "  - started: unknown\n    stopped: 2022\n" + open_r1),
       {R"(readthrough.created {"stopped":"2022"})"}},
      {"a new open read above another", {},
       edited("readthroughs:\n", "readthroughs:\n  - started: 2024-05\n", finished_r1 + "---\n"),
       {},
       {"readthroughs: a new open read goes after every other."},
       finish_r1},
      {"a read added with its end and the status it ends with", {},
       "---\nstatus: stopped\nrating: 3\ncollections: [Favourites]\nreadthroughs:\n  - started: 2023-01\n"
       "    finished: 2023-03\n  - started: 2024-05\n    stopped: 2024-06\n---\n",
       {R"(readthrough.created {"started":"2024-05","stopped":"2024-06"})", R"(status.updated {"status":"stopped"})"},
       {},
       [](Library &l) {
         l.apply(started_at, this_device, make_event<EventKind::ReadthroughDeleted>(format::ReadthroughDeleted{r1}));
         l.apply(started_at, this_device,
                 make_event<EventKind::StatusUpdated>(format::StatusUpdated{format::ReadingStatus::Unread}));
       }},
      {"a new open read", {}, finished_r1 + "  - started: 2024-05\n---\n",
       {R"(status.updated {"status":"reading"})", "readthrough.started {}",
        R"(readthrough.updated {"started":"2024-05"})"},
       {},
       finish_r1},
      {"a new open read after the library changed the status",
       late(make_event<EventKind::StatusUpdated>(format::StatusUpdated{format::ReadingStatus::Paused})),
       finished_r1 + "  - started: 2024-05\n---\n", {}, {}, finish_r1},
      {"a rating the library changed before the edit", {}, edited("rating: 3", "rating: 5"),
       {R"(rating.updated {"rating":5})"}},
      {"a rating the library changed after the edit",
       late(make_event<EventKind::RatingUpdated>(format::RatingUpdated{4})), edited("rating: 3", "rating: 5"), {}},
      {"a rating taken away", {}, edited("rating: 3\n", ""), {R"(rating.updated {"rating":null})"}},
      {"a collection of another letter case is a collection of its own", {},
       edited("[Favourites]", "[Favourites, favourites]"), {R"(collection.added {"name":"favourites"})"}},
      {"a collection left", {}, edited("collections: [Favourites]\n", ""),
       {R"(collection.removed {"name":"Favourites"})"}},
      {"a review written", {}, std::string(written_text) + "\n## Review\n\nGreat.\n",
       {R"(review.updated {"text":"Great."})"}},
      {"a problem holds the whole file back", {}, edited("rating: 3", "rating: 4.5"), {},
       {"rating: 4.5 isn't a whole number of stars from 1 to 5."}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Library library;
    reading_book(library);
    if (c.before_write)
      c.before_write(library);
    const std::string written = library.write_from_state();
    if (!c.before_write) {
      ASSERT_EQ(written, written_text);
    }
    if (c.library_changes) c.library_changes(library);
    library.edit(c.file);
    std::vector<LibraryIssue> issues = library.sync();
    EXPECT_EQ(library.recorded, c.events);
    if (c.problems.empty()) {
      EXPECT_TRUE(issues.empty()) << issues.front().details.front();
      EXPECT_EQ(library.model.book_files_seen[book_1], sha256_hex(c.file));
      EXPECT_FALSE(library.model.held_back_book_files.contains(book_1));
    } else {
      ASSERT_EQ(issues.size(), 1u);
      EXPECT_EQ(issues[0].kind, LibraryIssueKind::InvalidBookFile);
      EXPECT_EQ(issues[0].path, "Author/Title/Book.md");
      EXPECT_EQ(issues[0].details, c.problems);
      EXPECT_TRUE(library.model.held_back_book_files.contains(book_1));
    }
  }
}

TEST(BookFileSync, HandEditsAreAppendedToThisDevicesLog) {
  Library library;
  const char *state = std::getenv("XDG_STATE_HOME");
  const std::optional<std::string> old_state = state ? std::optional<std::string>(state) : std::nullopt;
  ::setenv("XDG_STATE_HOME", (library.dir / "state").c_str(), 1);
  write_file(library.dir / ".quelp/quelp.json", "{\"version\": 1}\n");
  reading_book(library);
  library.write_from_state();
  library.edit(edited("status: reading", "status: read"));

  sync_book_file(library.model, book_1);
  EXPECT_TRUE(library.model.issues.empty());
  auto log = format::read_event_log_file(library.folder() + "/.quelp/cli-abc.jsonl");
  ASSERT_TRUE(log);
  std::vector<std::string> types;
  for (const EventLine &event : log->events) types.emplace_back(format::event_type_name(format::event_kind(event.event)));
  EXPECT_EQ(types, (std::vector<std::string>{"log.started", "status.updated", "readthrough.finished"}));
  EXPECT_EQ(library.book().status, format::ReadingStatus::Read);
  EXPECT_FALSE(is_open(library.book().readthroughs.at(r1)));

  if (old_state)
    ::setenv("XDG_STATE_HOME", old_state->c_str(), 1);
  else
    ::unsetenv("XDG_STATE_HOME");
}

TEST(BookFileSync, UnchangedDamagedAndUnreadableFiles) {
  struct Case {
    std::string name;
    std::string file;
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"what was written", std::string(written_text), {}},
      {"cut off", std::string(written_text.substr(0, 18)),
       {"The file is the start of the one last written, cut off part way, as a sync or a save cut short can leave it."}},
      {"emptied", "", {"The file is the start of the one last written, cut off part way, as a sync or a save cut short can leave it."}},
      {"a zero byte", std::string("---\nstatus: read\0\n---\n", 22),
       {"The file has bytes no text has, as a sync or a save cut short can leave."}},
      {"not UTF-8", "---\nstatus: read\n---\n\xFF\n", {"The file isn't UTF-8 text."}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Library library;
    reading_book(library);
    library.write_from_state();
    library.edit(c.file);
    std::vector<LibraryIssue> issues = library.sync();
    EXPECT_TRUE(library.recorded.empty());
    if (c.problems.empty()) {
      EXPECT_TRUE(issues.empty());
      EXPECT_EQ(library.model.book_files_seen[book_1], sha256_hex(c.file));
    } else {
      ASSERT_EQ(issues.size(), 1u);
      EXPECT_EQ(issues[0].details, c.problems);
      EXPECT_FALSE(library.model.book_files_seen.contains(book_1));
    }
  }

  // With no write on record, an empty file is simply empty.
  Library fresh;
  fresh.edit("");
  ASSERT_EQ(fresh.sync().size(), 1u);
  EXPECT_EQ(fresh.model.issues[0].details,
            std::vector<std::string>{"The file is empty, as a sync or a save cut short can leave it."});
}

TEST(BookFileSync, AHashTakenAheadHoldsOnlyForTheFileHashed) {
  const std::vector<std::string> rated = {R"(rating.updated {"rating":5})"};
  struct Case {
    std::string name;
    bool write_first;                                   // Book.md written before the hash ahead
    std::function<void(Library &, BookFileHashedAhead &)> after;  // after the hash ahead
    bool edit_taken_in;
  };
  const Case cases[] = {
      {"the file edited after it was hashed", true,
       [](Library &l, BookFileHashedAhead &) { l.edit(edited("rating: 3", "rating: 5")); }, true},
      {"the file replaced by another after it was hashed", true,
       [](Library &l, BookFileHashedAhead &) {
         write_file(l.folder() + "/new.md", edited("rating: 3", "rating: 5"));
         ::rename((l.folder() + "/new.md").c_str(), l.path().c_str());
       },
       true},
      {"the file written only after the hash ahead", false,
       [](Library &l, BookFileHashedAhead &) { l.edit(edited("rating: 3", "rating: 5")); }, true},
      {"an edited file hashed ahead", true,
       [](Library &l, BookFileHashedAhead &ahead) {
         l.edit(edited("rating: 3", "rating: 5"));
         ahead = hash_book_file_ahead(l.folder());
       },
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Library library;
    reading_book(library);
    if (c.write_first) {
      library.write_from_state();
    } else {
      // The write on record, the file itself not there yet.
      library.write_from_state();
      std::filesystem::remove(library.path());
    }
    BookFileHashedAhead ahead = hash_book_file_ahead(library.folder());
    EXPECT_EQ(ahead.identity.has_value(), c.write_first);
    c.after(library, ahead);
    EXPECT_TRUE(library.sync(ahead).empty());
    EXPECT_EQ(library.recorded, c.edit_taken_in ? rated : std::vector<std::string>{});
    EXPECT_EQ(library.model.book_files_seen[book_1], sha256_hex(read_file(library.path())));
  }

  // While the file is the one hashed, the hash taken ahead is the one used.
  Library library;
  reading_book(library);
  library.write_from_state();
  BookFileHashedAhead ahead = hash_book_file_ahead(library.folder());
  ASSERT_TRUE(ahead.identity && ahead.hash);
  EXPECT_EQ(*ahead.hash, sha256_hex(read_file(library.path())));
  ahead.hash = std::string(64, 'a');
  EXPECT_TRUE(library.sync(ahead).empty());
  EXPECT_TRUE(library.recorded.empty());
  EXPECT_EQ(library.model.book_files_seen[book_1], std::string(64, 'a'));
}

TEST(BookFileSync, ConflictCopies) {
  Library library;
  reading_book(library);
  const std::string written = library.write_from_state();
  write_file(library.folder() + "/Book (1).md", written);
  write_file(library.folder() + "/Book.sync-conflict-20250102-101010-ABCD123.md", "---\nstatus: read\n---\n");
  write_file(library.folder() + "/Notes (1).md", "mine");
  std::vector<LibraryIssue> issues = library.sync();
  EXPECT_FALSE(exists(library.folder() + "/Book (1).md"));
  EXPECT_TRUE(exists(library.folder() + "/Book.sync-conflict-20250102-101010-ABCD123.md"));
  EXPECT_TRUE(exists(library.folder() + "/Notes (1).md"));
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].kind, LibraryIssueKind::UnresolvedConflict);
  EXPECT_EQ(issues[0].path, "Author/Title/Book.sync-conflict-20250102-101010-ABCD123.md");
  EXPECT_TRUE(library.model.held_back_book_files.contains(book_1));
  EXPECT_TRUE(library.recorded.empty());
}

TEST(BookFileSync, DeletedAndRestored) {
  Library library;
  reading_book(library);
  const std::string written = library.write_from_state();
  // The library changed the rating after the write: that change stays.
  library.apply(later, "other-device", make_event<EventKind::RatingUpdated>(format::RatingUpdated{4}));
  std::filesystem::remove(library.path());
  EXPECT_TRUE(library.sync().empty());
  EXPECT_EQ(library.recorded, (std::vector<std::string>{
                                  R"(collection.removed {"name":"Favourites"})",
                                  R"(status.updated {"status":"unread"})",
                                  R"(file.deleted {"file":"Book.md","hash":")" + sha256_hex(written) + R"("})",
                              }));
  EXPECT_FALSE(library.model.book_files_seen.contains(book_1));
  EXPECT_EQ(library.book().rating, 4);

  // Bringing the same file back applies its values again; the status is
  // set alone, without read-through events.
  write_file(library.path(), written);
  EXPECT_TRUE(library.sync().empty());
  // The rating changed before the deletion was taken in, so the restored
  // file's rating counts as well.
  EXPECT_EQ(library.recorded, (std::vector<std::string>{
                                  R"(collection.added {"name":"Favourites"})",
                                  R"(rating.updated {"rating":3})",
                                  R"(status.updated {"status":"reading"})",
                              }));
  EXPECT_EQ(library.model.book_files_seen[book_1], sha256_hex(written));
  EXPECT_FALSE(library.model.restoring);

  // Gone again, but the book has further folders: no deletion.
  Library elsewhere;
  reading_book(elsewhere);
  elsewhere.write_from_state();
  elsewhere.book().other_folders.push_back("Other/Title");
  std::filesystem::remove(elsewhere.path());
  EXPECT_TRUE(elsewhere.sync().empty());
  EXPECT_TRUE(elsewhere.recorded.empty());
}

TEST(BookFileSync, AFileOfAnotherDeviceThatThisOneNeverSaw) {
  Library library;
  reading_book(library);
  library.write_from_state("other-device");
  library.model.book_files_seen[book_1] = std::string(64, 'f');
  std::filesystem::remove(library.path());
  EXPECT_TRUE(library.sync().empty());
  EXPECT_TRUE(library.recorded.empty());
  EXPECT_FALSE(library.model.book_files_seen.contains(book_1));
}

TEST(BookFileEdits, ChangeTimesAndSingleChanges) {
  Library library;
  reading_book(library);
  library.model.wall_times[started_at] = 1000;
  FileEditContext context = file_edit_context(library.model, -1);
  EXPECT_EQ(context.modified, std::numeric_limits<TimeMs>::max());
  EXPECT_EQ(change_time(context, EventStamp{device(this_device), started_at, 1}), 1000u);
  EXPECT_EQ(change_time(context, EventStamp{device("other-device"), started_at, 1}), started_at);

  // Ratings that are no whole number of stars take the rating away.
  for (const format::JsonValue &value : {format::JsonValue(4.5), format::JsonValue(0), format::JsonValue()}) {
    library.recorded.clear();
    ASSERT_TRUE(apply_front_matter_change(library.model, book_1, "rating", value, {}, library.writer()));
    EXPECT_EQ(library.recorded, std::vector<std::string>{R"(rating.updated {"rating":null})"});
  }
  library.recorded.clear();
  ASSERT_TRUE(apply_front_matter_change(library.model, book_1, "rating", format::JsonValue(4.0), {}, library.writer()));
  EXPECT_EQ(library.recorded, std::vector<std::string>{R"(rating.updated {"rating":4})"});
}

TEST(BookFileState, DatesShownAtTheRecordingDevicesOffset) {
  Library library;
  // A Kobo's times are shown at the offset of the iOS device it syncs with.
  library.model.state.reader_devices.insert(device("kobo"));
  library.model.state.ios_devices.insert(device("phone"));
  library.model.state.offset_spans[device("phone")] = {OffsetSpan{0, started_at, 120}};
  library.apply(started_at, "kobo", make_event<EventKind::ReadthroughStarted>(
                                        format::ReadthroughStarted{r0, std::nullopt, std::nullopt, false}));
  library.apply(started_at + 3600000, "cli-abc", make_event<EventKind::ReadthroughFinished>(format::ReadthroughMarked{r0, std::nullopt}));
  library.book().offset_spans[device("cli-abc")] = {OffsetSpan{0, later, -300}};
  auto values = book_file_state(library.model, book_1, collect_offset_record(library.model));
  ASSERT_TRUE(values);
  ASSERT_EQ(values->readthroughs.size(), 1u);
  EXPECT_EQ(format::display_partial_date(*values->readthroughs[0].started), "2024-01-02T02:00");
  EXPECT_EQ(format::display_partial_date(values->readthroughs[0].end->date), "2024-01-01T20:00");

  // Without a recording device, or a device without spans, UTC.
  EXPECT_EQ(readthrough_time_for_book_file(ReadthroughDate{started_at}, {}, {}), (format::PartialDate{2024, 1, 2, format::TimeOfDay{0, 0}}));
  EXPECT_EQ(readthrough_time_for_book_file(ReadthroughDate{}, {}, {}), std::nullopt);
}

}  // namespace
}  // namespace quelp::core
