// Files on a Kobo's drive. The drive is outside input: it may hold symbolic
// links put there to make a write land elsewhere. Below the drive's root,
// nothing is written, created or removed through a link: folders are opened
// one component at a time without following links, files are created
// exclusively beside their target and renamed over it, and removals take a
// link away as a link, never what it points to.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/format_error.h"

namespace quelp::core {

using DriveResult = std::expected<void, format::FormatError>;

// An open folder descriptor, closed when it goes out of scope.
class DriveFolder {
 public:
  DriveFolder() = default;
  explicit DriveFolder(int fd) : fd_(fd) {}
  DriveFolder(DriveFolder &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DriveFolder &operator=(DriveFolder &&other) noexcept;
  DriveFolder(const DriveFolder &) = delete;
  DriveFolder &operator=(const DriveFolder &) = delete;
  ~DriveFolder();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Opens `root`/`rel` (a "/"-separated path below the root, "" for the root
// itself): the root as given, every component below it without following a
// link. With `create`, missing folders are made (0777 less umask). A link
// or a file in the way is the I/O error naming that component's path.
std::expected<DriveFolder, format::FormatError> open_drive_folder(const std::string &root, std::string_view rel,
                                                                  bool create);

// The first folder of `root`/`rel` that is a file instead (neither a folder
// nor a link), as a path relative to the root; none when each is a folder,
// or the walk ends at a link or a missing or unreadable entry first.
std::optional<std::string> file_in_place_of_folder(const std::string &root, std::string_view rel);

// Replaces `root`/`rel` with the bytes: `.{name}.quelp-tmp` is created
// exclusively in the file's folder (made when missing), flushed and renamed
// over the target. `mode` is the new file's mode (less umask). A link at the
// target is replaced by the file, never written through.
DriveResult write_drive_file(const std::string &root, std::string_view rel, std::string_view bytes,
                             unsigned mode = 0666);

// Creates `root`/`rel` as a new file with the bytes: fails when anything is
// there already (a link included).
DriveResult create_drive_file(const std::string &root, std::string_view rel, std::string_view bytes, unsigned mode);

// Removes the file (a link as a link). A missing file is success when
// `missing_ok`.
DriveResult remove_drive_file(const std::string &root, std::string_view rel, bool missing_ok = true);

// Removes a folder with everything in it, links as links; a link given as
// `rel` is removed itself. A missing folder is success.
DriveResult remove_drive_tree(const std::string &root, std::string_view rel);

// Removes the folder when it is empty; false when it could not be removed.
bool remove_empty_drive_folder(const std::string &root, std::string_view rel);

// `root`/`rel` as one path text.
std::string drive_path(const std::string &root, std::string_view rel);

}  // namespace quelp::core
