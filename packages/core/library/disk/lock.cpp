#include "core/library/disk/lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "core/platform/file.h"
#include "core/platform/path.h"
#include "core/platform/user_dirs.h"
#include "format/siphash.h"

namespace quelp::core {

using format::FormatError;

struct LibraryLock::State {
  std::string lock_path;
  std::string counter_path;
  int lock_fd = -1;
  int counter_fd = -1;
  // The holds of this process; atomic, so that while one hold lasts, steps
  // on other threads may nest holds of their own at the same time.
  std::atomic<unsigned> depth{0};
  // The generation last read or written, which every counter write keeps.
  std::uint64_t generation = 0;
  // The counter as this process last knew it: noted, read when it first took
  // the lock, or written by it. None until then.
  std::optional<Counter> known;
  // False once the counter was found changed by another process since.
  bool sure = true;

  ~State() {
    if (counter_fd >= 0) ::close(counter_fd);
    if (lock_fd >= 0) ::close(lock_fd);  // closing drops a flock still held
  }
};

namespace {

// The counter file holds "{sequence} {timestamp} {generation}\n", each
// number in 20 digits, so a rewrite in place always covers the old text. A
// file of the two first numbers alone has generation 0.
constexpr std::size_t counter_text_size = 63;
constexpr std::size_t short_counter_text_size = 42;

// The LibraryLock states of this process by lock file, so that every lock of
// one file shares its descriptor and its count of holds.
std::mutex open_locks_mutex;
std::map<std::string, std::weak_ptr<LibraryLock::State>> *open_locks = nullptr;

// Takes the flock with `operation`; false when it is held elsewhere and the
// operation does not wait.
std::expected<bool, FormatError> take_flock(int fd, int operation, const std::string &path) {
  while (::flock(fd, operation) != 0) {
    if (errno == EWOULDBLOCK && (operation & LOCK_NB) != 0) return false;
    if (errno != EINTR) return std::unexpected(FormatError::io_errno(path, errno));
  }
  return true;
}

std::optional<std::uint64_t> number_in(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string resolved_folder(std::string_view root) {
  std::string path(root);
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  return absolute_path(path);
}

}  // namespace

std::string library_lock_name(std::string_view root, std::string_view device) {
  return fmt::format("{:016x}-{}", format::path_hash(resolved_folder(root)), device);
}

LibraryLock::LibraryLock(std::shared_ptr<State> state) : state_(std::move(state)) {}
LibraryLock::LibraryLock(LibraryLock &&) noexcept = default;
LibraryLock &LibraryLock::operator=(LibraryLock &&) noexcept = default;
LibraryLock::~LibraryLock() = default;

const std::string &LibraryLock::lock_path() const { return state_->lock_path; }
const std::string &LibraryLock::counter_path() const { return state_->counter_path; }

std::expected<LibraryLock, FormatError> LibraryLock::open(const std::string &lock_folder, std::string_view root,
                                                          std::string_view device) {
  auto state = std::make_shared<State>();
  std::string name = library_lock_name(root, device);
  state->lock_path = join_path(lock_folder, name + ".lock");
  state->counter_path = join_path(lock_folder, name + ".seq");
  state->lock_fd = ::open(state->lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (state->lock_fd < 0) return std::unexpected(FormatError::io_errno(state->lock_path, errno));
  state->counter_fd = ::open(state->counter_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (state->counter_fd < 0) return std::unexpected(FormatError::io_errno(state->counter_path, errno));
  return LibraryLock(std::move(state));
}

std::expected<LibraryLock, FormatError> LibraryLock::open_for_user(std::string_view root, std::string_view device) {
  std::optional<std::string> state_folder = state_root();
  if (!state_folder) return std::unexpected(FormatError::message("Couldn't find your home folder"));
  std::string folder = join_path(*state_folder, "quelp/locks");
  if (int err = make_folders(folder, 0777)) return std::unexpected(FormatError::io_errno(folder, err));
  const std::string lock_path = join_path(folder, library_lock_name(root, device) + ".lock");
  std::lock_guard guard(open_locks_mutex);
  if (open_locks == nullptr) open_locks = new std::map<std::string, std::weak_ptr<State>>;
  std::erase_if(*open_locks, [](const auto &entry) { return entry.second.expired(); });
  if (auto found = open_locks->find(lock_path); found != open_locks->end())
    if (std::shared_ptr<State> shared = found->second.lock()) return LibraryLock(std::move(shared));
  auto opened = open(folder, root, device);
  if (opened) (*open_locks)[lock_path] = opened->state_;
  return opened;
}

namespace {

std::expected<LibraryLock::Counter, FormatError> read_counter_file(const LibraryLock::State &state) {
  char text[counter_text_size + 1];
  ssize_t n;
  do {
    n = ::pread(state.counter_fd, text, sizeof text, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(FormatError::io_errno(state.counter_path, errno));
  std::string_view content(text, static_cast<std::size_t>(n));
  if ((content.size() != counter_text_size && content.size() != short_counter_text_size) || content.back() != '\n')
    return LibraryLock::Counter{};
  content.remove_suffix(1);
  std::optional<std::uint64_t> numbers[3];
  for (std::size_t i = 0; i < 3 && !content.empty(); ++i) {
    std::size_t blank = content.find(' ');
    numbers[i] = number_in(content.substr(0, blank));
    content = blank == std::string_view::npos ? std::string_view{} : content.substr(blank + 1);
    if (!numbers[i]) return LibraryLock::Counter{};
  }
  if (!numbers[0] || !numbers[1]) return LibraryLock::Counter{};
  return LibraryLock::Counter{*numbers[0], *numbers[1], numbers[2].value_or(0)};
}

std::expected<void, FormatError> write_counter_file(LibraryLock::State &state, LibraryLock::Counter counter) {
  std::string text = fmt::format("{:020} {:020} {:020}\n", counter.sequence, counter.timestamp, counter.generation);
  ssize_t n;
  do {
    n = ::pwrite(state.counter_fd, text.data(), text.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(text.size()))
    return std::unexpected(FormatError::io_errno(state.counter_path, n < 0 ? errno : EIO));
  if (::ftruncate(state.counter_fd, static_cast<off_t>(text.size())) != 0)
    return std::unexpected(FormatError::io_errno(state.counter_path, errno));
  state.generation = counter.generation;
  state.known = counter;
  return {};
}

// Just after the lock was taken: the counter is compared with what this
// process knew of it.
void counter_taken(LibraryLock::State &state) {
  auto counter = read_counter_file(state);
  if (!counter) {
    state.sure = false;
    return;
  }
  if (state.known && *state.known != *counter) state.sure = false;
  state.known = *counter;
  state.generation = counter->generation;
}

}  // namespace

std::expected<LibraryLock::Hold, FormatError> LibraryLock::hold() {
  if (state_->depth.load() == 0) {
    if (auto taken = take_flock(state_->lock_fd, LOCK_EX, state_->lock_path); !taken)
      return std::unexpected(std::move(taken).error());
    counter_taken(*state_);
  }
  ++state_->depth;
  return Hold(state_.get());
}

std::expected<std::optional<LibraryLock::Hold>, FormatError> LibraryLock::hold_waiting(std::uint64_t wait_ms) {
  if (state_->depth.load() == 0) {
    const auto start = std::chrono::steady_clock::now();
    auto pause = std::chrono::milliseconds(2);
    for (;;) {
      auto taken = take_flock(state_->lock_fd, LOCK_EX | LOCK_NB, state_->lock_path);
      if (!taken) return std::unexpected(std::move(taken).error());
      if (*taken) break;
      const auto waited = std::chrono::steady_clock::now() - start;
      if (waited >= std::chrono::milliseconds(wait_ms)) return std::optional<Hold>();
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    counter_taken(*state_);
  }
  ++state_->depth;
  return std::optional<Hold>(Hold(state_.get()));
}

std::expected<std::optional<LibraryLock::Hold>, FormatError> LibraryLock::try_hold() {
  if (state_->depth.load() == 0) {
    auto taken = take_flock(state_->lock_fd, LOCK_EX | LOCK_NB, state_->lock_path);
    if (!taken) return std::unexpected(std::move(taken).error());
    if (!*taken) return std::optional<Hold>();
    counter_taken(*state_);
  }
  ++state_->depth;
  return std::optional<Hold>(Hold(state_.get()));
}

std::expected<std::optional<LibraryLock::Hold>, FormatError> LibraryLock::hold_for_change(std::uint64_t wait_ms) {
  auto held = hold_waiting(wait_ms);
  if (!held || !*held) return held;
  auto counter = read_counter_file(*state_);
  if (!counter) return std::unexpected(std::move(counter).error());
  counter->generation += 1;
  if (auto written = write_counter_file(*state_, *counter); !written) return std::unexpected(std::move(written).error());
  state_->sure = true;
  return held;
}

void LibraryLock::note_counter() {
  if (state_->depth.load() > 0) return;
  auto taken = take_flock(state_->lock_fd, LOCK_SH | LOCK_NB, state_->lock_path);
  if (!taken || !*taken) {
    state_->sure = false;
    return;
  }
  auto counter = read_counter_file(*state_);
  ::flock(state_->lock_fd, LOCK_UN);
  if (!counter) {
    state_->sure = false;
    return;
  }
  state_->known = *counter;
  state_->generation = counter->generation;
  state_->sure = true;
}

bool LibraryLock::counter_as_noted() { return state_->depth.load() > 0 && state_->sure; }

LibraryLock::Hold::~Hold() {
  if (state_ == nullptr) return;
  if (state_->depth.fetch_sub(1) == 1) ::flock(state_->lock_fd, LOCK_UN);
}

LibraryLock::Hold &LibraryLock::Hold::operator=(Hold &&other) noexcept {
  if (this != &other) {
    Hold released(std::move(*this));
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

std::expected<LibraryLock::Counter, FormatError> LibraryLock::Hold::read_counter() const {
  auto counter = read_counter_file(*state_);
  if (counter) state_->generation = counter->generation;
  return counter;
}

std::expected<void, FormatError> LibraryLock::Hold::write_counter(Counter counter) const {
  counter.generation = state_->generation;
  return write_counter_file(*state_, counter);
}

}  // namespace quelp::core
