#include "cli/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "format/format_error.h"

extern char** environ;

namespace quelp::cli {
namespace {

// Closes its descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Pipe {
  Fd read, write;
};

bool make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read.fd = fds[0];
  p.write.fd = fds[1];
  return true;
}

std::string system_text(int err) { return format::display_io_error(format::IoError::from_errno(err)); }

// This process's environment with the run's variables put in their place.
std::vector<std::string> child_environment(const ChildRun& run) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [var, value] : run.env)
      if (var == name) replaced = true;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [var, value] : run.env) out.push_back(var + "=" + value);
  return out;
}

int wait_for(pid_t pid) {
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return raw;
}

}  // namespace

ChildOutcome run_child(const ChildRun& run) {
  ChildOutcome outcome;
  Pipe out, err;
  Fd null_input;
  null_input.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (!make_pipe(out) || !make_pipe(err) || null_input.fd < 0) {
    outcome.error = system_text(errno);
    return outcome;
  }

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  // dup2 onto 0, 1 and 2 clears close-on-exec there; every other descriptor
  // of ours is close-on-exec and never reaches the child.
  ::posix_spawn_file_actions_adddup2(&actions, null_input.fd, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out.write.fd, 1);
  ::posix_spawn_file_actions_adddup2(&actions, err.write.fd, 2);
  // The child starts with the default handling of SIGPIPE, which this
  // process ignores.
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(run.program.c_str()));
  for (const std::string& a : run.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(run);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int spawned = ::posix_spawnp(&pid, run.program.c_str(), &actions, &attributes, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  out.write.reset();
  err.write.reset();
  null_input.reset();
  if (spawned != 0) {
    outcome.error = system_text(spawned);
    return outcome;
  }

  bool too_large = false;
  pollfd fds[2] = {{out.read.fd, POLLIN, 0}, {err.read.fd, POLLIN, 0}};
  std::string* into[2] = {&outcome.out, &outcome.err};
  char buffer[65536];
  while (!too_large && (fds[0].fd >= 0 || fds[1].fd >= 0)) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fds[i].fd = -1;  // closed below, with its pipe
        continue;
      }
      if (into[i]->size() + static_cast<std::size_t>(n) > run.output_cap) {
        too_large = true;
        break;
      }
      into[i]->append(buffer, static_cast<std::size_t>(n));
    }
  }
  if (too_large) ::kill(pid, SIGKILL);
  out.read.reset();
  err.read.reset();
  const int raw = wait_for(pid);
  if (too_large) {
    outcome.end = ChildEnd::OutputTooLarge;
  } else if (WIFSIGNALED(raw)) {
    outcome.end = ChildEnd::Signalled;
    outcome.status = WTERMSIG(raw);
  } else {
    outcome.end = ChildEnd::Exited;
    outcome.status = WEXITSTATUS(raw);
  }
  return outcome;
}

}  // namespace quelp::cli
