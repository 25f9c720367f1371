// Running another program as a child process and capturing what it prints:
// no shell, an argument vector handed over word for word, standard input from
// the null device, and both outputs read together so that a child filling one
// pipe while we wait on the other can't stall either side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quelp::cli {

// At most this much of each output is kept; a child printing more is stopped.
inline constexpr std::size_t kChildOutputCap = std::size_t{256} << 20;

struct ChildRun {
  // A path, or a bare name looked up on the search path.
  std::string program;
  // The arguments after the program's name.
  std::vector<std::string> args;
  // Variables set on top of this process's environment, replacing any there.
  std::vector<std::pair<std::string, std::string>> env;
  std::size_t output_cap = kChildOutputCap;
};

enum class ChildEnd : std::uint8_t {
  Exited,        // `status` is its exit status
  Signalled,     // `status` is the signal's number
  NotStarted,    // `error` says why
  OutputTooLarge,  // it printed more than the cap on one output and was killed
};

struct ChildOutcome {
  ChildEnd end = ChildEnd::NotStarted;
  int status = 0;
  std::string out;  // the bytes as printed
  std::string err;
  std::string error;  // the system's text, when it couldn't be started
};

// Runs the program to its end, with no time limit.
ChildOutcome run_child(const ChildRun& run);

}  // namespace quelp::cli
