#include "core/kobo/drive_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/platform/file.h"
#include "core/platform/path.h"
#include "format/result.h"

namespace quelp::core {

namespace {

using format::FormatError;

struct Split {
  std::string folder;  // relative, "" for the root
  std::string name;
};

std::expected<Split, FormatError> split_rel(const std::string &root, std::string_view rel) {
  std::size_t slash = rel.rfind('/');
  Split split;
  if (slash == std::string_view::npos) {
    split.name = std::string(rel);
  } else {
    split.folder = std::string(rel.substr(0, slash));
    split.name = std::string(rel.substr(slash + 1));
  }
  if (split.name.empty() || split.name == "." || split.name == "..")
    return std::unexpected(FormatError::io_errno(drive_path(root, rel), EINVAL));
  return split;
}

}  // namespace

DriveFolder &DriveFolder::operator=(DriveFolder &&other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

DriveFolder::~DriveFolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::string drive_path(const std::string &root, std::string_view rel) {
  if (rel.empty()) return root;
  return join_path(root, rel);
}

std::expected<DriveFolder, FormatError> open_drive_folder(const std::string &root, std::string_view rel,
                                                          bool create) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FormatError::io_errno(root, errno));
  DriveFolder folder(fd);
  std::string walked;
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t slash = rel.find('/', start);
    std::string_view part = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    start = slash == std::string_view::npos ? rel.size() + 1 : slash + 1;
    if (part.empty() || part == ".") continue;
    walked = walked.empty() ? std::string(part) : walked + "/" + std::string(part);
    if (part == "..") return std::unexpected(FormatError::io_errno(drive_path(root, walked), EINVAL));
    std::string name(part);
    int next = ::openat(folder.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(folder.fd(), name.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(FormatError::io_errno(drive_path(root, walked), errno));
      next = ::openat(folder.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      // O_NOFOLLOW on a link gives ELOOP (or ENOTDIR with O_DIRECTORY).
      return std::unexpected(FormatError::io_errno(drive_path(root, walked), errno));
    }
    folder = DriveFolder(next);
  }
  return folder;
}

std::optional<std::string> file_in_place_of_folder(const std::string &root, std::string_view rel) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DriveFolder folder(fd);
  std::string walked;
  for (std::string_view part : path_components(rel)) {
    if (part == ".." || part == "/") return std::nullopt;
    walked = walked.empty() ? std::string(part) : walked + "/" + std::string(part);
    std::string name(part);
    int next = ::openat(folder.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      struct stat st;
      if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode) ||
          S_ISLNK(st.st_mode))
        return std::nullopt;
      return walked;
    }
    folder = DriveFolder(next);
  }
  return std::nullopt;
}

DriveResult write_drive_file(const std::string &root, std::string_view rel, std::string_view bytes, unsigned mode) {
  Split split = TRY(split_rel(root, rel));
  DriveFolder folder = TRY(open_drive_folder(root, split.folder, true));
  std::string target = drive_path(root, rel);
  std::string temp = "." + split.name + ".quelp-tmp";
  // A file left by an interrupted write is never written through: it is
  // removed and made anew, exclusively.
  if (::unlinkat(folder.fd(), temp.c_str(), 0) != 0 && errno != ENOENT)
    return std::unexpected(FormatError::io_errno(drive_path(root, split.folder.empty() ? temp : split.folder + "/" + temp), errno));
  int fd = ::openat(folder.fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(FormatError::io_errno(target, errno));
  auto fail = [&](int err) -> DriveResult {
    ::unlinkat(folder.fd(), temp.c_str(), 0);
    return std::unexpected(FormatError::io_errno(target, err));
  };
  if (!write_all(fd, bytes)) {
    int err = errno;
    ::close(fd);
    return fail(err);
  }
  if (int err = fsync_retrying(fd)) {
    ::close(fd);
    return fail(err);
  }
  if (::close(fd) != 0) return fail(errno);
  // A folder in the target's place is not replaced.
  struct stat st;
  if (::fstatat(folder.fd(), split.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
    return fail(EISDIR);
  if (::renameat(folder.fd(), temp.c_str(), folder.fd(), split.name.c_str()) != 0) return fail(errno);
  (void)fsync_retrying(folder.fd());
  return {};
}

DriveResult create_drive_file(const std::string &root, std::string_view rel, std::string_view bytes, unsigned mode) {
  Split split = TRY(split_rel(root, rel));
  DriveFolder folder = TRY(open_drive_folder(root, split.folder, true));
  std::string target = drive_path(root, rel);
  int fd = ::openat(folder.fd(), split.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(FormatError::io_errno(target, errno));
  bool written = write_all(fd, bytes);
  int err = errno;
  if (written && fsync_retrying(fd) != 0) {
    written = false;
    err = errno;
  }
  if (::close(fd) != 0 && written) {
    written = false;
    err = errno;
  }
  if (!written) return std::unexpected(FormatError::io_errno(target, err));
  return {};
}

DriveResult remove_drive_file(const std::string &root, std::string_view rel, bool missing_ok) {
  Split split = TRY(split_rel(root, rel));
  auto folder = open_drive_folder(root, split.folder, false);
  if (!folder) {
    const auto *io = folder.error().get<FormatError::Io>();
    if (missing_ok && io != nullptr && io->source.os_error == ENOENT) return {};
    return std::unexpected(std::move(folder).error());
  }
  if (::unlinkat(folder->fd(), split.name.c_str(), 0) != 0) {
    if (missing_ok && errno == ENOENT) return {};
    return std::unexpected(FormatError::io_errno(drive_path(root, rel), errno));
  }
  return {};
}

DriveResult remove_drive_tree(const std::string &root, std::string_view rel) {
  Split split = TRY(split_rel(root, rel));
  auto folder = open_drive_folder(root, split.folder, false);
  if (!folder) {
    const auto *io = folder.error().get<FormatError::Io>();
    if (io != nullptr && io->source.os_error == ENOENT) return {};
    return std::unexpected(std::move(folder).error());
  }
  int err = remove_tree_at(folder->fd(), split.name.c_str());
  if (err != 0 && err != ENOENT) return std::unexpected(FormatError::io_errno(drive_path(root, rel), err));
  return {};
}

bool remove_empty_drive_folder(const std::string &root, std::string_view rel) {
  auto split = split_rel(root, rel);
  if (!split) return false;
  auto folder = open_drive_folder(root, split->folder, false);
  if (!folder) return false;
  return ::unlinkat(folder->fd(), split->name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace quelp::core
