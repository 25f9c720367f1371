#include "core/library/model/journal.h"

#include <span>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>

#include "core/library/model/apply.h"
#include "core/library/disk/check_event.h"
#include "core/library/disk/conflict_fold.h"
#include "core/library/disk/lock.h"
#include "core/library/model/lookup.h"
#include "core/library/disk/settings.h"
#include "core/library/model/state.h"
#include "core/library/disk/walk.h"
#include "core/platform/clock.h"
#include "core/platform/file.h"
#include "core/platform/path.h"
#include "format/utf8.h"

namespace quelp::core {

using format::DeviceId;
using format::Event;
using format::FormatError;

namespace {

// Sequence numbers from this far up are taken as damage, never continued.
constexpr std::uint64_t sequence_limit = std::uint64_t{1} << 53;
constexpr TimeMs one_day = 86'400'000;
// How much of a log's end is read to learn what another process appended.
constexpr std::size_t log_end_bytes = 64 * 1024;

std::uint64_t add_one(std::uint64_t n) { return n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1; }

TimeMs one_day_ahead(TimeMs now) {
  return now > std::numeric_limits<TimeMs>::max() - one_day ? std::numeric_limits<TimeMs>::max() : now + one_day;
}

std::string log_path_in(std::string_view folder, const DeviceId &device) {
  return join_path(join_path(folder, ".quelp"), device.text() + ".jsonl");
}

bool path_exists(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The sequence and timestamp of the last whole line of `device` at the end
// of a log (only this device appends there, so it is the greatest). Nothing
// when there is none or the log cannot be read: the lock's counter still
// holds what this user's processes appended.
LibraryLock::Counter read_log_end(const std::string &path, const DeviceId &device, TimeMs now) {
  LibraryLock::Counter end;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return end;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return end;
  auto size = static_cast<std::size_t>(st.st_size);
  std::size_t start = size > log_end_bytes ? size - log_end_bytes : 0;
  std::string bytes(size - start, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + filled, bytes.size() - filled, static_cast<off_t>(start + filled));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  std::string_view text(bytes.data(), filled);
  if (start > 0) {  // the first piece is the rest of a line cut by the window
    std::size_t first_end = text.find('\n');
    text.remove_prefix(first_end == std::string_view::npos ? text.size() : first_end + 1);
  }
  std::vector<std::string_view> lines = split_log_lines(text);
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (!format::is_valid_utf8(*line)) continue;
    auto parsed = format::parse_event_line(*line);
    if (!parsed || !*parsed || (*parsed)->device != device) continue;
    if ((*parsed)->sequence < sequence_limit) end.sequence = (*parsed)->sequence;
    if ((*parsed)->timestamp <= one_day_ahead(now)) end.timestamp = (*parsed)->timestamp;
    break;
  }
  return end;
}

// Under the lock: raises the counters to what other processes appended, as
// the lock's counter and the log's end tell.
std::expected<void, FormatError> catch_up(const LibraryLock::Hold &hold, const std::string &log_path,
                                          const DeviceId &device, TimeMs now, std::uint64_t &last_sequence,
                                          TimeMs &last_timestamp) {
  auto counter = hold.read_counter();
  if (!counter) return std::unexpected(std::move(counter).error());
  TimeMs ahead = one_day_ahead(now);
  for (const LibraryLock::Counter &known : {*counter, read_log_end(log_path, device, now)}) {
    if (known.sequence < sequence_limit) last_sequence = std::max(last_sequence, known.sequence);
    if (known.timestamp <= ahead) last_timestamp = std::max(last_timestamp, known.timestamp);
  }
  return {};
}

// Takes the library-wide search for this device's last sequence into the
// counter, unless it found a number too large to continue.
void learn_last_sequence(std::string_view root, const DeviceId &device, std::uint64_t &last_sequence) {
  std::uint64_t found = find_last_sequence(root, device);
  if (found < sequence_limit) last_sequence = std::max(last_sequence, found);
}

struct Counters {
  TimeMs &last_timestamp;
  TimeMs others_timestamp;
  std::uint64_t &last_sequence;
};

// The next line of this device: later than every line it wrote and every
// line of others it read, and numbered one past the last.
EventLine stamp_event(Event payload, TimeMs now, Counters counters, std::int16_t offset, const DeviceId &device) {
  TimeMs timestamp = std::max({now, add_one(counters.last_timestamp), add_one(counters.others_timestamp)});
  counters.last_timestamp = timestamp;
  counters.last_sequence = add_one(counters.last_sequence);
  return EventLine{timestamp, offset, device, counters.last_sequence, std::move(payload), {}};
}

// Stores the counters for the other processes, then appends the lines in
// one write, so that a process cut short leaves all of them or none. The
// counter goes first, so a line on disk is always covered by it; a failed
// append leaves a gap in the numbers, never a repeat.
std::expected<void, FormatError> store_and_write(const LibraryLock::Hold &hold, const LibraryRoot &library,
                                                 const std::string &log_path, std::span<const EventLine> events,
                                                 TimeMs latest = 0) {
  if (events.empty()) return {};
  const TimeMs stored_time = std::max(latest, events.back().timestamp);
  if (auto stored = hold.write_counter({events.back().sequence, stored_time}); !stored) return stored;
  return write_log_lines(library, log_path, events);
}

std::expected<void, FormatError> store_and_write(const LibraryLock::Hold &hold, const LibraryRoot &library,
                                                 const std::string &log_path, const EventLine &event) {
  return store_and_write(hold, library, log_path, std::span<const EventLine>(&event, 1));
}

// Under the lock: folds the conflict copies of this device's log into it
// (fold_log_conflict_copies) and stores the counter with the numbers the
// folded lines took, whether or not lines follow them, and when the fold
// fails part-way too. Gives the copies kept.
std::expected<std::vector<std::string>, FormatError> fold_copies_counted(const LibraryLock::Hold &hold,
                                                                         const LibraryRoot &library,
                                                                         const std::string &log_path,
                                                                         const DeviceId &device,
                                                                         std::uint64_t &last_sequence,
                                                                         TimeMs last_timestamp) {
  const std::uint64_t before = last_sequence;
  auto kept = fold_log_conflict_copies(library, log_path, device, last_sequence);
  if (!kept) {
    (void)hold.write_counter({last_sequence, last_timestamp});
    return kept;
  }
  if (last_sequence != before)
    if (auto stored = hold.write_counter({last_sequence, last_timestamp}); !stored)
      return std::unexpected(std::move(stored).error());
  return kept;
}

std::string relative_to(std::string_view root, std::string_view path) {
  if (!path_at_or_below(path, root)) return std::string(path);
  auto root_parts = path_components(root);
  auto parts = path_components(path);
  std::string relative;
  for (std::size_t i = root_parts.size(); i < parts.size(); ++i) {
    if (!relative.empty()) relative.push_back('/');
    relative += parts[i];
  }
  return relative;
}

void note_unresolved_copies(std::vector<LibraryIssue> &issues, std::string_view root,
                            const std::vector<std::string> &copies) {
  for (const std::string &copy : copies) {
    LibraryIssue issue;
    issue.kind = LibraryIssueKind::UnresolvedConflict;
    issue.path = relative_to(root, copy);
    if (std::find(issues.begin(), issues.end(), issue) == issues.end()) issues.push_back(std::move(issue));
  }
}

// The nearest folder at or above `folder` holding .quelp/quelp.json as a
// regular file (a link to one counts).
std::optional<std::string> find_library_root(std::string_view folder) {
  std::optional<std::string> current = absolute_path(folder);
  while (current && !current->empty()) {
    struct stat st;
    if (::stat(library_settings_path(*current).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return current;
    std::optional<std::string> parent = path_parent(*current);
    if (!parent || *parent == *current) break;
    current = std::move(parent);
  }
  return std::nullopt;
}

}  // namespace

std::string book_log_path(const LibraryModel &model, std::string_view folder) {
  return log_path_in(folder, model.device);
}

std::expected<LibraryRoot, FormatError> model_library_root(LibraryModel &model) {
  if (!model.lock) {
    auto lock = LibraryLock::open_for_user(model.root, model.device.view());
    if (!lock) return std::unexpected(std::move(lock).error());
    model.lock = std::make_shared<LibraryLock>(std::move(*lock));
  }
  return LibraryRoot{model.root, model.lock.get()};
}

CacheWriteHold hold_for_cache_write(LibraryModel &model) {
  if (!model.lock || model.change_hold) return {true, std::nullopt};
  auto held = model.lock->try_hold();
  if (!held || !*held || !model.lock->counter_as_noted()) return {false, std::nullopt};
  return {true, std::move(*held)};
}

std::uint64_t find_last_sequence(std::string_view root, const DeviceId &device) {
  std::vector<std::string> logs{log_path_in(root, device)};
  for (const std::string &folder : walk_library_tree(root).book_folders) logs.push_back(log_path_in(folder, device));
  std::uint64_t last = 0;
  for (const std::string &log : logs) {
    auto contents = format::read_event_log_file(log);
    if (!contents) continue;
    for (const EventLine &event : contents->events)
      if (event.device == device) last = std::max(last, event.sequence);
  }
  return last;
}

std::expected<void, FormatError> write_log_line(const LibraryRoot &library, const std::string &log_path,
                                                const EventLine &event) {
  return write_log_lines(library, log_path, std::span<const EventLine>(&event, 1));
}

std::expected<void, FormatError> write_log_lines(const LibraryRoot &library, const std::string &log_path,
                                                 std::span<const EventLine> events) {
  // Made before the folder, so an event that cannot be written leaves no
  // empty .quelp behind (which would make a book folder of its own).
  std::string bytes;
  for (const EventLine &event : events) {
    auto text = format::write_event_line(event);
    if (!text) return std::unexpected(std::move(text).error());
    bytes += *text;
    bytes.push_back('\n');
  }
  if (std::optional<std::string> folder = path_parent(log_path); folder && !folder->empty()) {
    if (auto made = create_library_dir(library, *folder); !made) return made;
  }
  auto newline = ends_with_newline(log_path);
  if (!newline) return std::unexpected(std::move(newline).error());
  if (!*newline) bytes.insert(bytes.begin(), '\n');
  return append_library_file(library, log_path, bytes);
}

std::expected<EventLine, FormatError> append_log_event(LibraryModel &model, const std::string &log_path,
                                                       Event payload) {
  std::vector<Event> one;
  one.push_back(std::move(payload));
  auto written = append_log_events(model, log_path, std::move(one));
  if (!written) return std::unexpected(std::move(written).error());
  return std::move(written->front());
}

std::expected<std::vector<EventLine>, FormatError> append_log_events(LibraryModel &model, const std::string &log_path,
                                                                     std::vector<Event> payloads) {
  if (!model.writable)
    return std::unexpected(
        FormatError::invalid("change to a library from a newer version", std::to_string(model.settings.version)));
  for (const Event &payload : payloads)
    if (auto valid = validate_event(payload); !valid) return std::unexpected(std::move(valid).error());
  auto library = model_library_root(model);
  if (!library) return std::unexpected(std::move(library).error());
  auto hold = library->lock->hold();
  if (!hold) return std::unexpected(std::move(hold).error());

  TimeMs now = model.clock ? model.clock() : now_epoch_millis();
  if (!model.sequence_known) {
    learn_last_sequence(model.root, model.device, model.last_sequence);
    model.sequence_known = true;
  }
  if (auto caught = catch_up(*hold, log_path, model.device, now, model.last_sequence, model.last_timestamp); !caught)
    return std::unexpected(std::move(caught).error());

  auto kept = fold_copies_counted(*hold, *library, log_path, model.device, model.last_sequence, model.last_timestamp);
  if (!kept) return std::unexpected(std::move(kept).error());
  note_unresolved_copies(model.issues, model.root, *kept);

  // A change taken from a file was made when the file was written, never
  // later than now.
  const TimeMs made = model.changes_made_at ? std::min(now, *model.changes_made_at) : now;
  // Such a change comes neither after every line of others read since the
  // file was written nor after this device's own later lines: what it
  // changes was weighed against those lines' changes of the same values
  // before it was taken (it is taken only where they are older than the
  // file), and a line of another book meanwhile has no bearing on it. So
  // its lines keep the file's time, each after the one before, for every
  // device that folds them, and a change recorded anywhere after the file
  // was written wins over it; the counters still hold the latest time this
  // device wrote.
  const TimeMs others_floor = model.changes_made_at ? 0 : model.others_timestamp;
  TimeMs take_in_time = 0;
  TimeMs &own_floor = model.changes_made_at ? take_in_time : model.last_timestamp;
  std::vector<EventLine> events;
  events.reserve(payloads.size());
  for (Event &payload : payloads) {
    EventLine event = stamp_event(std::move(payload), made, {own_floor, others_floor, model.last_sequence},
                                  model.utc_offset_source(made), model.device);
    model.last_timestamp = std::max(model.last_timestamp, event.timestamp);
    if (event.timestamp > made) model.wall_times.insert_or_assign(event.timestamp, made);
    events.push_back(std::move(event));
  }
  TimeMs cutoff = now > one_day ? now - one_day : 0;
  std::erase_if(model.wall_times, [cutoff](const auto &entry) { return entry.second < cutoff; });

  if (auto written = store_and_write(*hold, *library, log_path, events, model.last_timestamp); !written)
    return std::unexpected(std::move(written).error());
  return events;
}

std::expected<void, FormatError> record_book_event(LibraryModel &model, BookId id, Event payload) {
  std::vector<Event> one;
  one.push_back(std::move(payload));
  return record_book_events(model, id, std::move(one));
}

std::expected<void, FormatError> record_book_events(LibraryModel &model, BookId id, std::vector<Event> payloads) {
  auto found = book_by_id(model, id);
  if (!found) return std::unexpected(std::move(found).error());
  auto stored = model.books.find(id);
  Book &book = stored != model.books.end() ? stored->second : **found;
  std::string log_path = book_log_path(model, join_path(model.root, book.folder));

  // Held across both appends, so that of two processes starting the same
  // log only one writes its log.started.
  std::optional<LibraryLock::Hold> hold;
  if (model.writable) {
    auto library = model_library_root(model);
    if (!library) return std::unexpected(std::move(library).error());
    auto held = library->lock->hold();
    if (!held) return std::unexpected(std::move(held).error());
    hold.emplace(std::move(*held));
  }

  if (!path_exists(log_path)) {
    auto started =
        append_log_event(model, log_path, format::make_event<format::EventKind::LogStarted>(format::LogStarted{id}));
    if (!started) return std::unexpected(std::move(started).error());
    model.held_back.erase(id);
    apply_book_event(book, *started);
  }
  auto written = append_log_events(model, log_path, std::move(payloads));
  if (!written) return std::unexpected(std::move(written).error());
  model.held_back.erase(id);
  for (const EventLine &event : *written) apply_book_event(book, event);
  return {};
}

std::expected<void, FormatError> record_status_change(LibraryModel &model, BookId id, format::ReadingStatus status) {
  auto book = book_by_id(model, id);
  if (!book) return std::unexpected(std::move(book).error());
  for (Event &event : status_change_events(**book, status)) {
    if (auto recorded = record_book_event(model, resolve_book_id(model.state, id), std::move(event)); !recorded)
      return recorded;
  }
  return {};
}

std::expected<EventLine, FormatError> append_event_to_library(BookLogWriter &writer, Event payload, TimeMs now,
                                                              std::vector<LibraryIssue> *issues, LibraryLock *held) {
  std::string folder = writer.folder.string();
  std::optional<std::string> root = find_library_root(folder);
  if (root) {
    if (auto bytes = read_regular_file(library_settings_path(*root), small_file_cap)) {
      LibrarySettings settings = read_library_settings(*bytes);
      if (settings.version > library_format_version) return std::unexpected(FormatError::newer_format(settings.version));
    }
  }
  // Without a library around it, the book folder stands for one.
  std::string library_folder = root.value_or(folder);
  std::optional<LibraryLock> opened;
  if (held == nullptr) {
    auto lock = LibraryLock::open_for_user(library_folder, writer.device.view());
    if (!lock) return std::unexpected(std::move(lock).error());
    opened.emplace(std::move(*lock));
    held = &*opened;
  }
  auto hold = held->hold();
  if (!hold) return std::unexpected(std::move(hold).error());
  LibraryRoot library{library_folder, held};

  if (!writer.floor_given) {
    if (root) learn_last_sequence(*root, writer.device, writer.highest_own_sequence);
    writer.floor_given = true;
  }
  std::string log_path = log_path_in(folder, writer.device);
  if (auto caught =
          catch_up(*hold, log_path, writer.device, now, writer.highest_own_sequence, writer.latest_own_time);
      !caught)
    return std::unexpected(std::move(caught).error());

  auto kept = fold_copies_counted(*hold, library, log_path, writer.device, writer.highest_own_sequence,
                                  writer.latest_own_time);
  if (!kept) return std::unexpected(std::move(kept).error());
  if (issues != nullptr) note_unresolved_copies(*issues, library_folder, *kept);

  auto append = [&](Event event) -> std::expected<EventLine, FormatError> {
    if (auto valid = validate_event(event); !valid) return std::unexpected(std::move(valid).error());
    EventLine line = stamp_event(std::move(event), now,
                                 {writer.latest_own_time, writer.latest_other_time, writer.highest_own_sequence},
                                 writer.offset, writer.device);
    if (auto written = store_and_write(*hold, library, log_path, line); !written)
      return std::unexpected(std::move(written).error());
    apply_book_event(writer.state, line);
    return line;
  };
  // Tested after the folding: a log that folded lines have just made needs
  // no start.
  if (!path_exists(log_path)) {
    format::LogStarted started;
    if (!writer.state.own_ids.empty()) started.book = *writer.state.own_ids.begin();
    if (auto written = append(format::make_event<format::EventKind::LogStarted>(started)); !written)
      return std::unexpected(std::move(written).error());
  }
  return append(std::move(payload));
}

}  // namespace quelp::core
