// Running the built quelp in tests: in a folder of the test's choosing, with
// HOME and the XDG folders pointed at a temporary home, no library variable
// and no update check; with its output captured from pipes, or from a
// pseudo-terminal of a given width.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/test_support.h"

namespace quelp::testing {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

struct QuelpRun {
  std::vector<std::string> args{};
  std::string cwd{};
  // Set (or, with nullopt, removed) on top of the test's environment.
  std::map<std::string, std::optional<std::string>> env{};
  std::string input{};  // standard input; /dev/null when empty
  std::string binary = QUELP_BINARY;  // the program run: the built one, or a copy of it
};

// A temporary home with the four XDG folders inside it.
class Home {
 public:
  Home() {
    for (const char* sub : {"config", "cache", "state", "data"}) ::mkdir((dir_ / sub).c_str(), 0777);
  }
  const std::string& path() const { return dir_.path(); }
  std::string operator/(std::string_view relative) const { return dir_ / relative; }

  std::map<std::string, std::optional<std::string>> env() const {
    return {{"HOME", dir_.path()},
            {"XDG_CONFIG_HOME", dir_ / "config"},
            {"XDG_CACHE_HOME", dir_ / "cache"},
            {"XDG_STATE_HOME", dir_ / "state"},
            {"XDG_DATA_HOME", dir_ / "data"},
            {"QUELP_NO_UPDATE_CHECK", "1"},
            {"QUELP_LIBRARY", std::nullopt},
            {"NO_COLOR", std::nullopt}};
  }

 private:
  core::testing::TempDir dir_;
};

namespace detail {

inline std::vector<std::string> environment(const QuelpRun& run) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::size_t eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : run.env) {
    if (value) vars[name] = *value;
    else vars.erase(name);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

[[noreturn]] inline void exec_quelp(const QuelpRun& run, const std::vector<std::string>& env) {
  if (!run.cwd.empty() && ::chdir(run.cwd.c_str()) != 0) ::_exit(126);
  std::vector<char*> argv{const_cast<char*>(run.binary.c_str())};
  for (const std::string& a : run.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  ::execve(run.binary.c_str(), argv.data(), envp.data());
  ::_exit(127);
}

inline std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

inline int wait_status(pid_t pid) {
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

}  // namespace detail

// What a shell command printed, or nothing when it failed.
inline std::string shell_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    if (::pclose(pipe) != 0) return {};
  }
  return out;
}

// The text's lines, without their line feeds.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A quelp process started with its output going to files, to be waited for
// with `finish` (or killed first); several run at once.
struct Started {
  pid_t pid = -1;
  std::string out;
  std::string err;
  std::shared_ptr<core::testing::TempDir> capture;
};

inline Started start_quelp(const QuelpRun& run) {
  Started started;
  started.capture = std::make_shared<core::testing::TempDir>();
  started.out = *started.capture / "out";
  started.err = *started.capture / "err";
  const std::string in = *started.capture / "in";
  core::testing::write_file(in, run.input);
  std::vector<std::string> env = detail::environment(run);
  started.pid = ::fork();
  if (started.pid == 0) {
    int i = ::open(run.input.empty() ? "/dev/null" : in.c_str(), O_RDONLY);
    int o = ::open(started.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(started.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (i < 0 || o < 0 || e < 0) ::_exit(125);
    ::dup2(i, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    detail::exec_quelp(run, env);
  }
  return started;
}

inline Outcome finish(const Started& started) {
  Outcome result;
  result.status = detail::wait_status(started.pid);
  result.out = core::testing::read_file(started.out);
  result.err = core::testing::read_file(started.err);
  return result;
}

// Runs quelp with standard output and standard error on files.
inline Outcome run_quelp(const QuelpRun& run) { return finish(start_quelp(run)); }

// Runs the commands at once and gives their outcomes in the same order.
inline std::vector<Outcome> run_quelps_at_once(const std::vector<QuelpRun>& runs) {
  std::vector<Started> started;
  for (const QuelpRun& run : runs) started.push_back(start_quelp(run));
  std::vector<Outcome> outcomes;
  for (const Started& one : started) outcomes.push_back(finish(one));
  return outcomes;
}

// Runs quelp with standard input, output and error on one pseudo-terminal
// `columns` wide, the run's input typed on it; what it wrote (both streams, as the terminal received
// them) is `out`, with the terminal's "\r\n" turned back into "\n".
inline Outcome run_quelp_on_terminal(const QuelpRun& run, unsigned short columns) {
  std::vector<std::string> env = detail::environment(run);
  struct winsize size {};
  size.ws_col = columns;
  size.ws_row = 50;
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    struct termios modes;
    if (::tcgetattr(0, &modes) == 0) {
      modes.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
      ::tcsetattr(0, TCSANOW, &modes);
    }
    detail::exec_quelp(run, env);
  }
  Outcome result;
  if (pid < 0) return result;
  // Typed ahead: the terminal holds it until the program reads its answer.
  if (!run.input.empty() && ::write(master, run.input.data(), run.input.size()) < 0) result.err = "input not written";
  result.out = detail::read_all(master);  // ends with EIO once the child is gone
  ::close(master);
  result.status = detail::wait_status(pid);
  return result;
}

}  // namespace quelp::testing
