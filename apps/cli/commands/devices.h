// The `devices` command: the list of the devices that use the library, with
// the Kobos connected right now, and its subcommands `sync` (a Kobo over
// USB), `forget` (a device the user no longer has) and `remove` (take quelp
// off a Kobo).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/grammar/cli_error.h"
#include "cli/grammar/commands.h"
#include "cli/output.h"
#include "core/kobo/finding.h"
#include "core/library/model/model.h"

namespace quelp::cli {

// Where drives are searched when no path is given; tests point them at
// folders of their own.
struct KoboPlaces {
  std::vector<std::string> places = core::kobo_mount_places();
};

// "1 minute ago", "{n} minutes ago" … up to 30 days, then the UTC date;
// "just now" under a minute.
std::string last_active_text(std::uint64_t elapsed_ms, std::uint64_t when_ms);

// Whether a name the user typed names the device: its ID (the name
// lower-cased), its display name or its registered name (trimmed, any case).
bool device_matches_name(std::string_view name, const core::LibraryState &state, const format::DeviceId &id);

// The one connected Kobo meant by an optional device name and drive path.
std::expected<core::ConnectedKobo, CliError> resolve_kobo_to_sync(const core::LibraryModel &library,
                                                                 const std::optional<std::string> &name,
                                                                 const std::optional<std::string> &path,
                                                                 const KoboPlaces &places);

// Per device, the time of its newest event in the library's logs
// (log.started and device.registered left out).
std::map<format::DeviceId, std::uint64_t> read_device_activity(const core::LibraryModel &library);

std::expected<int, CliError> run_devices_list(core::LibraryModel &library, OutputMode mode,
                                              const KoboPlaces &places = {});
std::expected<int, CliError> run_devices_subcommand(core::LibraryModel &library, const DevicesCommand &command,
                                                    OutputMode mode, bool may_ask, const KoboPlaces &places = {});

}  // namespace quelp::cli
