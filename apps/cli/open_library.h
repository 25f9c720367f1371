// Opening the library a command works on: which folder it is, who this
// machine is, and where this machine keeps the library's launch cache.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/grammar/cli_error.h"
#include "cli/grammar/commands.h"
#include "core/library/model/model.h"

namespace quelp::cli {

// "launch-{path hash:016x}.json".
std::string launch_cache_file_name(std::string_view library_folder);

// The launch-cache file of a library in `quelp` under the cache root, that
// folder made when missing; none without a home folder or when the folder
// can't be made.
std::optional<std::string> launch_cache_file(std::string_view library_folder);

// This machine's UTC offset at an instant, from the local time zone.
std::function<std::int16_t(core::TimeMs)> local_utc_offset_source();

// The library of --library (or QUELP_LIBRARY), the current folder or the
// default library, opened for this machine, its events stamped with this
// machine's UTC offset. The open leaves the launch cache to the caller: to
// the let-go that follows the command, or to a write beside a command that
// only reads the library. With `listing_only`, for a command that lists the
// books' summaries or changes nothing of their reading sessions and progress
// points and shows none of them, the model is kept small
// (core::LibraryOpenOptions::listing_only). With `for_change`, for a command
// that may change the library, this device's lock of it is held first (after
// waiting at most change_wait_ms for another such command) and kept by the
// model until it is let go, so that the command decides and writes from the
// library as it is, and no other command changes it meanwhile.
std::expected<core::LibraryModel, CliError> open_library_for_command(const Global& global, bool listing_only = false,
                                                                     bool for_change = false);

// How long a command that may change the library waits for another one.
inline constexpr std::uint64_t change_wait_ms = 5 * 60 * 1000;

}  // namespace quelp::cli
