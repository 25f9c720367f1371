// Folding events into a book, one at a time, in log order.
//
// Logs arrive from several devices through a file-syncing service, so an
// event may come before the event that made the record it refers to (an
// annotation.updated whose annotation.created came from a device whose clock
// was behind). Such an event is held back on the book and applied right
// after the record is made, in log order. Applying never fails and reports
// nothing: an event that does not fit the book is without effect.
#pragma once

#include <optional>
#include <vector>

#include "core/library/model/model.h"

namespace quelp::core {

// Folds one event (with its envelope) into the book. The caller hands each
// (device, sequence) pair once.
void apply_book_event(Book &book, const EventLine &event);

// Folds the events, in the order given, into the book, which is then kept
// as it is: its lists hold no room beyond their length (a library of many
// books holds every one of them at once). The book is equal to the one
// apply_book_event gives for each event in turn. The events are used up:
// what the book keeps of them is moved out of them, so that only their
// places in the list are left to clear.
void fold_book_events(Book &book, std::vector<EventLine> &events);

// The effect of one event that is known not to wait.
void apply_event_effect(Book &book, const EventLine &event);

// Removes and returns the events kept under (kind, identifier).
std::optional<std::vector<EventLine>> take_deferred_events(
    std::map<DeferralKey, std::vector<EventLine>> &deferred, DeferralKind kind, format::Id128 id);

// Stable sort by timestamp, then device bytewise, then sequence.
void sort_events_in_log_order(std::vector<EventLine> &events);

// ------------------------------------------------------------ read-throughs

// A time as it is; a partial date as the start of its minute in UTC (month
// and day 1 where it has none), never before 1970; none as 0.
TimeMs readthrough_instant(const ReadthroughDate &date);

// The open read-through whose start is the latest; the later identifier on
// equal starts.
std::optional<ReadthroughId> latest_open_readthrough(const Book &book);

// The read-through whose start is the latest, open or not; the later
// identifier on equal starts.
std::optional<ReadthroughId> latest_readthrough(const Book &book);

// Stores a started read-through under `id`. An open read-through under
// another identifier is absorbed into it: the earlier start wins (the older
// one's on equal starts), steps and pauses are united, and the absorbed
// identifier (and every identifier that led to it) now leads to `id`.
void start_readthrough(Book &book, ReadthroughId id, Readthrough started);

// The effect of readthrough.created: an ended read-through with partial dates.
void create_readthrough(Book &book, const EventLine &event);

// The identifier that holds the history of `id` after absorptions.
ReadthroughId readthrough_target(const Book &book, ReadthroughId id);

// ----------------------------------------------------------- status changes

// The events that setting the book's status means, in the order to append
// them: status.updated first, then the read-through event that the new
// status starts or ends (at most two more). Reads the book only.
std::vector<format::Event> status_change_events(const Book &book, format::ReadingStatus status);

}  // namespace quelp::core
