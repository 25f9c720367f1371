#include "cli/open_library.h"

#include <cinttypes>
#include <cstdio>

#include "cli/device.h"
#include "cli/dirs.h"
#include "core/library/load.h"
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

std::expected<core::LibraryModel, CliError> open_library_for_command(const Global& global, bool listing_only) {
  std::string folder = TRY(find_library(global.library));
  format::DeviceId device = TRY(load_this_device_id());
  core::LibraryOpenOptions options{std::move(device), launch_cache_file(folder), local_utc_offset_source(), true,
                                   listing_only};
  auto library = core::load_library(folder, options);
  if (!library) return std::unexpected(cli_error_from_format_error(std::move(library).error()));
  return std::move(*library);
}

}  // namespace quelp::cli
