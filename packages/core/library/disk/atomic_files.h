// Writing many files of a library at once, each atomically, with the waits
// for storage paid once for the whole set rather than twice per file.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/library/disk/fs.h"

namespace quelp::core {

struct LibraryFileBytes {
  std::string path;
  std::string_view bytes;
};

// Writes every file as write_library_file_from_vec writes one, with the same
// promises: the guard asked and the path confined to the library; a fresh
// temporary `.{name}.quelp-tmp` beside the target, made exclusively, filled
// and flushed to storage before it is renamed over the target, so a reader
// sees the old bytes or the new, never a mixture; the folders of the renamed
// files flushed afterwards; this device's lock held around it all, once. The
// flushes are shared: every temporary is written, then all are flushed, then
// all renamed, then each folder flushed once; a call of fewer than 256 files
// (of a set expected to stay under that) flushes each of its temporaries as
// it is written instead, since a whole filesystem's flush waits for other
// writers' pages too. Result i belongs to
// file i: a file that fails leaves its target as it was and no temporary behind
// (unless removing it failed too), and the other files are written all the
// same. A path named twice is written twice, in order, the later bytes
// last; so are two paths whose temporaries are named alike. Flushing the
// folders is never a failure, as in the single write. A folder that is empty
// (and no link) when many of its files come at once has them written under
// their own names into a staging folder `.{folder name}.quelp-tmp` beside it
// instead, which is renamed over the empty folder once they are flushed:
// one rename for them all. Should the folder have gained an entry by then,
// its files are renamed into it one by one after all.
std::vector<FsResult> write_library_files_atomically(const LibraryRoot &library,
                                                     const std::vector<LibraryFileBytes> &files);

// The same write with its files given over several calls, so that the wait
// for storage is paid once for them all: add() checks its files and writes
// their temporaries (taking the lock at the first file that passes its
// checks); finish() flushes every temporary, renames each over its target,
// flushes their folders, lets the lock go and gives what came of every file
// added since the last finish, in the order they were added. No target
// changes before finish(), except that a temporary name met again has the
// files before it finished first. Dropped unfinished, it removes the
// temporaries it wrote and leaves every target as it was.
class AtomicFileWrites {
 public:
  // `files_expected`, when known, is how many files the calls will add in
  // all: with 256 or more, every temporary is flushed with its whole
  // filesystem at the finish, as those of a call of that many files are.
  explicit AtomicFileWrites(LibraryRoot library, std::size_t files_expected = 0);
  AtomicFileWrites(const AtomicFileWrites &) = delete;
  AtomicFileWrites &operator=(const AtomicFileWrites &) = delete;
  ~AtomicFileWrites();

  void add(const std::vector<LibraryFileBytes> &files);
  // add(), but the temporaries of the last files are written on workers
  // while the caller goes on; the caller keeps their bytes unchanged until
  // the next call (wait() included).
  void add_beside(const std::vector<LibraryFileBytes> &files);
  // Waits for the temporaries written beside the caller.
  void wait();
  std::vector<FsResult> finish();

  struct Writing;  // a group of temporaries being written

 private:
  struct Staged;
  struct State;
  void add_files(const std::vector<LibraryFileBytes> &files, bool beside);
  void take_group(Writing &writing);
  // Where the file at `path` in `folder` is written before it is put in
  // place, one of `files_in_folder` files of that folder in this call, and
  // the folder of that temporary.
  std::pair<std::string, std::string> temp_path(const std::string &path, const std::string &folder,
                                                std::size_t files_in_folder);
  void rename_staged();
  std::unique_ptr<State> state_;
};

}  // namespace quelp::core
