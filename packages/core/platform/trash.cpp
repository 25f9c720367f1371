#include "core/platform/trash.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "core/platform/file.h"
#include "core/platform/path.h"
#include "core/platform/user_dirs.h"
#include "format/result.h"
#include "format/text_helpers.h"

namespace quelp::core {

using format::IoError;

namespace {

const char no_trash_text[] = "its drive has no Trash";

struct TrashPlace {
  std::string folder;     // holds files/ and info/
  std::string info_path;  // the Path= value before encoding
};

bool is_real_folder(const std::string &path, struct stat &st) {
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The device of the folder, or of its nearest existing ancestor.
std::optional<dev_t> device_of_nearest(std::string path) {
  for (;;) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return st.st_dev;
    std::optional<std::string> parent = path_parent(path);
    if (!parent || parent->empty() || *parent == path) return std::nullopt;
    path = *parent;
  }
}

// The folder of a per-user trash below a mount's top: made when missing, and
// used only when it is a real folder of this user.
bool usable_user_trash(const std::string &folder) {
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT || ::mkdir(folder.c_str(), 0700) != 0) return false;
    if (::lstat(folder.c_str(), &st) != 0) return false;
  }
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
}

std::expected<TrashPlace, IoError> find_trash(const std::string &item, const std::string &parent, dev_t device) {
  std::optional<std::string> data = data_root();
  if (!data) return std::unexpected(IoError::other(no_trash_text));
  std::string home_trash = join_path(*data, "Trash");
  if (device_of_nearest(home_trash) == device) {
    if (int err = make_folders(home_trash, 0700)) return std::unexpected(IoError::from_errno(err));
    return TrashPlace{home_trash, item};
  }
  // Another file system: find its top, the highest folder on the same device.
  std::string top = parent;
  while (top != "/") {
    std::optional<std::string> up = path_parent(top);
    struct stat st;
    if (!up || ::stat(up->c_str(), &st) != 0 || st.st_dev != device) break;
    top = *up;
  }
  std::string relative = item.substr(top == "/" ? 1 : top.size() + 1);
  std::string uid = std::to_string(::getuid());
  struct stat st;
  std::string shared = join_path(top, ".Trash");
  if (is_real_folder(shared, st) && (st.st_mode & S_ISVTX) != 0) {
    std::string own = join_path(shared, uid);
    if (usable_user_trash(own)) return TrashPlace{own, relative};
  }
  std::string own = join_path(top, ".Trash-" + uid);
  if (usable_user_trash(own)) return TrashPlace{own, relative};
  return std::unexpected(IoError::other(no_trash_text));
}

std::string deletion_date_now() {
  time_t now = ::time(nullptr);
  struct tm local;
  char text[32] = "";
  if (localtime_r(&now, &local) != nullptr) strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

bool write_all(int fd, const std::string &bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::expected<std::string, IoError> move_to_trash(const std::string &path) {
  std::string absolute = absolute_path(path);
  std::optional<std::string_view> name = path_file_name(absolute);
  std::optional<std::string> parent = path_parent(absolute);
  if (!name || !parent) return std::unexpected(IoError::from_errno(EINVAL));
  char resolved[PATH_MAX];
  if (::realpath(parent->c_str(), resolved) == nullptr) return std::unexpected(IoError::from_errno(errno));
  std::string item = join_path(resolved, *name);
  struct stat st;
  if (::lstat(item.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));

  TrashPlace place = TRY(find_trash(item, resolved, st.st_dev));
  std::string files = join_path(place.folder, "files");
  std::string info = join_path(place.folder, "info");
  for (const std::string &folder : {files, info}) {
    if (int err = make_folders(folder, 0700)) return std::unexpected(IoError::from_errno(err));
    struct stat folder_st;
    if (!is_real_folder(folder, folder_st)) return std::unexpected(IoError::other(no_trash_text));
  }

  std::string contents =
      "[Trash Info]\nPath=" + format::percent_encode_path(place.info_path) + "\nDeletionDate=" + deletion_date_now() + "\n";
  for (unsigned number = 1;; ++number) {
    std::string entry(*name);
    if (number > 1) entry += "." + std::to_string(number);
    std::string info_file = join_path(info, entry + ".trashinfo");
    std::string target = join_path(files, entry);
    // The info file is the reservation: whoever creates it owns the name.
    int fd = ::open(info_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    struct stat existing;
    if (::lstat(target.c_str(), &existing) == 0) {
      // A leftover without its info file: leave it and take the next name.
      ::close(fd);
      ::unlink(info_file.c_str());
      continue;
    }
    bool written = write_all(fd, contents);
    int write_err = errno;
    if (::close(fd) != 0 && written) {
      written = false;
      write_err = errno;
    }
    if (!written) {
      ::unlink(info_file.c_str());
      return std::unexpected(IoError::from_errno(write_err));
    }
    if (::renameat2(AT_FDCWD, item.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    int err = errno;
    ::unlink(info_file.c_str());
    if (err == EEXIST) continue;
    if (err == EXDEV) return std::unexpected(IoError::other(no_trash_text));
    return std::unexpected(IoError::from_errno(err));
  }
}

}  // namespace quelp::core
