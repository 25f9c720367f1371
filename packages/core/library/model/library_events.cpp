#include "core/library/model/library_events.h"

#include <sys/stat.h>

#include <optional>

#include "core/library/model/journal.h"
#include "core/library/disk/lock.h"
#include "core/library/model/state.h"

namespace quelp::core {

std::expected<void, format::FormatError> record_library_event(LibraryModel &library, format::Event event) {
  const std::string log_path = book_log_path(library, library.root);

  // Held across both appends, so that of two processes starting the log
  // only one writes its log.started.
  std::optional<LibraryLock::Hold> hold;
  if (library.writable) {
    auto root = model_library_root(library);
    if (!root) return std::unexpected(std::move(root).error());
    auto held = root->lock->hold();
    if (!held) return std::unexpected(std::move(held).error());
    hold.emplace(std::move(*held));
  }

  struct stat st;
  if (::stat(log_path.c_str(), &st) != 0) {
    auto started =
        append_log_event(library, log_path, format::make_event<format::EventKind::LogStarted>(format::LogStarted{}));
    if (!started) return std::unexpected(std::move(started).error());
  }
  auto written = append_log_event(library, log_path, std::move(event));
  if (!written) return std::unexpected(std::move(written).error());
  fold_library_event(library.state, *written);
  library.held_back.clear();
  return {};
}

}  // namespace quelp::core
