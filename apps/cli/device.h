// This machine as a device of the libraries it changes: its identifier, kept
// in `quelp/device.json` under the state folder so that every run writes as
// the same device, and its registration in a library's own log.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "cli/grammar/cli_error.h"
#include "format/id.h"

namespace quelp::core {
struct LibraryModel;
}

namespace quelp::cli {

// This machine's name and platform in a library's device registry.
inline constexpr std::string_view kThisDeviceName = "Command Line";
inline constexpr std::string_view kThisDevicePlatform = "cli";

// The identifier in device.json, or a new one written there when the file is
// missing or holds anything but one object with one valid text `id`.
std::expected<format::DeviceId, CliError> load_this_device_id();
// The same with device.json in `state_folder` (the program's own folder).
std::expected<format::DeviceId, CliError> load_device_id_in(const std::string& state_folder);

// The identifier stored in a device.json text, when the text is one JSON
// object whose only `id` member is a valid device identifier.
std::expected<format::DeviceId, format::FormatError> read_device_file(std::string_view text);

// A platform name made into one identifier part: letters lower-cased, runs of
// characters other than ASCII letters and digits turned into one hyphen,
// hyphens trimmed, "device" when nothing is left, at most 60 characters.
std::string device_id_prefix(std::string_view platform);
// "{prefix}-" and one character of "abcdefghijklmnopqrstuvwxyz234567" per
// byte, picked by its lowest five bits.
std::string device_id_from_random(std::string_view prefix, std::string_view random);

// Records `device.registered` ("Command Line", `cli`, no model, no key) in
// the library's own log unless its registry already holds this machine with
// exactly those details.
std::expected<void, CliError> register_this_device(core::LibraryModel& library);

}  // namespace quelp::cli
