// Until the commands are wired to the dispatcher, every command that parses
// ends here and says so, with the exit status of a failed command.
#include "cli/grammar/run_command.h"

#include <cstdio>
#include <string>

namespace quelp::cli {

int run_command(Cli&& cli) {
  std::string line = "error: quelp can't run \u201c";
  line += command_word(cli.command.kind());
  line += "\u201d yet.\n";
  std::fputs(line.c_str(), stderr);
  return 1;
}

}  // namespace quelp::cli
