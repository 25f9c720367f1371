// What the write-back of recorded changes into a book's files shares: what
// one step did (WriteOutcome), when a recorded change is due to be written
// (the settle test), what an edition's own file still owes to the recorded
// state, and how a step's failure becomes an issue of the library.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string_view>

#include "core/library/model/metadata_merge.h"
#include "core/library/model/model.h"
#include "format/format_error.h"

namespace quelp::core {

// What one write-back step did for a book or a file, ordered so that a step
// made of several parts answers the largest of theirs.
enum class WriteOutcome : std::uint8_t {
  InLine,    // nothing to do, or the file is left alone on purpose
  Changed,   // a file was written, removed or renamed, or file.applied recorded
  HeldBack,  // the file must change, but the newest change behind it is not due
};

using WriteStep = std::expected<WriteOutcome, format::FormatError>;

// Whether a change stamped `change` is due at `now` after `settle` ms: measured
// from the wall-clock time of its write when this machine stamped it ahead
// of the clock; otherwise at once when stamped more than ten minutes ahead,
// else once `now` has passed it by `settle`. Sums saturate.
bool change_is_due(const std::map<TimeMs, TimeMs> &wall_times, TimeMs change, TimeMs settle, TimeMs now);

// The edition's recorded metadata changes and epub3 requests its file does
// not hold yet; none without a file or when nothing of that is left. Other
// transforms are not this program's to run.
std::optional<PendingFileChanges> pending_edition_work(const Edition &edition);

// Whether the step keeps its book out of the books found in line: yes for
// Changed and HeldBack, and for an error, which becomes an `unreadable`
// issue at `path` (made relative to the library root when it lies below it).
bool outcome_or_record_problem(LibraryModel &library, std::string_view path, const WriteStep &step);

}  // namespace quelp::core
