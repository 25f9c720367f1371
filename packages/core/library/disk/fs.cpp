#include "core/library/disk/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/library/disk/atomic_files.h"
#include "core/platform/workers.h"
#include "core/library/disk/lock.h"
#include "core/platform/file.h"
#include "core/platform/kept_threads.h"
#include "core/platform/path.h"
#include "core/platform/trash.h"
#include "format/json.h"
#include "format/utf8.h"

namespace quelp::core {

using format::FormatError;
using format::IoError;

namespace {

IoResult from_errno(int err) { return std::unexpected(IoError::from_errno(err)); }

IoResult check_syscall(int result) {
  if (result != 0) return from_errno(errno);
  return {};
}

// ------------------------------------------------------------ write guard

struct ReadRegistry {
  std::mutex mutex;
  std::vector<std::string> roots;
};

ReadRegistry &read_registry() {
  static ReadRegistry registry;
  return registry;
}

// ---------------------------------------------------------------- holder

std::atomic<LibraryFs *> installed_fs{nullptr};

// ------------------------------------------------------------ confinement

// The path with symbolic links resolved as far as it exists; the missing
// rest is appended as written.
std::optional<std::string> resolve_existing(const std::string &path, int &err) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) return std::string(resolved);
  if (errno != ENOENT) {
    err = errno;
    return std::nullopt;
  }
  std::optional<std::string_view> name = path_file_name(path);
  std::optional<std::string> parent = path_parent(path);
  if (!name || !parent || parent->empty()) {
    err = ENOENT;
    return std::nullopt;
  }
  std::optional<std::string> resolved_parent = resolve_existing(*parent, err);
  if (!resolved_parent) return std::nullopt;
  return join_path(*resolved_parent, *name);
}

// resolve_existing, each path resolved once: for the checks of many files
// written at once, which mostly lie in one folder below one library folder.
class ResolvedOnce {
 public:
  std::optional<std::string> operator()(const std::string &path, int &err) {
    auto found = resolved_.find(path);
    if (found == resolved_.end()) {
      int failed = 0;
      std::optional<std::string> resolved = resolve_existing(path, failed);
      found = resolved_.emplace(path, std::pair(std::move(resolved), failed)).first;
    }
    if (!found->second.first) err = found->second.second;
    return found->second.first;
  }

 private:
  std::map<std::string, std::pair<std::optional<std::string>, int>> resolved_;
};

enum class Reach {
  AtOrBelow,  // the library folder itself is fine (making folders)
  Below,      // never the library folder itself (removals)
};

// What must hold for a write at `path`: it names something inside the library
// folder, and the folders on the way there stay inside it once symbolic links
// are resolved. The final component is left alone: writes never follow it,
// and a removal or rename takes a link as a link. With `whole_path`, the
// final component is resolved too (making folders walks into existing ones).
// The folders are resolved by `resolve` (resolve_existing, or a
// ResolvedOnce).
template <class Resolve>
IoResult confine(const std::string &root, const std::string &path, Reach reach, bool whole_path, Resolve &&resolve) {
  const IoError outside = IoError::other("it leads outside the library folder");
  std::string absolute_root = absolute_path(root);
  std::string absolute = absolute_path(path);
  auto root_parts = path_components(absolute_root);
  auto parts = path_components(absolute);
  if (!path_at_or_below(absolute, absolute_root)) return std::unexpected(outside);
  for (std::size_t i = root_parts.size(); i < parts.size(); ++i) {
    if (parts[i] == "..") return std::unexpected(outside);
  }
  if (reach == Reach::Below && parts.size() == root_parts.size()) return std::unexpected(outside);

  int err = 0;
  std::optional<std::string> resolved_root = resolve(absolute_root, err);
  if (!resolved_root) return from_errno(err);
  std::string checked = absolute;
  if (!whole_path) {
    std::optional<std::string> parent = path_parent(absolute);
    if (!parent) return std::unexpected(outside);
    checked = *parent;
  }
  std::optional<std::string> resolved = resolve(checked, err);
  if (!resolved) return from_errno(err);
  if (!path_at_or_below(*resolved, *resolved_root)) return std::unexpected(outside);
  return {};
}

IoResult confine(const std::string &root, const std::string &path, Reach reach, bool whole_path) {
  return confine(root, path, reach, whole_path, resolve_existing);
}

FsResult at_path(const std::string &path, IoResult result) {
  if (!result) return std::unexpected(FormatError::io(path, std::move(result).error()));
  return {};
}

// The guarded operations this thread asked for (every one checks its paths
// here first).
thread_local std::uint64_t writes_asked = 0;

// The write guard and the library folder, for one path, its folders
// resolved by `resolve`.
template <class Resolve>
FsResult check_write(const LibraryRoot &library, const std::string &path, Reach reach, bool whole_path,
                     Resolve &&resolve) {
  ++writes_asked;
  if (auto refused = refuse_while_reading(path); !refused) return at_path(path, refused);
  return at_path(path, confine(library.path, path, reach, whole_path, resolve));
}

FsResult check_write(const LibraryRoot &library, const std::string &path, Reach reach, bool whole_path) {
  return check_write(library, path, reach, whole_path, resolve_existing);
}

// Both ends of a move are guarded. A refusal because the library is being
// read names the file that could not be moved, whichever end was refused; a
// target leading outside the library is named itself.
FsResult check_move(const LibraryRoot &library, const std::string &from, const std::string &to) {
  if (auto checked = check_write(library, from, Reach::Below, false); !checked) return checked;
  if (auto refused = refuse_while_reading(to); !refused) return at_path(from, refused);
  return at_path(to, confine(library.path, to, Reach::Below, false));
}

// The atomic write `write` (one of library_fs()) of a path, checked, with
// the library's lock held around it.
template <class Write>
FsResult write_atomically_by(const LibraryRoot &library, const std::string &path, Write &&write) {
  if (auto checked = check_write(library, path, Reach::Below, false); !checked) return checked;
  if (library.lock == nullptr) return at_path(path, write());
  auto hold = library.lock->hold();
  if (!hold) return std::unexpected(std::move(hold).error());
  return at_path(path, write());
}

FsResult write_atomically(const LibraryRoot &library, const std::string &path, std::string_view bytes) {
  return write_atomically_by(library, path, [&] { return library_fs().write_atomic(path, bytes); });
}

}  // namespace

std::uint64_t library_writes_asked_on_this_thread() { return writes_asked; }

// ------------------------------------------------------ plain operations

std::string atomic_temp_path(const std::string &path) {
  std::optional<std::string_view> name = path_file_name(path);
  std::string temp_name = name ? "." + format::to_utf8_lossy(*name) + ".quelp-tmp" : "..quelp-tmp";
  std::optional<std::string> folder = path_parent(path);
  return join_path(folder.value_or(std::string(path)), temp_name);
}

namespace {

// The first steps of an atomic write: the temporary made afresh beside the
// target and filled, not yet flushed. Its open descriptor, or the errno of
// the failure, with a temporary this made removed again.
std::expected<int, int> write_temporary(const std::string &temp, std::string_view bytes) {
  // A file left by an interrupted write is never written through (it could
  // have become a link): the temporary is made exclusively, and one that is
  // there already is removed and made anew. Trying the making first spares
  // the folder a removal of nothing for every file.
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(temp.c_str(), flags, 0666);
  if (fd < 0 && errno == EEXIST) {
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno);
    fd = ::open(temp.c_str(), flags, 0666);
  }
  if (fd < 0) return std::unexpected(errno);
  if (!write_all(fd, bytes)) {
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(err);
  }
  return fd;
}

// Asks the system to start writing the file's bytes to storage, without
// waiting for it; a system without the call, or one that refuses, leaves
// them to the flush that follows.
void start_writing_back(int fd) {
#if defined(__linux__) && defined(SYNC_FILE_RANGE_WRITE)
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
#endif
}

// The last steps of an atomic write: the filled temporary flushed, closed
// and renamed over the target, and the folder flushed so the rename lasts.
// On a failure the temporary is removed and the target left as it was.
IoResult put_temporary_in_place(int fd, const std::string &temp, const std::string &path) {
  auto fail = [&](int err) {
    ::unlink(temp.c_str());
    return from_errno(err);
  };
  if (int err = fsync_retrying(fd)) {
    ::close(fd);
    return fail(err);
  }
  if (::close(fd) != 0) return fail(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  if (std::optional<std::string> folder = path_parent(path)) fsync_folder(*folder);
  return {};
}

}  // namespace

IoResult PlainLibraryFs::write_atomic(const std::string &path, std::string_view bytes) {
  std::string temp = atomic_temp_path(path);
  std::expected<int, int> written = write_temporary(temp, bytes);
  if (!written) return from_errno(written.error());
  return put_temporary_in_place(*written, temp, path);
}

IoResult LibraryFs::write_atomic_in_pieces(const std::string &path, const PieceFiller &fill) {
  std::string bytes;
  const bool keep = fill([&](std::string_view piece) {
    bytes += piece;
    return true;
  });
  if (!keep) return {};
  return write_atomic(path, bytes);
}

IoResult PlainLibraryFs::write_atomic_in_pieces(const std::string &path, const PieceFiller &fill) {
  std::string temp = atomic_temp_path(path);
  std::expected<int, int> made = write_temporary(temp, {});
  if (!made) return from_errno(made.error());
  const int fd = *made;
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return from_errno(err);
  };
  int write_error = 0;
  const bool keep = fill([&](std::string_view piece) {
    if (write_error == 0 && !write_all(fd, piece)) write_error = errno != 0 ? errno : EIO;
    return write_error == 0;
  });
  if (write_error != 0) return fail(write_error);
  if (!keep) {
    ::close(fd);
    ::unlink(temp.c_str());
    return {};
  }
  return put_temporary_in_place(fd, temp, path);
}

IoResult PlainLibraryFs::append(const std::string &path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return from_errno(errno);
  bool written = write_all(fd, bytes);
  int err = errno;
  if (::close(fd) != 0 && written) {
    written = false;
    err = errno;
  }
  if (!written) return from_errno(err);
  return {};
}

IoResult PlainLibraryFs::rename(const std::string &from, const std::string &to) {
  return check_syscall(::rename(from.c_str(), to.c_str()));
}

IoResult PlainLibraryFs::rename_no_replace(const std::string &from, const std::string &to) {
  return check_syscall(::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE));
}

IoResult PlainLibraryFs::copy(const std::string &from, const std::string &to, CopyFlush flush) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return from_errno(errno);
  struct stat st;
  int stat_err = ::fstat(in, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
  if (stat_err != 0) {
    ::close(in);
    return from_errno(stat_err);
  }
  // The target is made anew: a stale file or a link left at its name is
  // removed, never written through, and the new file is created exclusively.
  if (::unlink(to.c_str()) != 0 && errno != ENOENT) {
    int err = errno;
    ::close(in);
    return from_errno(err);
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return from_errno(err);
  }
  int err = 0;
  bool kernel_copy = true;
  for (;;) {
    ssize_t n = kernel_copy ? ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0) : -1;
    if (n < 0 && kernel_copy && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
      kernel_copy = false;
    }
    if (!kernel_copy) {
      char buffer[65536];
      n = ::read(in, buffer, sizeof buffer);
      if (n > 0 && !write_all(out, std::string_view(buffer, static_cast<std::size_t>(n)))) n = -1;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
  }
  if (err == 0 && ::fchmod(out, st.st_mode & 07777) != 0) err = errno;
  // The bytes reach storage before the copy is taken for done: whatever
  // is named after it next (a rename into place, a log line) never names a
  // file cut short by a power loss.
  if (err == 0 && flush == CopyFlush::Flushed) err = fsync_retrying(out);
  if (::close(out) != 0 && err == 0) err = errno;
  ::close(in);
  if (err != 0) return from_errno(err);
  return {};
}

IoResult PlainLibraryFs::remove_file(const std::string &path) { return check_syscall(::unlink(path.c_str())); }

IoResult PlainLibraryFs::remove_dir(const std::string &path) { return check_syscall(::rmdir(path.c_str())); }

IoResult PlainLibraryFs::remove_dir_all(const std::string &path) {
  if (int err = remove_tree_at(AT_FDCWD, path.c_str())) return from_errno(err);
  return {};
}

IoResult PlainLibraryFs::create_dir_all(const std::string &path) {
  if (int err = make_folders(path, 0777)) return from_errno(err);
  return {};
}

IoResult PlainLibraryFs::remove_path(const std::string &path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return remove_dir_all(path);
  return remove_file(path);
}

IoResult TrashLibraryFs::remove_path(const std::string &path) {
  auto trashed = move_to_trash(path);
  if (!trashed) return std::unexpected(std::move(trashed).error());
  return {};
}

void install_library_fs(std::shared_ptr<LibraryFs> fs) {
  // Kept for the rest of the process: readers hold plain pointers to it.
  static std::shared_ptr<LibraryFs> keeper;
  static std::once_flag once;
  std::call_once(once, [&] {
    keeper = std::move(fs);
    installed_fs.store(keeper.get(), std::memory_order_release);
  });
}

LibraryFs &library_fs() {
  static PlainLibraryFs plain;
  LibraryFs *fs = installed_fs.load(std::memory_order_acquire);
  return fs != nullptr ? *fs : plain;
}

// ------------------------------------------------------------ write guard

IoResult refuse_while_reading(std::string_view path) {
  ReadRegistry &registry = read_registry();
  std::lock_guard lock(registry.mutex);
  for (const std::string &root : registry.roots) {
    if (path_at_or_below(path, root))
      return std::unexpected(IoError::other("the library is still being read, so nothing is written to it yet"));
  }
  return {};
}

void end_library_read(std::string_view root) {
  ReadRegistry &registry = read_registry();
  std::lock_guard lock(registry.mutex);
  auto same = path_components(root);
  for (auto it = registry.roots.begin(); it != registry.roots.end(); ++it) {
    if (path_components(*it) == same) {
      registry.roots.erase(it);
      return;
    }
  }
}

ReadRegistration::ReadRegistration(std::string root) : root_(std::move(root)) {
  ReadRegistry &registry = read_registry();
  std::lock_guard lock(registry.mutex);
  registry.roots.push_back(root_);
}

ReadRegistration::ReadRegistration(ReadRegistration &&other) noexcept
    : root_(std::move(other.root_)), active_(other.active_) {
  other.active_ = false;
}

ReadRegistration::~ReadRegistration() {
  if (active_) end_library_read(root_);
}

// ---------------------------------------------------- guarded operations

FsResult append_library_file(const LibraryRoot &library, const std::string &path, std::string_view bytes) {
  if (auto checked = check_write(library, path, Reach::Below, false); !checked) return checked;
  return at_path(path, library_fs().append(path, bytes));
}

FsResult write_library_file_from_vec(const LibraryRoot &library, const std::string &path, std::string_view bytes) {
  return write_atomically(library, path, bytes);
}

FsResult write_library_file_in_pieces(const LibraryRoot &library, const std::string &path, const PieceFiller &fill) {
  return write_atomically_by(library, path, [&] { return library_fs().write_atomic_in_pieces(path, fill); });
}

FsResult write_library_file_from_json(const LibraryRoot &library, const std::string &path,
                                      const format::JsonValue &value) {
  std::string text = format::to_pretty_json(value);
  text.push_back('\n');
  return write_atomically(library, path, text);
}

FsResult write_library_text_file(const LibraryRoot &library, const std::string &path, std::string_view text) {
  return write_atomically(library, path, text);
}

FsResult remove_library_file(const LibraryRoot &library, const std::string &path) {
  if (auto checked = check_write(library, path, Reach::Below, false); !checked) return checked;
  return at_path(path, library_fs().remove_file(path));
}

FsResult create_library_dir(const LibraryRoot &library, const std::string &path) {
  if (auto checked = check_write(library, path, Reach::AtOrBelow, true); !checked) return checked;
  return at_path(path, library_fs().create_dir_all(path));
}

FsResult guarded_remove_dir(const LibraryRoot &library, const std::string &path) {
  if (auto checked = check_write(library, path, Reach::Below, false); !checked) return checked;
  return at_path(path, library_fs().remove_dir(path));
}

FsResult guarded_remove_dir_all(const LibraryRoot &library, const std::string &path) {
  if (auto checked = check_write(library, path, Reach::Below, false); !checked) return checked;
  return at_path(path, library_fs().remove_dir_all(path));
}

FsResult guarded_copy_file(const LibraryRoot &library, const std::string &from, const std::string &to,
                           CopyFlush flush) {
  if (auto checked = check_write(library, to, Reach::Below, false); !checked) return checked;
  return at_path(to, library_fs().copy(from, to, flush));
}

FsResult guarded_remove_path(const LibraryRoot &library, const std::string &path) {
  if (auto checked = check_write(library, path, Reach::Below, false); !checked) return checked;
  return at_path(path, library_fs().remove_path(path));
}

FsResult guarded_rename(const LibraryRoot &library, const std::string &from, const std::string &to) {
  if (auto checked = check_move(library, from, to); !checked) return checked;
  return at_path(from, library_fs().rename(from, to));
}

FsResult guarded_rename_no_replace(const LibraryRoot &library, const std::string &from, const std::string &to) {
  if (auto checked = check_move(library, from, to); !checked) return checked;
  return at_path(from, library_fs().rename_no_replace(from, to));
}

// ------------------------------------------------- many files written at once

namespace {

// Runs step(k) for k in 0 .. count-1 on the scan's workers, at most
// `most` of them, so that waits for the disk overlap.
void on_workers(std::size_t count, const std::function<void(std::size_t)> &step,
                std::size_t most = max_scan_workers) {
  std::atomic<std::size_t> next{0};
  const std::size_t workers = std::min({count, scan_workers(), most});
  run_worker_threads(workers, [&](std::size_t) {
    for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < count;) step(k);
  });
}

// The folders that temporaries lie in, each opened before any temporary in
// it is written, so that flushing the filesystem through it reports a failed
// write-back of any of their bytes, closed or not. A folder that can't be
// opened (or a system without such a flush) has its temporaries flushed one
// by one as they are written.
class FolderFlushes {
 public:
  FolderFlushes() = default;
  FolderFlushes(const FolderFlushes &) = delete;
  FolderFlushes &operator=(const FolderFlushes &) = delete;
  ~FolderFlushes() {
    for (const auto &[folder, fd] : fds_)
      if (fd >= 0) ::close(fd);
  }
  // Opens `folder` unless it was opened before; whether its temporaries are
  // flushed by flush().
  bool open(const std::string &folder) {
#if defined(__linux__)
    auto found = fds_.find(folder);
    if (found == fds_.end())
      found = fds_.emplace(folder, ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
                  .first;
    return found->second >= 0;
#else
    (void)folder;
    return false;
#endif
  }
  // Flushes each opened folder's filesystem once, keeping what came of it.
  void flush() {
    errors_.clear();
#if defined(__linux__)
    for (const auto &[folder, fd] : fds_) {
      if (fd < 0) continue;
      int err = 0;
      while (::syncfs(fd) != 0) {
        if (errno != EINTR) {
          err = errno;
          break;
        }
      }
      errors_[folder] = err;
    }
#endif
  }
  // What the last flush came to for the temporaries in `folder`; 0 for a
  // folder whose temporaries were flushed one by one.
  int flushed(const std::string &folder) const {
    auto found = errors_.find(folder);
    return found != errors_.end() ? found->second : 0;
  }

 private:
  std::map<std::string, int> fds_;
  std::map<std::string, int> errors_;
};

// Whether `folder` is a folder of its own (no link to one) that holds no
// entry.
bool is_empty_folder(const std::string &folder) {
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  DIR *listing = ::opendir(folder.c_str());
  if (listing == nullptr) return false;
  bool empty = true;
  errno = 0;
  while (const dirent *entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  if (errno != 0) empty = false;
  ::closedir(listing);
  return empty;
}

// A folder that is empty when at least this many of its files come in one
// call is written afresh (AtomicFileWrites::State::staging).
constexpr std::size_t fresh_folder_least = 16;

// The most workers that write temporaries into one folder at once.
constexpr std::size_t makers_per_folder = 4;

// A call with fewer files than this has each temporary flushed on its own,
// the flushes overlapped on the writing workers: flushing a whole filesystem
// waits for every dirty page on it, other programs' too, which for a few
// hundred small files costs far more than their own flushes.
constexpr std::size_t whole_flush_least = 256;

}  // namespace

// A temporary written and not yet renamed over its target.
struct AtomicFileWrites::Staged {
  std::size_t result = 0;  // the file's place among every file added
  std::string path;
  std::string temp;
  std::string temp_folder;
};

struct AtomicFileWrites::Writing {
  std::size_t first = 0;            // the result of the call's first file
  std::vector<std::size_t> group;   // the files' places in their call
  std::vector<std::string> paths;   // the targets
  std::vector<std::string_view> bytes;
  std::vector<std::string> temps;
  std::vector<std::string> temp_folders;
  std::vector<unsigned char> whole;  // flushed with the whole filesystem later
  std::vector<int> errors;
  KeptThreadWork beside;
};

struct AtomicFileWrites::State {
  LibraryRoot library;
  ResolvedOnce resolve;  // the library folder and the files' folders, resolved once
  std::optional<LibraryLock::Hold> hold;
  std::vector<FsResult> results;  // one per file added since the last finish
  std::vector<Staged> staged;
  std::set<std::string> temps;  // of `staged`
  FolderFlushes flushes;
  std::unique_ptr<Writing> writing;  // the group written beside the caller, if any
  // Each target folder met since the last renames, with its staging folder
  // when it is written afresh. A folder that was empty (and no link) when
  // many of its files came has them written under their own names into a
  // staging folder beside it, `.{name}.quelp-tmp`, made for this; once they
  // are flushed the staging folder is renamed over the empty one, so that a
  // single rename puts them all in place instead of one rename each, every
  // one waiting for the folder's lock. A folder that gained an entry
  // meanwhile has its files renamed into it one by one after all.
  std::map<std::string, std::optional<std::string>> staging;
  std::size_t files_expected = 0;  // in all the calls, when the caller knows
};

AtomicFileWrites::AtomicFileWrites(LibraryRoot library, std::size_t files_expected)
    : state_(std::make_unique<State>()) {
  state_->library = std::move(library);
  state_->files_expected = files_expected;
}

AtomicFileWrites::~AtomicFileWrites() {
  wait();
  for (const Staged &staged : state_->staged) ::unlink(staged.temp.c_str());
  for (const auto &[folder, staging] : state_->staging)
    if (staging) ::rmdir(staging->c_str());
}

std::pair<std::string, std::string> AtomicFileWrites::temp_path(const std::string &path, const std::string &folder,
                                                                std::size_t files_in_folder) {
  State &state = *state_;
  auto mode = state.staging.find(folder);
  if (mode == state.staging.end()) {
    std::optional<std::string> staging;
    const std::optional<std::string_view> name = path_file_name(path);
    if (files_in_folder >= fresh_folder_least && name && !folder.empty() && is_empty_folder(folder)) {
      std::string candidate = atomic_temp_path(folder);
      // The library folder itself is never written afresh: its staging folder
      // would lie outside the library, which the check refuses. The staging
      // folder is made exclusively: one left by an interrupted write is not
      // used.
      if (check_write(state.library, candidate, Reach::Below, false, state.resolve) &&
          ::mkdir(candidate.c_str(), 0777) == 0)
        staging = std::move(candidate);
    }
    mode = state.staging.emplace(folder, std::move(staging)).first;
  }
  if (!mode->second) return {atomic_temp_path(path), folder};
  return {join_path(*mode->second, *path_file_name(path)), *mode->second};
}

// A group of temporaries, each with its own name, written on workers; the
// caller's bytes stay where they are until the group is taken.
namespace {

// Writes the group's temporaries, each flushed on its own unless it is
// flushed with its whole filesystem later. Only the group is touched.
void write_group(AtomicFileWrites::Writing &writing) {
  // Making a file in a folder holds the folder's lock in the kernel, and
  // more than a few workers making files in one folder only spin waiting
  // for it: a few per folder keep the writing and the making overlapped.
  const std::size_t folders =
      std::set<std::string_view>(writing.temp_folders.begin(), writing.temp_folders.end()).size();
  on_workers(writing.group.size(), [&](std::size_t k) {
    std::expected<int, int> written = write_temporary(writing.temps[k], writing.bytes[k]);
    if (!written) {
      writing.errors[k] = written.error();
      return;
    }
    // A temporary flushed with its whole filesystem later has its bytes
    // set on their way to storage now, so that the flush finds them
    // written or under way instead of starting every file's writing
    // itself. Only a start: the flush still waits for them all.
    if (writing.whole[k]) start_writing_back(*written);
    int err = writing.whole[k] ? 0 : fsync_retrying(*written);
    if (::close(*written) != 0 && err == 0) err = errno;
    if (err != 0) {
      ::unlink(writing.temps[k].c_str());
      writing.errors[k] = err;
    }
  }, makers_per_folder * folders);
}

}  // namespace

void AtomicFileWrites::take_group(Writing &writing) {
  State &state = *state_;
  for (std::size_t k = 0; k < writing.group.size(); ++k) {
    const std::size_t result = writing.first + writing.group[k];
    if (writing.errors[k] != 0) {
      state.temps.erase(writing.temps[k]);
      state.results[result] = at_path(writing.paths[k], from_errno(writing.errors[k]));
    } else {
      state.staged.push_back(
          Staged{result, std::move(writing.paths[k]), std::move(writing.temps[k]), std::move(writing.temp_folders[k])});
    }
  }
}

void AtomicFileWrites::wait() {
  if (!state_->writing) return;
  std::unique_ptr<Writing> writing = std::move(state_->writing);
  writing->beside.wait();
  take_group(*writing);
}

void AtomicFileWrites::add(const std::vector<LibraryFileBytes> &files) { add_files(files, false); }

void AtomicFileWrites::add_beside(const std::vector<LibraryFileBytes> &files) { add_files(files, true); }

void AtomicFileWrites::add_files(const std::vector<LibraryFileBytes> &files, bool beside) {
  wait();
  State &state = *state_;
  const std::size_t first = state.results.size();
  std::vector<std::size_t> allowed;
  for (std::size_t i = 0; i < files.size(); ++i) {
    state.results.push_back(check_write(state.library, files[i].path, Reach::Below, false, state.resolve));
    if (state.results.back()) allowed.push_back(i);
  }
  if (allowed.empty()) return;
  if (state.library.lock != nullptr && !state.hold) {
    auto held = state.library.lock->hold();
    if (!held) {
      for (std::size_t i : allowed) state.results[first + i] = std::unexpected(held.error());
      return;
    }
    state.hold.emplace(std::move(*held));
  }
  // A temporary name met again first has the temporaries before it renamed,
  // so that no two staged writes share a temporary: a path named twice has
  // its later bytes land last, and two names that differ only in bytes that
  // are not UTF-8 (whose temporaries are named alike) are each written with
  // their own bytes.
  std::vector<std::string> folder_of(files.size());
  std::map<std::string_view, std::size_t> per_folder;
  for (std::size_t i : allowed) {
    folder_of[i] = path_parent(files[i].path).value_or(std::string());
    ++per_folder[folder_of[i]];
  }
  std::size_t next = 0;
  while (next < allowed.size()) {
    auto writing = std::make_unique<Writing>();
    writing->first = first;
    while (next < allowed.size()) {
      const std::size_t i = allowed[next];
      auto [temp, temp_folder] = temp_path(files[i].path, folder_of[i], per_folder[folder_of[i]]);
      if (state.temps.contains(temp)) break;
      state.temps.insert(temp);
      writing->temp_folders.push_back(std::move(temp_folder));
      writing->temps.push_back(std::move(temp));
      writing->group.push_back(i);
      writing->paths.push_back(files[i].path);
      writing->bytes.push_back(files[i].bytes);
      ++next;
    }
    if (writing->group.empty()) {
      rename_staged();
      continue;
    }
    writing->whole.assign(writing->group.size(), 0);
    if (std::max(allowed.size(), state.files_expected) >= whole_flush_least)
      for (std::size_t k = 0; k < writing->group.size(); ++k)
        writing->whole[k] = state.flushes.open(writing->temp_folders[k]);
    writing->errors.assign(writing->group.size(), 0);
    // The call's last group may be written beside the caller, who keeps its
    // bytes until the next call.
    if (beside && next == allowed.size()) {
      Writing *group = writing.get();
      if (!writing->beside.start([group] { write_group(*group); })) write_group(*writing);
      state.writing = std::move(writing);
      return;
    }
    write_group(*writing);
    take_group(*writing);
  }
}

void AtomicFileWrites::rename_staged() {
  wait();
  State &state = *state_;
  std::map<std::string, std::optional<std::string>> staging = std::exchange(state.staging, {});
  if (state.staged.empty()) {
    for (const auto &[folder, made] : staging)
      if (made) ::rmdir(made->c_str());
    return;
  }
  state.flushes.flush();
  // Each folder written afresh goes in place whole where its files were
  // flushed; the rename fails, leaving the folder as it is, when the folder
  // is no longer empty.
  std::set<std::string> placed;  // of the staging folders
  std::set<std::string> folders;  // to flush once the renames are done
  for (const auto &[folder, made] : staging) {
    if (!made || state.flushes.flushed(*made) != 0) continue;
    if (::rename(made->c_str(), folder.c_str()) == 0) {
      placed.insert(*made);
      folders.insert(folder);
      if (std::optional<std::string> parent = path_parent(folder)) folders.insert(std::move(*parent));
    }
  }
  std::vector<int> errors(state.staged.size(), 0);
  // Renames within one folder wait on that folder's lock in the kernel, so
  // each folder's files are renamed in turn on one worker, and the folders
  // side by side: workers renaming into one folder would only spin.
  std::map<std::string_view, std::vector<std::size_t>> by_folder;
  for (std::size_t k = 0; k < state.staged.size(); ++k)
    if (!placed.contains(state.staged[k].temp_folder)) by_folder[state.staged[k].temp_folder].push_back(k);
  std::vector<const std::vector<std::size_t> *> folders_staged;
  folders_staged.reserve(by_folder.size());
  for (const auto &[folder, staged] : by_folder) folders_staged.push_back(&staged);
  on_workers(folders_staged.size(), [&](std::size_t g) {
    for (std::size_t k : *folders_staged[g]) {
      const Staged &staged = state.staged[k];
      int err = state.flushes.flushed(staged.temp_folder);
      if (err == 0 && ::rename(staged.temp.c_str(), staged.path.c_str()) != 0) err = errno;
      if (err != 0) {
        ::unlink(staged.temp.c_str());
        errors[k] = err;
      }
    }
  });
  for (std::size_t k = 0; k < state.staged.size(); ++k) {
    const Staged &staged = state.staged[k];
    if (errors[k] != 0) {
      state.results[staged.result] = at_path(staged.path, from_errno(errors[k]));
    } else if (std::optional<std::string> folder = path_parent(staged.path)) {
      folders.insert(std::move(*folder));
    }
  }
  // A staging folder not put in place whole has had its files moved out (or
  // removed on a failure): only the empty folder is left.
  for (const auto &[folder, made] : staging)
    if (made && !placed.contains(*made)) ::rmdir(made->c_str());
  state.staged.clear();
  state.temps.clear();
  for (const std::string &folder : folders) fsync_folder(folder);
}

std::vector<FsResult> AtomicFileWrites::finish() {
  rename_staged();
  state_->hold.reset();
  return std::exchange(state_->results, {});
}

std::vector<FsResult> write_library_files_atomically(const LibraryRoot &library,
                                                     const std::vector<LibraryFileBytes> &files) {
  AtomicFileWrites writes(library);
  writes.add(files);
  return writes.finish();
}

}  // namespace quelp::core
