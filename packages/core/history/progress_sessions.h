// Reading sessions made from runs of progress updates: the order in which a
// book's progress updates are cut into runs (device, edition, time), and the
// session that one run gives when it lasts a minute or more. The reading
// history uses both; so does the Kobo sync.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format/id.h"
#include "format/locator.h"
#include "format/event.h"

namespace quelp::core {

// One progress update of a book as the caller hands it over. The device
// text is borrowed from the caller's records.
struct ProgressEntry {
  format::EditionId edition;
  format::ProgressPoint point;
  std::string_view device;
  format::TimeMs time = 0;
  friend bool operator==(const ProgressEntry &, const ProgressEntry &) = default;
};

// An entry with the caller's own number for it.
using NumberedProgress = std::pair<std::size_t, ProgressEntry>;

// A session that a run of progress updates stands for. `entries` holds the
// caller's numbers of the updates that form it, in run order.
struct InferredSession {
  format::EditionId edition;
  format::ProgressPoint start;
  format::ProgressPoint end;
  std::string device;
  format::TimeMs started = 0;
  format::TimeMs ended = 0;
  bool total = false;  // never set here
  std::vector<std::size_t> entries;
  friend bool operator==(const InferredSession &, const InferredSession &) = default;
};

// Orders the entries stably by device (bytewise, a prefix first), then
// edition (as a 128-bit number), then time.
void sort_progress_points(std::vector<NumberedProgress> &entries);

// Appends the session of the run when its last entry is more than 59,999 ms
// after its first, then empties the run in every case.
void session_from_progress_points(std::vector<InferredSession> &sessions, std::vector<NumberedProgress> &run);

}  // namespace quelp::core
