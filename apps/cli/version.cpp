#include "cli/version.h"

namespace quelp::cli {

std::string_view program_version() { return QUELP_VERSION; }

}  // namespace quelp::cli
