// This user's folders on this machine: the home folder and the XDG roots.
#pragma once

#include <optional>
#include <string>

namespace quelp::core {

// HOME when set and not empty, else the home folder of this user's entry in
// the account database (when that is not empty).
std::optional<std::string> home_folder();

// An XDG root: the variable's value when it is valid text beginning with "/",
// else `fallback` below the home folder. None without a home folder, even
// when the variable is set.
std::optional<std::string> xdg_root(const char *variable, const char *fallback);

// XDG_STATE_HOME or ~/.local/state.
std::optional<std::string> state_root();
// XDG_DATA_HOME or ~/.local/share.
std::optional<std::string> data_root();

}  // namespace quelp::core
