// Whether a folder is a library, making a new library, and opening one from
// its settings and logs.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/library/model.h"
#include "format/format_error.h"

namespace quelp::core {

// What opening a library needs besides its folder.
struct LibraryOpenOptions {
  DeviceId device;  // this machine; it writes to {device}.jsonl logs
  // This machine's launch cache of the library, if it keeps one.
  std::optional<std::string> launch_cache;
};

// True when `{folder}/.quelp/quelp.json` exists, or its evicted iCloud
// placeholder `.quelp/.quelp.json.icloud` does, or `.quelp` can be listed
// and holds any entry. Never fails; changes nothing.
bool is_library_folder(std::string_view folder);

// Makes a new library in `folder` (canonical and existing): the app folder
// `.quelp` and a settings file holding the format version alone, then opens
// it. Refused in a library ("invalid new library: {folder}") and over book
// folders that lack their `.quelp` folders, named relative to `folder`.
std::expected<LibraryModel, format::FormatError> create_library(const std::string &folder,
                                                                const LibraryOpenOptions &options);

// Opens the library at `root` by reading its settings and replaying every log:
// the library's own into the library-wide state, and each book folder's into
// its book. Problems with single files become issues. It reads no index and
// no edition file, so editions carry no metadata of their files.
std::expected<LibraryModel, format::FormatError> read_library_from_logs(const std::string &root,
                                                                        const LibraryOpenOptions &options);

}  // namespace quelp::core
