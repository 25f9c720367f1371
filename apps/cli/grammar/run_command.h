// The dispatcher's entry point: carries out one parsed command line and gives
// the process's exit status.
#pragma once

#include "cli/grammar/commands.h"

namespace quelp::cli {

int run_command(Cli&& cli);

}  // namespace quelp::cli
