// Reading the library's files safely, and flushing files to storage.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "format/format_error.h"

namespace quelp::core {

// Caps on what is read from a library: logs, the index and the launch cache
// may be large; settings, Book.md, Edition.md and the like never are.
inline constexpr std::size_t large_file_cap = 256u * 1024 * 1024;
inline constexpr std::size_t small_file_cap = 16u * 1024 * 1024;

// Reads a whole regular file. A symbolic link, a folder, a device or a FIFO
// is refused without being followed or blocked on, and a file larger than
// `cap` bytes is an error rather than a huge allocation. With `status`, the
// open file's status is put there too, as it was before the read.
std::expected<std::string, format::IoError> read_regular_file(const std::string &path, std::size_t cap,
                                                              struct stat *status = nullptr);

// Opens a regular file for reading as read_regular_file would read it, with
// the same refusals, so that it can be read a piece at a time: the caller
// owns the descriptor.
std::expected<int, format::IoError> open_regular_file_within(const std::string &path, std::size_t cap);

// Bytes kept in a mapping of their own rather than in the allocator's
// memory: when let go, every page goes back to the system at once instead
// of staying with the process as free room. For a large text read once and
// parsed (the index, the launch cache), whose room the allocator would
// otherwise keep for the rest of the run.
class MappedBytes {
 public:
  MappedBytes() = default;
  MappedBytes(MappedBytes &&other) noexcept;
  MappedBytes &operator=(MappedBytes &&other) noexcept;
  MappedBytes(const MappedBytes &) = delete;
  MappedBytes &operator=(const MappedBytes &) = delete;
  ~MappedBytes();

  std::string_view view() const { return {data_, size_}; }
  char *data() { return data_; }
  std::size_t size() const { return size_; }
  // Makes the bytes `size` long, keeping those before it; false when the
  // system refuses the room. New bytes are zero.
  bool resize(std::size_t size);

 private:
  char *data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;  // bytes of the mapping, whole pages
};

// read_regular_file, the bytes in a mapping of their own.
std::expected<MappedBytes, format::IoError> read_regular_file_mapped(const std::string &path, std::size_t cap);

// Creates a folder and its missing parents with `mode` (less the umask); an
// existing folder is success. The errno of the failure, else 0.
int make_folders(const std::string &path, unsigned mode);

// Writes all the bytes, repeating after short writes and interruptions;
// false with errno set on failure (EIO for a write that wrote nothing).
bool write_all(int fd, std::string_view bytes);

// fsync, repeated while interrupted by a signal; the errno on failure, else 0.
int fsync_retrying(int fd);

// Opens a folder and flushes it, so that a rename inside it reaches storage.
// Failures are ignored: the change itself is already made.
void fsync_folder(const std::string &folder);

// Removes what `name` names below the folder `parent_fd` (AT_FDCWD for the
// current folder), a folder with everything in it, never following a link:
// a link is removed as a link. The errno of the first failure, else 0.
int remove_tree_at(int parent_fd, const char *name);

// Calls `visit(folder_fd, name, stat)` for each entry of the open folder
// `fd` (taken over and closed), in the order the file system lists them;
// `stat` is the entry's own (a link not followed), or null when it can't be
// read.
void for_each_folder_entry(int fd, const std::function<void(int, const char *, const struct stat *)> &visit);

// What an entry of a folder is: the listing's own word for it where it
// gives one, else its status read without following a link; `Unknown` when
// neither can be had.
enum class EntryKind { Regular, Folder, Other, Unknown };

// As `for_each_folder_entry`, giving each entry's kind instead of its status,
// so that an entry's status is read only where the listing doesn't tell its
// kind.
void for_each_typed_entry(int fd, const std::function<void(int, const char *, EntryKind)> &visit);

// The entries of an open folder, "." and ".." among them, read from the
// system in large batches into the caller's room: without a directory
// stream's setup for each folder (a status read, two descriptor flag calls
// and a buffer taken from the heap). The folder stays the caller's to close.
class FolderEntryBatches {
 public:
  enum class Next { Entry, End, Failed };
  FolderEntryBatches(int fd, std::span<char> room) : fd_(fd), room_(room) {}
  // The next entry: its stored name (valid until the next call) and its
  // type as listed (DT_UNKNOWN where the file system gives none); End after
  // the last, Failed when the folder could not be read on.
  Next next(const char *&name, unsigned char &type);

 private:
  int fd_;
  std::span<char> room_;
  std::size_t got_ = 0;  // bytes of entries in the room
  std::size_t at_ = 0;   // where the next entry starts
};

}  // namespace quelp::core
