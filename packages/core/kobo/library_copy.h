// The copy of the library's own files (every `.quelp` folder's settings,
// logs and alignment records) that the Kobo keeps in its `quelp` folder for
// the add-on, brought up to date at the end of a sync; what was copied is
// recorded in `.adds/quelp/copied.json` so that an unchanged file costs two
// metadata reads next time.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/kobo/drive_listing.h"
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

// What the sync's earlier steps found that the library copy takes instead
// of listing again.
struct LibraryCopyFrom {
  // The library as this command opened it, whose listings of book folders
  // stand for listing them again but for those in `rewritten` (full paths
  // of the folders written since), as list_library_copy_files takes them.
  const LibraryModel *opened = nullptr;
  std::set<std::string> rewritten;
  // The drive's copy folder as walked after anything was last written to
  // it.
  std::optional<DriveTree> drive;
};

// `own_log_ids`: the IDs the Kobo logs under, whose logs there stay.
// `kept_logs`: Kobo logs (relative to its `quelp` folder) that still hold
// lines that weren't brought in; they are not replaced by the library's.
// `appledouble`, when given, gets the entries other than folders named
// "._…" that the copy's walk met below its folder (relative to it, none
// when the folder can't be opened without following a link), for the
// AppleDouble clean-up to take without walking the folder again.
// `from`: what the sync's earlier steps found, taken instead of listing
// again (LibraryCopyFrom).
std::expected<LibraryCopyCounts, format::FormatError> copy_library_state_to_kobo(
    const std::string &library_root, const std::string &drive, const std::vector<std::string> &own_log_ids,
    const std::set<std::string> &kept_logs = {}, std::vector<std::string> *appledouble = nullptr,
    LibraryCopyFrom from = {});

namespace testing {
// The record of copied files in `text` as the copy takes it in for
// `library_root`, written out again as the copy writes it; none when it
// isn't taken. With `json_only`, read by the JSON reader alone, without the
// quicker reading of the layout the copy writes.
std::optional<std::string> reread_copied_record(std::string_view text, const std::string &library_root,
                                                bool json_only);
}  // namespace testing

}  // namespace quelp::core
