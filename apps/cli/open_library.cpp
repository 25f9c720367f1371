#include "cli/open_library.h"

#include <cinttypes>
#include <cstdio>

#include "cli/device.h"
#include "cli/dirs.h"
#include "core/library/open/load.h"
#include "core/library/disk/lock.h"
#include "core/platform/clock.h"
#include "core/platform/file.h"
#include "core/platform/path.h"
#include "format/result.h"
#include "format/siphash.h"

namespace quelp::cli {

std::string launch_cache_file_name(std::string_view library_folder) {
  char name[64];
  std::snprintf(name, sizeof name, "launch-%016" PRIx64 ".json", format::path_hash(library_folder));
  return name;
}

std::optional<std::string> launch_cache_file(std::string_view library_folder) {
  auto root = cache_root();
  if (!root) return std::nullopt;
  std::string folder = core::join_path(*root, "quelp");
  if (core::make_folders(folder, 0777) != 0) return std::nullopt;
  return core::join_path(folder, launch_cache_file_name(library_folder));
}

std::function<std::int16_t(core::TimeMs)> local_utc_offset_source() {
  return [](core::TimeMs at) { return core::local_utc_offset_minutes(at); };
}

std::expected<core::LibraryModel, CliError> open_library_for_command(const Global& global, bool listing_only,
                                                                     bool for_change) {
  std::string folder = TRY(find_library(global.library));
  format::DeviceId device = TRY(load_this_device_id());
  core::LibraryOpenOptions options{device, launch_cache_file(folder), local_utc_offset_source(), true, listing_only};
  // Without a lock file (no state folder) the library opens as it would;
  // a change then fails at its first write, which needs the lock.
  std::optional<core::LibraryLock::Hold> change_hold;
  if (auto lock = core::LibraryLock::open_for_user(folder, device.view())) {
    options.lock = std::make_shared<core::LibraryLock>(std::move(*lock));
    if (for_change) {
      auto held = options.lock->hold_for_change(change_wait_ms);
      if (!held) return std::unexpected(cli_error_from_format_error(std::move(held).error()));
      if (!*held)
        return std::unexpected(CliError{"Another quelp command has been changing this library for " +
                                            std::to_string(change_wait_ms / 60000) + " minutes.",
                                        "Run this command again when that one has finished."});
      change_hold.emplace(std::move(**held));
      options.change_hold = &change_hold;
    }
  }
  auto library = core::load_library(folder, options);
  if (!library) return std::unexpected(cli_error_from_format_error(std::move(library).error()));
  return std::move(*library);
}

}  // namespace quelp::cli
