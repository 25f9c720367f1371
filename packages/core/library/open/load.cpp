#include "core/library/open/load.h"

#include <sys/stat.h>

#include <optional>

#include "core/library/read/folder_walk.h"
#include "core/library/index/launch_cache.h"
#include "core/library/open/pending_imports.h"
#include "core/library/open/refresh.h"
#include "core/library/disk/settings.h"
#include "core/platform/clock.h"
#include "core/platform/memory.h"
#include "core/trace.h"

namespace quelp::core {

namespace {

std::expected<LibraryModel, format::FormatError> read_and_refresh(const std::string &root,
                                                                  const LibraryOpenOptions &options) {
  // The first refresh's reads of the library folder go on while the launch
  // cache and the settings are read; not for a folder without the settings
  // file, which is no library and is not read further.
  if (options.lock && (options.change_hold == nullptr || !*options.change_hold)) options.lock->note_counter();
  std::optional<RefreshReadsAhead> ahead;
  struct stat settings;
  if (::stat(library_settings_path(root).c_str(), &settings) == 0 && S_ISREG(settings.st_mode)) ahead.emplace(root);
  auto library = read_launch_cache(root, options.device, [] { return static_cast<TimeMs>(now_epoch_millis()); },
                                   options.launch_cache);
  if (!library) return library;
  if (options.lock) library->lock = options.lock;
  if (options.change_hold != nullptr && *options.change_hold) library->change_hold.emplace(std::move(**options.change_hold));
  if (options.utc_offset_source) library->utc_offset_source = options.utc_offset_source;
  library->reading_history = !options.listing_only;
  // The open ends by writing the launch cache (or leaves it to the caller's
  // let-go), or by writing it as it lets a library that failed to open go,
  // so the refreshes it makes on the way leave it to that one write instead
  // of making and comparing it first.
  library->launch_cache_written = monotonic_now();
  auto finished = finish_pending_imports(
      *library,
      [&ahead](LibraryModel &model, bool recent) {
        return refresh_library(model, recent ? RefreshScope::Changed : RefreshScope::Everything,
                               ahead ? &*ahead : nullptr);
      },
      !options.launch_cache_at_let_go);
  if (!finished) {
    drop_library_saving_caches(std::move(*library));
    return std::unexpected(std::move(finished).error());
  }
  return library;
}

}  // namespace

std::expected<LibraryModel, format::FormatError> load_library(const std::string &root,
                                                              const LibraryOpenOptions &options) {
  std::optional<TraceSpan> span = start_trace_span([&] { return "opening " + root; });
  // A share for each worker and one for this thread.
  limit_thread_shares(scan_workers() + 1);
  reserve_thread_memory();
  auto library = read_and_refresh(root, options);
  // A change made soon after the open has its index written with the caches
  // when the library is let go, or by a later write, as one soon after a
  // write is: a command that changes one book writes the index once, beside
  // the launch cache.
  if (library && !library->last_index_write) library->last_index_write = monotonic_now();
  // The refresh's temporaries are freed by now. Their memory stays with the
  // process, to be used again: handing it back would break up the huge pages
  // it lies in, and the library's records beside it would each cost a first
  // use again. What the command needs beyond it comes from a share grown
  // again.
  reserve_thread_memory();
  finish_trace_span(std::move(span));
  return library;
}

}  // namespace quelp::core
