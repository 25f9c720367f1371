#include "core/library/open/create.h"

#include <sys/stat.h>

#include "core/library/read/folder_logs.h"
#include "core/library/disk/fs.h"
#include "core/library/model/library_events.h"
#include "core/library/model/scan.h"
#include "core/library/disk/settings.h"
#include "core/library/disk/walk.h"
#include "core/platform/file.h"
#include "core/platform/path.h"
#include "format/json.h"

namespace quelp::core {

bool holds_library_settings(std::string_view folder) {
  std::string app_folder = join_path(folder, ".quelp");
  struct stat st;
  return ::stat(join_path(app_folder, "quelp.json").c_str(), &st) == 0 ||
         ::stat(join_path(app_folder, ".quelp.json.icloud").c_str(), &st) == 0;
}

bool is_library_folder(std::string_view folder) {
  return holds_library_settings(folder) || FolderListing(join_path(folder, ".quelp")).next().has_value();
}

std::expected<LibraryModel, format::FormatError> create_library(const std::string &folder,
                                                                const LibraryOpenOptions &options) {
  if (is_library_folder(folder)) return std::unexpected(format::FormatError::invalid("new library", folder));
  LibraryTree tree = walk_library_tree(folder);
  if (!tree.folders_without_app_folder.empty()) {
    std::vector<std::string> relative;
    for (const std::string &path : tree.folders_without_app_folder) relative.push_back(path_relative_to(folder, path));
    return std::unexpected(format::FormatError::book_folders_without_app_folder(std::move(relative)));
  }
  LibraryRoot root{folder, nullptr};
  if (auto made = create_library_dir(root, join_path(folder, ".quelp")); !made)
    return std::unexpected(std::move(made).error());
  format::JsonObject settings;
  settings.insert_or_assign("version", format::JsonValue(library_format_version));
  if (auto written = write_library_file_from_json(root, library_settings_path(folder), format::JsonValue(settings));
      !written)
    return std::unexpected(std::move(written).error());
  return load_library(folder, options);
}

std::expected<void, format::FormatError> forget_device(LibraryModel &library, const format::DeviceId &device) {
  if (device == library.device) return std::unexpected(format::FormatError::invalid("device to forget", "this device"));
  return record_library_event(library,
                              format::make_event<format::EventKind::DeviceForgotten>(format::DeviceForgotten{device}));
}

}  // namespace quelp::core
