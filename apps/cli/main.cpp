#include <csignal>
#include <cstdio>

#include "cli/version.h"

int main(int, char **) {
  // A closed pipe (quelp books | head) must end the write, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::printf("quelp %.*s\n", static_cast<int>(quelp::cli::program_version().size()), quelp::cli::program_version().data());
  return 0;
}
