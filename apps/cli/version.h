#pragma once

#include <string_view>

namespace quelp::cli {

// The version of this build, as the update check and `--version` show it.
std::string_view program_version();

}  // namespace quelp::cli
