// Bringing an opened library up to date with its folder. The refresh takes
// in the index file when it changed, folds the library's own logs, finds the
// book folders, reads the logs of those whose listing changed on worker
// threads, settles every book whose folders were read or vanished (also a
// book found in several folders), checks those books' files, keeps the
// index current, writes the launch cache, releases held-back books and
// finds covers. A problem with one file or folder never stops it: each
// becomes an issue of the library's issue list, which is rebuilt by every
// refresh.
#pragma once

#include <expected>
#include <string_view>

#include "core/library/model.h"
#include "format/format_error.h"

namespace quelp::core {

// How much a refresh reads again.
enum class RefreshScope : std::uint8_t {
  // Every book folder, every book and every index entry; the per-book
  // caches are emptied and the time of this full check is kept.
  Everything,
  // Only the folders whose listing changed and the books they concern.
  Changed,
};

// "Everything" or "Changed".
std::string_view refresh_scope_name(RefreshScope scope);

// Refreshes the library in place. `Changed` becomes `Everything` when the
// library's merges or deletions changed. Only the covers step can fail it;
// everything before has been done then.
std::expected<void, format::FormatError> refresh_library(LibraryModel &library, RefreshScope scope);

}  // namespace quelp::core
