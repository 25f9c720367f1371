// Bringing the logs that the add-on and its KOReader plug-in wrote on a
// Kobo into the library, and folding the conflict copies that syncing
// services leave of the Kobo's logs in the library.
//
// The drive is outside input. A line of a Kobo log `{id}.jsonl` is taken
// only when it reads as an event line written by the device `id`; in the
// library's own log only that device's log.started and device.registered
// lines are taken, since the other library-wide events (deletions, merges,
// forgetting devices) act on the whole library. A line that isn't taken
// stays on the Kobo and is reported until it is gone.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/library/disk/fs.h"
#include "format/format_error.h"
#include "format/id.h"

namespace quelp::core {

struct DriveTree;     // drive_listing.h
struct LibraryModel;  // core/library/model/model.h

struct MergedLog {
  bool changed = false;
  // The text of the first line that wasn't taken.
  std::optional<std::string> refused;
};

// Merges a Kobo log into the library's log at `library_log`, named for the
// device `device`. `root_log`: the library's own log.
std::expected<MergedLog, format::FormatError> merge_device_log(const LibraryRoot &library,
                                                               const std::string &kobo_log,
                                                               const std::string &library_log,
                                                               std::string_view device, bool root_log);

// The `book` of a log's first line, or none.
std::optional<std::string> log_book_id(const std::string &path);

struct BroughtInLogs {
  std::vector<std::string> logs;  // as listed to the user
  // Per Kobo log holding lines that weren't brought in: its path relative
  // to the Kobo's `quelp` folder and the first refusal's text.
  std::vector<std::pair<std::string, std::string>> refused;
  // Files were taken off the drive's copy of the library (logs of books
  // the library deleted or holds elsewhere, and the folders they left).
  bool drive_changed = false;
};

// Every device log of the Kobo, for each ID in order (add-on, then
// KOReader). The first error ends the step. `walked`, when given, is the
// drive's copy folder (kKoboBooksFolder) as walked since it last changed,
// whose files are taken instead of listing it.
std::expected<BroughtInLogs, format::FormatError> bring_in_device_logs(const LibraryRoot &library,
                                                                       const std::string &drive,
                                                                       const std::vector<format::DeviceId> &ids,
                                                                       const DriveTree *walked = nullptr);

// Folds the conflict copies of the add-on device's logs in the library
// (the root's, then every book folder's), numbering the folded lines above
// the Kobo's last sequence and the logs', then raises `lastSequence`. A copy
// that also holds a line of another device which that device's log in the
// same folder lacks stays where it is: the result lists those copies, as
// full paths, in the order folded. `book_folders`: the library's, as
// walk_library_tree gives them. `folded`, when given, gets the book folders
// whose copies were folded (their logs changed). `opened`, when given, is
// the library as this command opened it: a book folder's listing there
// names the files looked into for copies, unless the folder is among
// `changed` (full paths of the folders written since) or this device
// recorded an event since; the folding itself lists the folder again.
std::expected<std::vector<std::string>, format::FormatError> fold_kobo_log_conflict_copies(
    const LibraryRoot &library, const std::string &drive, const format::DeviceId &device,
    const std::vector<std::string> &book_folders, std::set<std::string> *folded = nullptr,
    const LibraryModel *opened = nullptr, const std::set<std::string> &changed = {});

}  // namespace quelp::core
