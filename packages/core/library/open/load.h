// Opening a library from its folder: this machine's launch cache and the
// library's settings and index, then a refresh and the finishing of what
// interrupted imports left behind.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/library/model/model.h"
#include "format/format_error.h"

namespace quelp::core {

// What opening a library needs besides its folder.
struct LibraryOpenOptions {
  DeviceId device;  // this machine; it writes to {device}.jsonl logs
  // This machine's launch cache of the library, if it keeps one.
  std::optional<std::string> launch_cache;
  // The UTC offset this machine's events carry, installed before the first
  // refresh so that what opening records (repairs, hand edits taken in)
  // carries it too. Unset, the library gives 0.
  std::function<std::int16_t(TimeMs)> utc_offset_source;
  // Whoever opens the library also lets it go writing its caches (a command
  // that may change it): the open leaves the launch cache to that write
  // instead of making and comparing it first as well.
  bool launch_cache_at_let_go = false;
  // The opener only lists the books' summaries (a listing, a search, a list
  // of names), or neither shows nor reads the books' reading sessions and
  // progress points: the model is kept small. The books keep no reading
  // history (LibraryModel::reading_history).
  bool listing_only = false;
  // This device's lock of the library, which the model keeps. With
  // `change_hold` (a hold taken with hold_for_change before the open, which
  // the model takes over and keeps until it is let go) the opener may change
  // the library; without, the open notes the lock's counter before it reads
  // anything, and the caches are written only while it stays as noted.
  std::shared_ptr<LibraryLock> lock{};
  std::optional<LibraryLock::Hold> *change_hold = nullptr;
};

// Opens the library at `root` with the wall clock: reads the launch cache
// and the settings, then finishes pending imports, whose first refresh
// reads everything again. When that fails the library is let go the
// ordinary way (its index and launch cache written) and the error returned.
// Traced as "opening {root}".
std::expected<LibraryModel, format::FormatError> load_library(const std::string &root,
                                                              const LibraryOpenOptions &options);

}  // namespace quelp::core
