// Listing the files of a folder tree on a Kobo's drive or in a library the
// way the Kobo sync walks them, and telling which of them are device logs
// or copies of the library's own files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quelp::core {

// The regular files below `folder`, as "/"-separated paths relative to it,
// depth first, each folder's entries in the order the file system gives
// them. Symbolic links are neither followed nor listed; a folder that cannot
// be read contributes nothing. With `keep`, only the files it keeps are
// listed (it is asked on worker threads).
using FileFilter = bool (*)(std::string_view rel);
std::vector<std::string> list_tree_files(const std::string &folder, FileFilter keep = nullptr);

// Whether a listed path lies in a `.quelp` folder (some folder above it is
// named so) and its name is neither an AppleDouble companion (`._…`) nor
// `.DS_Store`.
bool is_device_log_candidate(std::string_view rel);

// The last component of a "/"-separated path (the whole text without one).
std::string_view last_component(std::string_view rel);

}  // namespace quelp::core
