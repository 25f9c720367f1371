// Appending events to this device's logs.
//
// Every change to a book is an event before it is anything else: it is
// checked, stamped with this device's next sequence number and a timestamp
// later than every one it has written, appended as one line to
// `{book folder}/.quelp/{device}.jsonl`, and only then folded into the book.
// Before each append, sync-conflict copies of the log are folded back into
// it (conflict_fold.h).
//
// Two processes of this user may append to one library at once. Learning the
// last sequence, stamping and appending happen while this device's lock of
// the library is held (lock.h); under it the last sequence and timestamp are
// the greatest of what this process knows, what the log's end holds and the
// lock's counter, which is rewritten before each line is appended. So no two
// processes ever give out one (device, sequence) pair.
#pragma once

#include <cstdint>
#include <span>
#include <optional>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/library/disk/lock.h"
#include "core/library/model/model.h"
#include "format/event_log.h"

namespace quelp::core {

// The state with which a book's log is written without a library model (the
// Kobo sync): the book read from its folder with read_and_replay_event_logs,
// the folder's full path, the device it writes for, its counters and the UTC
// offset its lines carry.
using BookLogWriter = format::FolderJournal<Book>;

// `{folder}/.quelp/{model's device}.jsonl`.
std::string book_log_path(const LibraryModel &model, std::string_view folder);

// The model's library folder with this device's lock of it, which is opened
// at the first call and kept in the model.
std::expected<LibraryRoot, format::FormatError> model_library_root(LibraryModel &model);

// Whether the index or the launch cache may be written from the model now,
// and the hold of this device's lock to write them under. A model opened
// for a change holds the lock throughout; another may write them only when
// no other process holds the lock now and none has changed its counter
// since the open noted it, so that they never come from a model that lacks
// lines another process wrote meanwhile. A model without a lock writes them
// as it always could.
struct CacheWriteHold {
  bool allowed = false;
  std::optional<LibraryLock::Hold> hold;
};
CacheWriteHold hold_for_cache_write(LibraryModel &model);

// The greatest sequence of `device`'s events in the library's own log and in
// the log of every book folder; logs that are missing or cannot be read are
// passed over. 0 when there is none.
std::uint64_t find_last_sequence(std::string_view root, const format::DeviceId &device);

// Appends the event as one line: makes the log's folder when missing, and
// puts a "\n" first when the log ends inside a line.
std::expected<void, format::FormatError> write_log_line(const LibraryRoot &library, const std::string &log_path,
                                                        const EventLine &event);
// The same for several events, their lines appended in one write.
std::expected<void, format::FormatError> write_log_lines(const LibraryRoot &library, const std::string &log_path,
                                                         std::span<const EventLine> events);

// Checks, stamps and appends one event to a log of the model's library and
// returns it as written. Refuses a library of a newer format, and an event
// that fails its checks, before anything is read or written. A failed write
// still uses up its sequence number.
std::expected<EventLine, format::FormatError> append_log_event(LibraryModel &model, const std::string &log_path,
                                                               format::Event payload);
// The same for several events, stamped one after the other and appended in
// one write: a process cut short leaves all of them or none.
std::expected<std::vector<EventLine>, format::FormatError> append_log_events(LibraryModel &model,
                                                                             const std::string &log_path,
                                                                             std::vector<format::Event> payloads);

// Appends the event to the log of the book stored under `id` (an identifier
// as it stands after merges), starting a missing log with log.started, and
// applies what was written to the book, which then leaves `held_back`. A
// failure changes neither the book nor `held_back`.
std::expected<void, format::FormatError> record_book_event(LibraryModel &model, BookId id, format::Event payload);
// The same for several events of one book, appended in one write.
std::expected<void, format::FormatError> record_book_events(LibraryModel &model, BookId id,
                                                            std::vector<format::Event> payloads);

// Records the events a new reading status means, each for the book the
// identifier resolves to at that moment. Stops at the first failure.
std::expected<void, format::FormatError> record_status_change(LibraryModel &model, BookId id,
                                                              format::ReadingStatus status);

// The append path of a book held outside a library model. The library is
// the nearest folder at or above the writer's folder holding
// .quelp/quelp.json; its settings are read on every call and a newer format
// version is refused. Conflict copies are folded first; a log still missing
// afterwards is started with log.started naming the book's smallest own
// identifier; then the event is checked, stamped with `now`, the writer's
// counters and offset, appended and applied to the writer's book. Copies
// left in place because they hold other devices' lines are added to
// `issues` as unresolved conflicts, when given. The writer's device's lock
// of the library is opened and held for the call; a caller that holds that
// lock already (a Kobo sync holds the Kobo's throughout) passes it as
// `held`, whose hold then nests, since a second lock of the same file
// would wait for the first.
std::expected<EventLine, format::FormatError> append_event_to_library(BookLogWriter &writer, format::Event payload,
                                                                      TimeMs now,
                                                                      std::vector<LibraryIssue> *issues = nullptr,
                                                                      LibraryLock *held = nullptr);

}  // namespace quelp::core
