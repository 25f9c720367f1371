// Whether a folder is a library, making a new library, and forgetting a
// device of one.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/library/open/load.h"
#include "core/library/model/model.h"
#include "format/format_error.h"

namespace quelp::core {

// True when `{folder}/.quelp/quelp.json` exists, or its evicted iCloud
// placeholder `.quelp/.quelp.json.icloud` does, or `.quelp` can be listed
// and holds any entry. Never fails; changes nothing.
bool is_library_folder(std::string_view folder);
// The first two of those: the settings file or its placeholder is there.
// A book folder's `.quelp` holds logs but never these.
bool holds_library_settings(std::string_view folder);

// Makes a new library in `folder` (canonical and existing): the app folder
// `.quelp` and a settings file holding the format version alone, then opens
// it. Refused in a library ("invalid new library: {folder}") and over book
// folders that lack their `.quelp` folders, named relative to `folder`.
// The new library is opened with load_library.
std::expected<LibraryModel, format::FormatError> create_library(const std::string &folder,
                                                                const LibraryOpenOptions &options);

// Records that a device no longer belongs to the library: a
// device.forgotten event in this machine's log at the library's root.
// Refused for this machine ("invalid device to forget: this device").
// Whether the device was registered is not looked at.
std::expected<void, format::FormatError> forget_device(LibraryModel &library, const format::DeviceId &device);

}  // namespace quelp::core
