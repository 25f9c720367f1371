#include "core/library/lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>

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
  unsigned depth = 0;

  ~State() {
    if (counter_fd >= 0) ::close(counter_fd);
    if (lock_fd >= 0) ::close(lock_fd);  // closing drops a flock still held
  }
};

namespace {

// The counter file holds "{sequence} {timestamp}\n", each number in 20
// digits, so a rewrite in place always covers the old text.
constexpr std::size_t counter_text_size = 42;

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

LibraryLock::LibraryLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
LibraryLock::LibraryLock(LibraryLock &&) noexcept = default;
LibraryLock &LibraryLock::operator=(LibraryLock &&) noexcept = default;
LibraryLock::~LibraryLock() = default;

const std::string &LibraryLock::lock_path() const { return state_->lock_path; }
const std::string &LibraryLock::counter_path() const { return state_->counter_path; }

std::expected<LibraryLock, FormatError> LibraryLock::open(const std::string &lock_folder, std::string_view root,
                                                          std::string_view device) {
  auto state = std::make_unique<State>();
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
  return open(folder, root, device);
}

std::expected<LibraryLock::Hold, FormatError> LibraryLock::hold() {
  if (state_->depth == 0) {
    while (::flock(state_->lock_fd, LOCK_EX) != 0) {
      if (errno != EINTR) return std::unexpected(FormatError::io_errno(state_->lock_path, errno));
    }
  }
  ++state_->depth;
  return Hold(state_.get());
}

LibraryLock::Hold::~Hold() {
  if (state_ == nullptr) return;
  if (--state_->depth == 0) ::flock(state_->lock_fd, LOCK_UN);
}

std::expected<LibraryLock::Counter, FormatError> LibraryLock::Hold::read_counter() const {
  char text[counter_text_size + 1];
  ssize_t n;
  do {
    n = ::pread(state_->counter_fd, text, sizeof text, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(FormatError::io_errno(state_->counter_path, errno));
  std::string_view content(text, static_cast<std::size_t>(n));
  Counter counter;
  std::size_t blank = content.find(' ');
  if (content.size() != counter_text_size || blank == std::string_view::npos || content.back() != '\n') return Counter{};
  const char *end = content.data() + content.size() - 1;
  auto first = std::from_chars(content.data(), content.data() + blank, counter.sequence);
  auto second = std::from_chars(content.data() + blank + 1, end, counter.timestamp);
  if (first.ptr != content.data() + blank || second.ptr != end || first.ec != std::errc() || second.ec != std::errc())
    return Counter{};
  return counter;
}

std::expected<void, FormatError> LibraryLock::Hold::write_counter(Counter counter) const {
  std::string text = fmt::format("{:020} {:020}\n", counter.sequence, counter.timestamp);
  ssize_t n;
  do {
    n = ::pwrite(state_->counter_fd, text.data(), text.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(text.size()))
    return std::unexpected(FormatError::io_errno(state_->counter_path, n < 0 ? errno : EIO));
  if (::ftruncate(state_->counter_fd, static_cast<off_t>(text.size())) != 0)
    return std::unexpected(FormatError::io_errno(state_->counter_path, errno));
  return {};
}

}  // namespace quelp::core
