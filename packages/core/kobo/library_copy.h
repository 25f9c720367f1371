// The copy of the library's own files (every `.quelp` folder's settings,
// logs and alignment records) that the Kobo keeps in its `quelp` folder for
// the add-on, brought up to date at the end of a sync; what was copied is
// recorded in `.adds/quelp/copied.json` so that an unchanged file costs two
// metadata reads next time.
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <vector>

#include "format/format_error.h"

namespace quelp::core {

struct LibraryCopyCounts {
  std::uint64_t copied = 0;
  std::uint64_t removed = 0;
  // Files on the Kobo where a folder of the copy goes, relative to the
  // drive; what would go below them isn't copied.
  std::set<std::string> blocked;
  friend bool operator==(const LibraryCopyCounts &, const LibraryCopyCounts &) = default;
};

// `own_log_ids`: the IDs the Kobo logs under, whose logs there stay.
// `kept_logs`: Kobo logs (relative to its `quelp` folder) that still hold
// lines that weren't brought in; they are not replaced by the library's.
// `appledouble`, when given, gets the entries other than folders named
// "._…" that the copy's walk met below its folder (relative to it, none
// when the folder can't be opened without following a link), for the
// AppleDouble clean-up to take without walking the folder again.
std::expected<LibraryCopyCounts, format::FormatError> copy_library_state_to_kobo(
    const std::string &library_root, const std::string &drive, const std::vector<std::string> &own_log_ids,
    const std::set<std::string> &kept_logs = {}, std::vector<std::string> *appledouble = nullptr);

}  // namespace quelp::core
