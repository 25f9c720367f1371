#include "core/library/disk/tagged_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/library/disk/lock.h"
#include "core/platform/file.h"
#include "core/platform/path.h"

namespace quelp::core {

using format::FormatError;

std::expected<void, FormatError> write_audio_tags_atomically(const LibraryRoot& library, const std::string& path,
                                                             const format::MetadataChanges& patch,
                                                             const std::optional<CoverImage>& cover,
                                                             bool keep_track_title) {
  // The copy's name is fixed, so two processes tagging one file would write
  // into one copy: the library's lock is held from the copy to the rename.
  std::optional<LibraryLock::Hold> hold;
  if (library.lock != nullptr) {
    auto held = library.lock->hold();
    if (!held) return std::unexpected(std::move(held).error());
    hold.emplace(std::move(*held));
  }
  const std::string copy = tag_copy_path(path);
  // The copy is flushed once its tags are written.
  if (auto copied = guarded_copy_file(library, path, copy, CopyFlush::LeftToCaller); !copied) return copied;
  std::expected<void, FormatError> result = write_audio_tags(copy, patch, cover, keep_track_title);
  if (result) {
    // The new bytes reach the disk before the name points at them.
    const int fd = ::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      const int err = fsync_retrying(fd);
      ::close(fd);
      if (err != 0) result = std::unexpected(FormatError::io_errno(copy, err));
    } else {
      result = std::unexpected(FormatError::io_errno(copy, errno));
    }
  }
  if (result) result = guarded_rename(library, copy, path);
  if (!result) {
    (void)remove_library_file(library, copy);
    return result;
  }
  if (std::optional<std::string> folder = path_parent(path)) fsync_folder(*folder);
  return {};
}

}  // namespace quelp::core
