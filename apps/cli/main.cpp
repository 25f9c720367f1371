#include <csignal>
#include <string>
#include <vector>

#include "cli/run.h"

int main(int argc, char** argv) {
  // A closed pipe (quelp books | head) must end the write, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The arguments as raw bytes: a path that isn't UTF-8 stays as it is.
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  return quelp::cli::run_program(words);
}
