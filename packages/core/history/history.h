// A book's reading history: the editions added, its reading and listening
// sessions (recorded ones, and ones made from runs of progress updates that
// no recorded session covers), and the starts, finishes, stops and pauses of
// its read-throughs, in the order they happened. Each session counts the
// highlights and notes made during it, and an audiobook session that
// overlaps an ebook session of the same device is folded into it as reading
// along. Times are Unix milliseconds in UTC; each dated entry carries the
// UTC offset the recording device used then, for callers that show local
// times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/history/device_offsets.h"
#include "core/library/model/model.h"

namespace quelp::core {

struct HistoryAdded {
  EditionId edition;
  std::optional<std::string> file;
  TimeMs added_at = 0;
  std::optional<std::int16_t> offset;
  friend bool operator==(const HistoryAdded &, const HistoryAdded &) = default;
};

struct HistorySession {
  EditionId edition;
  format::ProgressPoint start_point;
  std::optional<format::ProgressPoint> end_point;
  std::string device;
  TimeMs started = 0;
  TimeMs ended = 0;
  std::optional<std::int16_t> offset;
  std::uint32_t highlights = 0;
  std::uint32_t notes = 0;
  bool total = false;  // placed at its end, and counted as this device's
  bool listening = false;
  bool reading_along = false;  // audiobook sessions were folded into it
  friend bool operator==(const HistorySession &, const HistorySession &) = default;
};

// A moment of a read-through: an instant, or a date to the precision known.
using HistoryWhen = std::variant<TimeMs, format::PartialDate>;

struct HistoryMark {
  HistoryWhen when;
  ReadthroughId readthrough;
  std::optional<std::int16_t> offset;  // none for a partial date
  friend bool operator==(const HistoryMark &, const HistoryMark &) = default;
};
struct HistoryStarted : HistoryMark {};
struct HistoryFinished : HistoryMark {};
struct HistoryStopped : HistoryMark {};
struct HistoryPaused : HistoryMark {};

using HistoryEntry =
    std::variant<HistoryAdded, HistorySession, HistoryStarted, HistoryFinished, HistoryStopped, HistoryPaused>;

// An instant as it is; a partial date's first minute in UTC (January and
// the first where it has none), 0 before 1970.
TimeMs history_when_time(const HistoryWhen &when);

// When an entry happened: a session's start (its end when `total`), an
// edition's adding, a read-through moment's time.
TimeMs history_entry_time(const HistoryEntry &entry);

// The book's history ordered by time, and at equal times editions added,
// read-through starts, sessions, then finishes, stops and pauses; sessions
// folded into others keep their place. `this_device` is this machine's ID.
std::vector<HistoryEntry> build_reading_history(const Book &book, const DeviceOffsets &offsets,
                                                const DeviceId &this_device);

}  // namespace quelp::core
