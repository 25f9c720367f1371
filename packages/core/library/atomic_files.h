// Writing many files of a library at once, each atomically, with the waits
// for storage paid once for the whole set rather than twice per file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/library/fs.h"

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
// all renamed, then each folder flushed once. Result i belongs to file i: a
// file that fails leaves its target as it was and no temporary behind
// (unless removing it failed too), and the other files are written all the
// same. A path named twice is written twice, in order, the later bytes
// last; so are two paths whose temporaries are named alike. Flushing the
// folders is never a failure, as in the single write.
std::vector<FsResult> write_library_files_atomically(const LibraryRoot &library,
                                                     const std::vector<LibraryFileBytes> &files);

}  // namespace quelp::core
