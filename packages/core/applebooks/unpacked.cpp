#include "core/applebooks/unpacked.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/platform/path.h"
#include "core/zip.h"
#include "format/format_error.h"
#include "format/utf8.h"

namespace quelp::core {

namespace {

constexpr std::size_t kFileCap = 1024u * 1024 * 1024;

std::string os_reason(int err) { return format::display_io_error(format::IoError::from_errno(err)); }

bool left_out(std::string_view name) {
  return name == "mimetype" || name.starts_with("iTunesMetadata") || name.ends_with(".DS_Store");
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Collects the relative paths of the regular files under the open folder.
// Links and special files are passed over; a folder is entered only
// through openat with O_NOFOLLOW.
std::optional<std::string> walk(int folder_fd, const std::string& prefix, std::vector<std::string>& files) {
  int listing_fd = ::dup(folder_fd);
  if (listing_fd < 0) return os_reason(errno);
  DIR* dir = ::fdopendir(listing_fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(listing_fd);
    return os_reason(err);
  }
  std::vector<std::pair<std::string, bool>> entries;  // name, is a folder
  std::optional<std::string> failure;
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    errno = 0;
    if (name == "." || name == "..") continue;
    struct stat status;
    if (::fstatat(folder_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      failure = os_reason(errno);
      break;
    }
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) continue;
    if (!format::is_valid_utf8(name)) {
      failure = "a file name isn't valid UTF-8";
      break;
    }
    if (S_ISREG(status.st_mode) && left_out(name)) continue;
    entries.emplace_back(std::string(name), S_ISDIR(status.st_mode));
  }
  if (!failure && errno != 0) failure = os_reason(errno);
  ::closedir(dir);
  if (failure) return failure;
  for (const auto& [name, is_folder] : entries) {
    std::string relative = prefix.empty() ? name : prefix + "/" + name;
    if (!is_folder) {
      files.push_back(std::move(relative));
      continue;
    }
    Fd sub(::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) {
      if (errno == ELOOP || errno == ENOTDIR) continue;  // replaced by a link meanwhile
      return os_reason(errno);
    }
    if (auto inner = walk(sub.get(), relative, files)) return inner;
  }
  return std::nullopt;
}

// Reads a regular file at a relative path, every component opened without
// following links.
std::expected<std::string, std::string> read_below(int root_fd, const std::string& relative) {
  std::vector<std::string_view> parts = path_components(relative);
  Fd current(::dup(root_fd));
  if (current.get() < 0) return std::unexpected(os_reason(errno));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string part(parts[i]);
    Fd next(::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return std::unexpected(os_reason(errno));
    current = Fd(next.release());
  }
  std::string last(parts.back());
  Fd file(::openat(current.get(), last.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(os_reason(errno));
  struct stat status;
  if (::fstat(file.get(), &status) != 0) return std::unexpected(os_reason(errno));
  if (!S_ISREG(status.st_mode)) return std::unexpected(os_reason(EINVAL));
  if (static_cast<std::uint64_t>(status.st_size) > kFileCap) return std::unexpected(os_reason(EFBIG));
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[1 << 16];
  for (;;) {
    ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(os_reason(errno));
    }
    if (got == 0) break;
    if (bytes.size() + static_cast<std::size_t>(got) > kFileCap) return std::unexpected(os_reason(EFBIG));
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

std::optional<std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return os_reason(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return std::nullopt;
}

std::optional<std::string> build_archive(const std::string& folder, int out_fd) {
  Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return os_reason(errno);
  std::vector<std::string> files;
  if (auto failure = walk(root.get(), "", files)) return failure;
  std::sort(files.begin(), files.end());  // byte order of the "/" paths
  ZipWriter writer;
  writer.add_stored("mimetype", "application/epub+zip");
  for (const std::string& relative : files) {
    auto bytes = read_below(root.get(), relative);
    if (!bytes) return bytes.error();
    writer.add_deflated(relative, *bytes);
  }
  auto archive = writer.finish();
  if (!archive) return archive.error().message;
  if (auto failure = write_all(out_fd, *archive)) return failure;
  if (::fsync(out_fd) != 0 && errno != EINVAL) return os_reason(errno);
  return std::nullopt;
}

}  // namespace

std::string applebooks_archive_name(std::string_view asset_id) {
  std::string name;
  for (char c : asset_id)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) name.push_back(c);
  return name + ".epub";
}

std::expected<std::string, std::string> zip_applebooks_folder(const std::string& folder, const std::string& staging,
                                                              std::string_view asset_id) {
  const std::string path = join_path(staging, applebooks_archive_name(asset_id));
  Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return std::unexpected(fmt::format("{}: {}", path, os_reason(errno)));
  std::optional<std::string> failure = build_archive(folder, out.get());
  if (::close(out.release()) != 0 && !failure) failure = os_reason(errno);
  if (failure) {
    ::unlink(path.c_str());
    return std::unexpected(fmt::format("{}: {}", path, *failure));
  }
  return path;
}

}  // namespace quelp::core
