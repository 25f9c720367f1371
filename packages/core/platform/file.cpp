#include "core/platform/file.h"

#include "core/platform/memory.h"
#include "core/platform/path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace quelp::core {

using format::IoError;

namespace {

IoError too_large(std::size_t cap) {
  return IoError::other("the file is larger than " + std::to_string(cap / (1024 * 1024)) + " MiB");
}

// Why a file of this status is not read: not a regular file, or larger than
// `cap` bytes.
std::optional<IoError> refuse_unreadable(const struct stat &st, std::size_t cap) {
  if (!S_ISREG(st.st_mode)) return IoError::other("not a regular file");
  if (static_cast<std::size_t>(st.st_size) > cap) return too_large(cap);
  return std::nullopt;
}

// Reads the whole open regular file `fd` into `out` (empty, of a type with
// data(), size() and resize()), within `cap`. `make_room(out, size)` gives
// it the room fstat reports, neither zeroed first nor faulted in a page at
// a time; further room comes from resize() and is refused as the system
// refuses it. The file's status goes to `status` when it is given.
template <class Bytes, class MakeRoom>
std::expected<void, IoError> read_open_regular_file(int fd, std::size_t cap, Bytes &out, MakeRoom &&make_room,
                                                    struct stat *status = nullptr) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (status != nullptr) *status = st;
  if (auto refused = refuse_unreadable(st, cap)) return std::unexpected(std::move(*refused));
  if (!make_room(out, static_cast<std::size_t>(st.st_size))) return std::unexpected(IoError::from_errno(ENOMEM));
  std::size_t filled = 0;
  for (;;) {
    if (filled == out.size()) {
      // The file may have grown since fstat: a small read tells, so that a
      // file of the size fstat gave is neither moved nor given spare room.
      if (out.size() >= cap + 1) break;
      char probe[4096];
      const ssize_t got = ::read(fd, probe, sizeof probe);
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoError::from_errno(errno));
      }
      if (got == 0) break;
      // Read on, within the cap.
      const std::size_t keep = std::min(static_cast<std::size_t>(got), cap + 1 - filled);
      if (!out.resize(std::min(cap + 1, out.size() + std::max<std::size_t>(keep, 65536))))
        return std::unexpected(IoError::from_errno(ENOMEM));
      std::memcpy(out.data() + filled, probe, keep);
      filled += keep;
      continue;
    }
    ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > cap) return std::unexpected(too_large(cap));
  out.resize(filled);
  return {};
}

// The text's own resize, always granted (or thrown as the allocator throws).
struct TextBytes {
  std::string &text;
  char *data() { return text.data(); }
  std::size_t size() const { return text.size(); }
  bool resize(std::size_t size) {
    text.resize(size);
    return true;
  }
};

int open_regular_file(const std::string &path) {
  return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

struct Closer {
  int fd;
  ~Closer() { ::close(fd); }
};

std::size_t whole_pages(std::size_t size) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

}  // namespace

std::expected<std::string, IoError> read_regular_file(const std::string &path, std::size_t cap, struct stat *status) {
  int fd = open_regular_file(path);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  Closer closer{fd};
  std::string out;
  TextBytes bytes{out};
  auto read = read_open_regular_file(fd, cap, bytes, [](TextBytes &room, std::size_t size) {
    room.text.resize_and_overwrite(size, [](char *data, std::size_t n) {
      populate_pages(data, n);
      return n;
    });
    return true;
  }, status);
  if (!read) return std::unexpected(std::move(read).error());
  return out;
}

std::expected<int, IoError> open_regular_file_within(const std::string &path, std::size_t cap) {
  const int fd = open_regular_file(path);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  struct stat st;
  std::optional<IoError> refused;
  if (::fstat(fd, &st) != 0) refused = IoError::from_errno(errno);
  else refused = refuse_unreadable(st, cap);
  if (refused) {
    ::close(fd);
    return std::unexpected(std::move(*refused));
  }
  return fd;
}

MappedBytes::MappedBytes(MappedBytes &&other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

MappedBytes &MappedBytes::operator=(MappedBytes &&other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, mapped_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

MappedBytes::~MappedBytes() {
  if (data_ != nullptr) ::munmap(data_, mapped_);
}

bool MappedBytes::resize(std::size_t size) {
  if (size <= mapped_) {
    // Bytes given up and taken again read as zero, as new room does.
    if (size < size_) std::memset(data_ + size, 0, size_ - size);
    size_ = size;
    return true;
  }
  const std::size_t wanted = whole_pages(size);
  void *moved = data_ == nullptr
                    ? ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                    : ::mremap(data_, mapped_, wanted, MREMAP_MAYMOVE);
  if (moved == MAP_FAILED) return false;
  data_ = static_cast<char *>(moved);
  mapped_ = wanted;
  size_ = size;
  return true;
}

std::expected<MappedBytes, IoError> read_regular_file_mapped(const std::string &path, std::size_t cap) {
  int fd = open_regular_file(path);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  Closer closer{fd};
  MappedBytes out;
  auto read = read_open_regular_file(fd, cap, out, [](MappedBytes &room, std::size_t size) {
    if (!room.resize(size)) return false;
    populate_pages(room.data(), size);
    return true;
  });
  if (!read) return std::unexpected(std::move(read).error());
  return out;
}

FolderEntryBatches::Next FolderEntryBatches::next(const char *&name, unsigned char &type) {
  if (at_ >= got_) {
    const ssize_t got = ::getdents64(fd_, room_.data(), room_.size());
    if (got == 0) return Next::End;
    if (got < 0) return Next::Failed;
    got_ = static_cast<std::size_t>(got);
    at_ = 0;
  }
  const auto *entry = reinterpret_cast<const struct dirent64 *>(room_.data() + at_);
  at_ += entry->d_reclen;
  name = entry->d_name;
  type = entry->d_type;
  return Next::Entry;
}

int make_folders(const std::string &path, unsigned mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (::mkdir(path.c_str(), mode) == 0) return 0;
  int err = errno;
  if (err == ENOENT) {
    std::optional<std::string> parent = path_parent(path);
    if (!parent || parent->empty() || *parent == path) return err;
    if (int parent_err = make_folders(*parent, mode)) return parent_err;
    if (::mkdir(path.c_str(), mode) == 0) return 0;
    err = errno;
  }
  // Another process may have made it meanwhile.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err;
}

int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

void fsync_folder(const std::string &folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync_retrying(fd);
  ::close(fd);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int remove_tree_at(int parent_fd, const char *name) {
  struct stat st;
  if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(parent_fd, name, 0) == 0 ? 0 : errno;
  int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR *dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return err;
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent *entry = ::readdir(dir)) {
    std::string_view entry_name(entry->d_name);
    if (entry_name != "." && entry_name != "..") names.emplace_back(entry_name);
  }
  int err = errno;
  for (const std::string &entry_name : names) {
    if (err != 0) break;
    err = remove_tree_at(::dirfd(dir), entry_name.c_str());
  }
  ::closedir(dir);
  if (err != 0) return err;
  return ::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

namespace {

// Calls `visit(dir, entry)` for each entry of the open folder `fd` but "."
// and "..", then closes it.
template <class Visit>
void for_each_dirent(int fd, Visit &&visit) {
  DIR *dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  while (struct dirent *entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    visit(dir, entry);
  }
  ::closedir(dir);
}

}  // namespace

void for_each_folder_entry(int fd, const std::function<void(int, const char *, const struct stat *)> &visit) {
  for_each_dirent(fd, [&](DIR *dir, struct dirent *entry) {
    struct stat st;
    bool known = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    visit(::dirfd(dir), entry->d_name, known ? &st : nullptr);
  });
}

void for_each_typed_entry(int fd, const std::function<void(int, const char *, EntryKind)> &visit) {
  for_each_dirent(fd, [&](DIR *dir, struct dirent *entry) {
    EntryKind kind = EntryKind::Other;
    switch (entry->d_type) {
      case DT_REG:
        kind = EntryKind::Regular;
        break;
      case DT_DIR:
        kind = EntryKind::Folder;
        break;
      case DT_UNKNOWN: {
        // Some file systems leave the kind out of the listing.
        struct stat st;
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
          kind = EntryKind::Unknown;
        else if (S_ISREG(st.st_mode))
          kind = EntryKind::Regular;
        else if (S_ISDIR(st.st_mode))
          kind = EntryKind::Folder;
        break;
      }
      default:
        break;
    }
    visit(::dirfd(dir), entry->d_name, kind);
  });
}

}  // namespace quelp::core
