// Bringing an opened library up to date with its folder. The refresh takes
// in the index file when it changed, folds the library's own logs, finds the
// book folders, reads the logs of those whose listing changed on worker
// threads, settles every book whose folders were read or vanished (also a
// book found in several folders), checks those books' files, keeps the
// index current, writes the launch cache, releases held-back books and
// finds covers. A problem with one file or folder never stops it: each
// becomes an issue of the library's issue list, which is rebuilt by every
// refresh.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/library/model/model.h"
#include "format/format_error.h"

namespace quelp::core {

// How much a refresh reads again.
enum class RefreshScope : std::uint8_t {
  // Every book folder, every book and every index entry; the per-book
  // caches are emptied and the time of this full check is kept.
  Everything,
  // Only the folders whose listing changed and the books they concern.
  Changed,
};

// "Everything" or "Changed".
std::string_view refresh_scope_name(RefreshScope scope);

// Refreshes the library in place. `Changed` becomes `Everything` when the
// library's merges or deletions changed. Only the covers step can fail it;
// everything before has been done then.
std::expected<void, format::FormatError> refresh_library(LibraryModel &library, RefreshScope scope);

// What a refresh reads of the library folder beside its first steps (the
// book folders found, the covers cache listed and, for a library whose
// index was not read yet, the index file), started as soon as the folder is
// known, so that opening a library reads them while it reads its launch
// cache. Only reads: it may go on while anything else is read.
class RefreshReadsAhead {
 public:
  explicit RefreshReadsAhead(std::string root);
  RefreshReadsAhead(const RefreshReadsAhead &) = delete;
  RefreshReadsAhead &operator=(const RefreshReadsAhead &) = delete;
  ~RefreshReadsAhead();
  struct Work;

 private:
  friend std::expected<void, format::FormatError> refresh_library(LibraryModel &, RefreshScope,
                                                                  RefreshReadsAhead *);
  std::unique_ptr<Work> work_;
};

// The refresh after a change that altered only the book folders `folders`
// (relative to the root), begun when this device's last sequence was
// `since`. While the last refresh's walk still holds (that refresh kept it
// and no event was recorded between it and `since`) and every folder named
// is still a book folder, only the folders named, and any whose listing
// was not kept, are listed and read again: every other folder keeps its
// record and what the walk found beside the book folders stands, which
// gives what a Changed refresh gives when nothing else changed the library
// meanwhile. A book changed by hand meanwhile elsewhere is taken in by the
// next refresh that lists its folder. Otherwise it is a Changed refresh.
// Either way the index is left to be written when the library is let go.
std::expected<void, format::FormatError> refresh_book_folders(LibraryModel &library,
                                                              const std::vector<std::string> &folders,
                                                              std::uint64_t since);

// The refresh, taking what `ahead` (when given, and not yet taken) read of
// the same library folder, before anything of it changed.
std::expected<void, format::FormatError> refresh_library(LibraryModel &library, RefreshScope scope,
                                                         RefreshReadsAhead *ahead);

}  // namespace quelp::core
