// Folding sync-conflict copies of this device's log back into it.
//
// Only this device appends to `{device}.jsonl`, but a syncing service can
// still split the file: when it changed in two places before one change was
// carried over, the service keeps one version under the log's name and the
// other as a copy beside it. Lines of this device that only the copy holds
// would be lost to every device, so before each append they are appended to
// the log again with fresh sequence numbers and the copy is removed.
//
// Copies are recognised by what they hold, not by the names the services
// give them. A line counts as already present when the log holds it with any
// sequence number, so folding the same copy again after an interruption adds
// nothing. A copy that also holds lines of another device which that
// device's own log lacks is left in place for the user to resolve.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "format/format_error.h"
#include "format/id.h"

namespace quelp::core {

struct LibraryRoot;

// True for a missing or empty file and for one whose last byte is "\n";
// false otherwise. A file that cannot be opened for another reason, that is
// not a regular file, or whose size or last byte cannot be read is the I/O
// error at the path.
std::expected<bool, format::FormatError> ends_with_newline(const std::string &path);

// The conflict copies of a log: the other files of its folder whose name has
// the extension "jsonl" and does not begin with "._", that are regular UTF-8
// files, and at least one of whose lines is a JSON object with `device`
// equal to this device. Sorted by path. A folder that cannot be listed gives
// none.
std::vector<std::string> log_conflict_copies(const std::string &log_path, const format::DeviceId &device);
// The same among `names`, the entries of the log's folder as a listing of
// it gave them, without listing the folder.
std::vector<std::string> log_conflict_copies_among(const std::string &log_path, const format::DeviceId &device,
                                                   const std::vector<std::string_view> &names);

// Appends the lines of this device that the copies hold and the log lacks,
// in copy order, each with the next sequence number (advancing
// `last_sequence`) and its members in key order; then removes the copies.
// A copy holding a line of another device that the other device's log in
// the same folder lacks is not removed: the result lists such copies. The
// first failure to read a copy, append or remove is the result.
std::expected<std::vector<std::string>, format::FormatError> fold_log_conflict_copies(
    const LibraryRoot &library, const std::string &log_path, const format::DeviceId &device,
    std::uint64_t &last_sequence);

// The lines of a text: split at "\n", a "\r" before it dropped, nothing
// after a final "\n".
std::vector<std::string_view> split_log_lines(std::string_view text);

// What makes two log lines the same event whatever sequence number they
// carry: a JSON object in compact form, keys sorted and `sequence` removed;
// any other line as it is.
std::string line_identity(std::string_view line);

}  // namespace quelp::core
