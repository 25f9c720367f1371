// Reading the event logs of one folder (a book folder or the library's
// root): its `.quelp/*.jsonl` files, sync-conflict copies included, read
// into one run of events in an order every device computes alike, each
// (device, sequence) once, and folded into the folder's state.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format/event_line.h"
#include "format/format_error.h"
#include "format/id.h"

struct stat;

namespace quelp::format {

// Logs and their copies are read only up to this size.
inline constexpr std::uint64_t max_event_log_bytes = 256ull << 20;

// One line of a log that could not be read.
struct LogIssue {
  std::optional<std::filesystem::path> file;  // set when read with a folder
  std::string message;
  std::uint64_t line = 0;  // counting from 1
  friend bool operator==(const LogIssue&, const LogIssue&) = default;
};

// A log file that exists but could not be read.
struct UnreadableLog {
  std::filesystem::path file;
  FormatError error;
  friend bool operator==(const UnreadableLog&, const UnreadableLog&) = default;
};

struct EventLogContents {
  std::vector<EventLine> events;  // in line order
  std::vector<LogIssue> issues;   // in line order, without file
};

// The files of `{folder}/.quelp` whose names end in ".jsonl" (and are more
// than that) and do not begin with "._", in byte order of their names. A
// `.quelp` that cannot be opened has no logs; an entry that cannot be read
// is an I/O error at the `.quelp` path.
std::expected<std::vector<std::filesystem::path>, FormatError> list_event_log_files(
    const std::filesystem::path& folder);

// Whether an entry of a `.quelp` folder, by its stored name, is a log that
// list_event_log_files gives.
bool is_event_log_file_name(std::string_view name);

// The events and line issues of one log. A missing file has neither. The
// file is opened without following a symbolic link and must be a regular
// file of at most max_event_log_bytes; anything else is an I/O error naming
// the file.
std::expected<EventLogContents, FormatError> read_event_log_file(
    const std::filesystem::path& file);

// The same, appended to `events` and `issues`; on an error nothing is
// appended.
std::expected<void, FormatError> append_event_log_file(const std::filesystem::path& file,
                                                       std::vector<EventLine>& events,
                                                       std::vector<LogIssue>& issues);

// Opens the log `name` relative to the open folder `folder` (or AT_FDCWD)
// as every reading of a log opens it: for reading, not through a symbolic
// link, without waiting on anything that is not a file. A descriptor, or -1
// with errno set.
int open_event_log_at(int folder, const char* name);

// The bytes of a log so opened into `bytes`, with its status (as fstat gives
// it) in `status`: the same checks and errors as append_event_log_file, with
// `path` naming the file.
std::expected<void, FormatError> read_open_event_log(int fd, const std::string& path, struct stat& status,
                                                    std::string& bytes);

// The events and line issues of a log's whole text, appended as
// append_event_log_file appends those of a file holding it.
void append_event_log_text(std::shared_ptr<const std::string> text, std::vector<EventLine>& events,
                           std::vector<LogIssue>& issues);

// Whether `a` comes before `b`: by timestamp, device bytes, sequence, then
// line text (an event made in memory compares by the line it would be
// written as; one that cannot be written comes first).
bool event_order(const EventLine& a, const EventLine& b);

// Sorts stably by event_order, then keeps of every (device, sequence) only
// the first.
void order_and_remove_repeats(std::vector<EventLine>& events);

// A folder's events, ready to be folded, with what a device needs to append
// further events there.
struct FolderEvents {
  std::vector<EventLine> events;  // event order, repeats removed
  std::vector<LogIssue> issues;   // file by file in listing order
  std::vector<UnreadableLog> unreadable;
  // Over every event read, repeats included, for the given device (own) and
  // every other device: the latest timestamp not more than a day ahead of the
  // clock, and the highest sequence below 2^53 (starting at the floor).
  TimeMs latest_own_time = 0;
  TimeMs latest_other_time = 0;
  std::uint64_t highest_own_sequence = 0;
};

// Lists and reads a folder's logs; fails only when the listing fails. A log
// that cannot be read is left out of the events and named in `unreadable`.
std::expected<FolderEvents, FormatError> read_folder_events(const std::filesystem::path& folder,
                                                            const DeviceId& device,
                                                            std::uint64_t sequence_floor);

// What read_and_replay_event_logs gives for a folder: the state folded from
// its events, and the counters that number this device's next event there.
template <class State>
struct FolderJournal {
  State state;
  std::filesystem::path folder;
  DeviceId device;
  std::vector<LogIssue> issues;
  std::vector<UnreadableLog> unreadable;
  TimeMs latest_own_time = 0;
  TimeMs latest_other_time = 0;
  std::uint64_t highest_own_sequence = 0;
  std::int16_t offset = 0;   // for new events; set by the caller
  bool floor_given = false;  // whether the sequence floor is settled
};

// Reads a folder's logs and folds every event, in event order and without
// repeats, into an empty State with fold(State&, const EventLine&).
template <class State, class Fold>
  requires std::invocable<Fold&, State&, const EventLine&>
std::expected<FolderJournal<State>, FormatError> read_and_replay_event_logs(
    const std::filesystem::path& folder, DeviceId device, std::uint64_t sequence_floor,
    Fold&& fold) {
  auto read = read_folder_events(folder, device, sequence_floor);
  if (!read) return std::unexpected(std::move(read).error());
  FolderJournal<State> journal{};
  for (const EventLine& line : read->events) fold(journal.state, line);
  journal.folder = folder;
  journal.device = std::move(device);
  journal.issues = std::move(read->issues);
  journal.unreadable = std::move(read->unreadable);
  journal.latest_own_time = read->latest_own_time;
  journal.latest_other_time = read->latest_other_time;
  journal.highest_own_sequence = read->highest_own_sequence;
  journal.floor_given = sequence_floor != 0;
  return journal;
}

}  // namespace quelp::format
