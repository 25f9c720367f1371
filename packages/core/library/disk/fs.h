// Every change quelp makes to files inside a library goes through here: one
// process-wide table of file operations (`LibraryFs`), the write guard, and
// the guarded operations built on both.
//
// The guarded operations are where the file-safety rules live: the path must
// stay inside the library folder, lexically and after resolving symbolic
// links in its folders (a `.quelp` linked to a folder elsewhere is never
// written through); the final component is never followed when writing;
// temporary files are created exclusively; and the library's lock is held
// around each atomic write, whose temporary name is fixed.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "format/format_error.h"

namespace quelp::format {
class JsonValue;
}

namespace quelp::core {

class LibraryLock;

using IoResult = std::expected<void, format::IoError>;

// Whether a copy's bytes are flushed to storage before the copy is done:
// they are, unless the caller changes the copy and flushes it itself
// before anything names it.
enum class CopyFlush : bool { Flushed, LeftToCaller };

// Gives a file's bytes piece by piece, in order, to `put`, which tells
// whether the piece could be taken (none is given after one that could
// not), and tells in the end whether the file is to be put in place.
using PieceFiller = std::function<bool(const std::function<bool(std::string_view)> &put)>;

// The file operations on a library, in their fixed order. Paths are bytes.
class LibraryFs {
 public:
  virtual ~LibraryFs() = default;
  // Writes `.{name}.quelp-tmp` beside the target, flushes it and renames it
  // over the target, then flushes the folder: a reader sees the old bytes or
  // the new, never a mixture.
  virtual IoResult write_atomic(const std::string &path, std::string_view bytes) = 0;
  // The same from pieces: the bytes `fill` gives, put in place only when it
  // says so at the end (otherwise the target is left as it was, which is no
  // failure). These operations gather the pieces and write them whole.
  virtual IoResult write_atomic_in_pieces(const std::string &path, const PieceFiller &fill);
  // Appends at the end, creating the file (0666 less umask); never truncates
  // and never flushes.
  virtual IoResult append(const std::string &path, std::string_view bytes) = 0;
  // Renames a file or folder, replacing a file at `to`.
  virtual IoResult rename(const std::string &from, const std::string &to) = 0;
  // Copies a file's bytes and permission bits over `to`, flushed to storage
  // as `flush` says; the folder is left to the caller, who flushes it once
  // the copy has its final name.
  virtual IoResult copy(const std::string &from, const std::string &to, CopyFlush flush) = 0;
  virtual IoResult remove_file(const std::string &path) = 0;
  // Removes an empty folder.
  virtual IoResult remove_dir(const std::string &path) = 0;
  // Removes a folder with everything in it; links are removed as links, and
  // a link given as `path` is removed itself, never what it points to.
  virtual IoResult remove_dir_all(const std::string &path) = 0;
  // Creates a folder and its missing parents (0777 less umask).
  virtual IoResult create_dir_all(const std::string &path) = 0;
  // A folder (a link to one counts) as remove_dir_all, anything else, or a
  // path whose kind cannot be read, as remove_file.
  virtual IoResult remove_path(const std::string &path) = 0;
  // A rename that fails with EEXIST instead of replacing what is at `to`.
  virtual IoResult rename_no_replace(const std::string &from, const std::string &to) = 0;
};

// The operations as the file system gives them. Holds no state.
class PlainLibraryFs : public LibraryFs {
 public:
  IoResult write_atomic(const std::string &path, std::string_view bytes) override;
  // Each piece goes to the temporary as it comes, so that a large file is
  // never held whole.
  IoResult write_atomic_in_pieces(const std::string &path, const PieceFiller &fill) override;
  IoResult append(const std::string &path, std::string_view bytes) override;
  IoResult rename(const std::string &from, const std::string &to) override;
  IoResult copy(const std::string &from, const std::string &to, CopyFlush flush) override;
  IoResult remove_file(const std::string &path) override;
  IoResult remove_dir(const std::string &path) override;
  IoResult remove_dir_all(const std::string &path) override;
  IoResult create_dir_all(const std::string &path) override;
  IoResult remove_path(const std::string &path) override;
  IoResult rename_no_replace(const std::string &from, const std::string &to) override;
};

// The command line's operations: as the plain ones, except that remove_path
// moves the file or folder to the user's Trash.
class TrashLibraryFs : public PlainLibraryFs {
 public:
  IoResult remove_path(const std::string &path) override;
};

// Sets the process-wide operations; only the first call counts. Until then
// the plain operations serve.
void install_library_fs(std::shared_ptr<LibraryFs> fs);
LibraryFs &library_fs();

// ---------------------------------------------------------------- write guard

// Refuses a path at or below a library registered as still being read.
// Nothing registers one today, so it lets every write pass; every guarded
// write asks it all the same.
IoResult refuse_while_reading(std::string_view path);
// Removes one registration of `root`.
void end_library_read(std::string_view root);

// A library registered as being read, for as long as the value lives.
class ReadRegistration {
 public:
  explicit ReadRegistration(std::string root);
  ReadRegistration(ReadRegistration &&other) noexcept;
  ReadRegistration &operator=(ReadRegistration &&) = delete;
  ~ReadRegistration();

 private:
  std::string root_;
  bool active_ = true;
};

// ---------------------------------------------------------- guarded operations

// The library a guarded operation writes into.
struct LibraryRoot {
  std::string path;  // the library folder; every path written must lie below it
  // This device's lock of the library, held around atomic writes. Callers
  // that own a library model pass its lock.
  LibraryLock *lock = nullptr;
};

using FsResult = std::expected<void, format::FormatError>;

// Each checks its path(s) against the write guard and the library folder,
// then runs one LibraryFs operation. Any failure is the I/O error at the path.
FsResult append_library_file(const LibraryRoot &library, const std::string &path, std::string_view bytes);
FsResult write_library_file_from_vec(const LibraryRoot &library, const std::string &path, std::string_view bytes);
// The atomic write from pieces (LibraryFs::write_atomic_in_pieces).
FsResult write_library_file_in_pieces(const LibraryRoot &library, const std::string &path, const PieceFiller &fill);
// Pretty JSON and a final newline.
FsResult write_library_file_from_json(const LibraryRoot &library, const std::string &path,
                                      const format::JsonValue &value);
FsResult write_library_text_file(const LibraryRoot &library, const std::string &path, std::string_view text);
FsResult remove_library_file(const LibraryRoot &library, const std::string &path);
FsResult create_library_dir(const LibraryRoot &library, const std::string &path);
FsResult guarded_remove_dir(const LibraryRoot &library, const std::string &path);
// Never removes the library folder itself.
FsResult guarded_remove_dir_all(const LibraryRoot &library, const std::string &path);
FsResult guarded_copy_file(const LibraryRoot &library, const std::string &from, const std::string &to,
                           CopyFlush flush = CopyFlush::Flushed);
// Never removes the library folder itself.
FsResult guarded_remove_path(const LibraryRoot &library, const std::string &path);
FsResult guarded_rename(const LibraryRoot &library, const std::string &from, const std::string &to);
// Refuses, with EEXIST, to replace what is at `to`.
FsResult guarded_rename_no_replace(const LibraryRoot &library, const std::string &from, const std::string &to);

// How many guarded operations this thread has asked for so far, refused or
// not: two counts that are equal tell that the thread wrote nothing to any
// library between them.
std::uint64_t library_writes_asked_on_this_thread();

// The temporary name of an atomic write of `path`: ".{file name}.quelp-tmp"
// beside it (invalid UTF-8 in the name shown as U+FFFD), "..quelp-tmp" for
// a path without a file name.
std::string atomic_temp_path(const std::string &path);

}  // namespace quelp::core
