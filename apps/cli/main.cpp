#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/grammar/convert.h"
#include "cli/grammar/run_command.h"

int main(int argc, char** argv) {
  // A closed pipe (quelp books | head) must end the write, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The arguments as raw bytes: a path that isn't UTF-8 stays as it is.
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto cli = quelp::cli::parse_command_line(words, quelp::cli::process_environment());
  if (!cli) {
    const quelp::cli::ParseError& stop = cli.error();
    std::FILE* out = stop.to_stdout() ? stdout : stderr;
    std::fwrite(stop.text.data(), 1, stop.text.size(), out);
    std::fflush(out);
    return stop.exit_status();
  }
  return quelp::cli::run_command(std::move(*cli));
}
