// A mounted Kobo as the sync sees it: whether a folder is a Kobo, the device
// identifiers its add-on and KOReader plug-in log under, the model it gave,
// whether the add-on is installed, and the add-on settings file
// `.adds/quelp/settings.json` that the add-on and the sync share.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "format/format_error.h"
#include "format/id.h"
#include "format/json.h"

namespace quelp::core {

inline constexpr std::string_view kKoboAddonFolder = ".adds/quelp";
inline constexpr std::string_view kKoboSettingsFile = ".adds/quelp/settings.json";
inline constexpr std::string_view kKoboBooksFolder = "quelp";

struct KoboDeviceState {
  std::optional<std::string> addon_device_id;
  std::optional<std::string> koreader_device_id;
  std::optional<std::string> model;
  bool addon_installed = false;
  friend bool operator==(const KoboDeviceState &, const KoboDeviceState &) = default;
};

// None when the folder is not a Kobo (`.kobo/version` can't be read as
// UTF-8 text). Only reads; fails in no other way. The model is looked for
// in the Kobo's own logs only `with_model`: that reads every one of them,
// and only a listing of the devices shows it.
std::optional<KoboDeviceState> read_kobo_device_state(const std::string &drive, bool with_model = true);

// The settings object; an empty one when the file is missing, unreadable,
// not UTF-8, not JSON or not an object.
format::JsonObject read_kobo_settings(const std::string &drive);
// Why the settings file is there but can't be read as an object ("the
// file is larger than 16 MiB", "it isn't UTF-8 text", "it isn't JSON: …",
// "it isn't a JSON object", or the system's text); none when it reads or
// is missing.
std::optional<std::string> kobo_settings_problem(const std::string &drive);
// `deviceId` when it is a non-empty string.
std::optional<std::string> kobo_settings_device_id(const std::string &drive);
// `lastSequence` when it is a non-negative integer, else 0.
std::uint64_t read_last_sequence(const std::string &drive);
// Sets one key, keeping every other; the file is written whole, keys in byte
// order, two-space indented, with a final newline.
std::expected<void, format::FormatError> write_kobo_setting(const std::string &drive, std::string_view key,
                                                            format::JsonValue value);
// The add-on's ID as a device identifier, or why there is none.
std::expected<format::DeviceId, format::FormatError> kobo_device_id(const std::string &drive);

// The ID after `["device_id"] = "` in a KOReader settings text.
std::optional<std::string> koreader_device_id_in(std::string_view text);

// "Quelp for Kobo has no device ID yet: open a book on the Kobo first."
format::FormatError kobo_has_no_device_id();

}  // namespace quelp::core
