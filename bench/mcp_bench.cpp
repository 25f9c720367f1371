// What the MCP server adds to a command: `show` run 50 times directly as
// `quelp --json --no-input --library LIB show BOOK`, against 50 `tools/call`
// of the `show` tool sent to one running `quelp mcp` over a pipe, each
// answered before the next is sent. The difference per call is the server's
// own time: reading the line, building the tool list, the fingerprint, the
// child's start and the answer written back.
//
// The library is a copy of the sample library in $TMPDIR; the program is the
// quelp built beside this benchmark.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "cli/child_process.h"

namespace {

namespace fs = std::filesystem;
using quelp::cli::ChildRun;
using quelp::cli::run_child;

constexpr std::string_view kBook = "The Lantern Keeper";

struct Setup {
  std::string quelp;
  std::string library;
};

const Setup& setup() {
  static const Setup made = [] {
    const fs::path build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
    Setup s{(build / "quelp").string(), (fs::temp_directory_path() / "quelp-bench-mcp").string()};
    fs::remove_all(s.library);
    fs::copy(fs::path(QUELP_SOURCE_DIR) / "sample/library", s.library, fs::copy_options::recursive);
    ::setenv("QUELP_NO_UPDATE_CHECK", "1", 1);
    return s;
  }();
  return made;
}

void BM_DirectShow(benchmark::State& state) {
  const Setup& s = setup();
  ChildRun run;
  run.program = s.quelp;
  run.args = {"--json", "--no-input", "--library", s.library, "show", std::string(kBook)};
  for (auto _ : state) {
    auto outcome = run_child(run);
    if (outcome.status != 0) state.SkipWithError("show failed");
    benchmark::DoNotOptimize(outcome.out.size());
  }
}
BENCHMARK(BM_DirectShow)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ServerShow(benchmark::State& state) {
  const Setup& s = setup();
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execl(s.quelp.c_str(), s.quelp.c_str(), "--library", s.library.c_str(), "mcp", nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  const std::string request = R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"name":"show",)"
                              R"("arguments":{"book":")" + std::string(kBook) + "\"}}}\n";
  std::string pending;
  char buffer[65536];
  for (auto _ : state) {
    if (::write(in[1], request.data(), request.size()) != static_cast<ssize_t>(request.size())) std::abort();
    while (pending.find('\n') == std::string::npos) {
      ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) std::abort();
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    if (pending.find("\"isError\":false") == std::string::npos) state.SkipWithError("the call failed");
    pending.erase(0, pending.find('\n') + 1);
  }
  ::close(in[1]);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
}
BENCHMARK(BM_ServerShow)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
