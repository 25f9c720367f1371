// `init [FOLDER]`: makes a new library, registers this machine in it and
// writes its skill files.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/device.h"
#include "cli/dispatcher.h"
#include "cli/open_library.h"
#include "cli/output.h"
#include "cli/result_printers.h"
#include "core/library/open/create.h"
#include "core/library/open/pending_imports.h"
#include "core/platform/file.h"
#include "core/platform/path.h"
#include "core/library/changes/skill.h"
#include "format/format_error.h"
#include "format/result.h"

namespace quelp::cli {

namespace {

CliError io_error(int err) { return cli_error_from_io(format::IoError::from_errno(err)); }

std::optional<std::string> real_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// The folder an absolute path names, resolved as far as it exists: the
// longest leading part that exists with its links and ".." resolved, then the
// rest taken lexically ("." dropped, ".." going up one folder). So the
// folders above it are the folders the path will really lie in.
std::string resolve_existing_prefix(const std::string& absolute) {
  std::vector<std::string_view> parts = core::path_components(absolute);
  std::string base = "/";
  std::size_t rest = 1;
  for (std::size_t k = parts.size(); k >= 1; --k) {
    std::string prefix;
    for (std::size_t i = 0; i < k; ++i) prefix = core::join_path(prefix, parts[i]);
    if (std::optional<std::string> resolved = real_path(prefix)) {
      base = *resolved;
      rest = k;
      break;
    }
  }
  for (std::size_t i = rest; i < parts.size(); ++i) {
    if (parts[i] == "..") base = core::path_parent(base).value_or("/");
    else base = core::join_path(base, parts[i]);
  }
  return base;
}

CliError book_folders_error(const std::string& target, const std::vector<std::string>& folders) {
  std::string named;
  for (std::size_t i = 0; i < folders.size() && i < 3; ++i) {
    if (i) named += ", ";
    named += folders[i];
  }
  return cli_error_with_hint(
      new_cli_error(target + " holds books from a Quelp library, but not their hidden .quelp folders: " + named),
      "They may still be syncing. If not, check that your sync settings include hidden folders.");
}

// Registers this machine in the new library, writes its skill files and says
// what was made.
std::expected<int, CliError> finish_new_library(core::LibraryModel& library, const std::string& canonical,
                                                OutputMode mode) {
  TRY_VOID(register_this_device(library));
  if (auto skill = core::install_skill_files(library); !skill)
    return std::unexpected(cli_error_from_format_error(std::move(skill).error()));

  const std::string path_text = format::lossy_path_text(canonical);
  if (mode == OutputMode::Json) {
    print_json_text(library_made_json(path_text, library.books.size()));
  } else {
    std::string made = "Made a library in " + path_text + "\n";
    write_stdout(mode == OutputMode::Table ? escape_controls(made, true) : made);
    write_stderr("Open it in the Quelp app to add books, or see them here with `quelp books`.\n");
  }
  return 0;
}

}  // namespace

std::expected<int, CliError> run_init_command(const std::optional<std::string>& folder, OutputMode mode) {
  char here[PATH_MAX];
  if (::getcwd(here, sizeof here) == nullptr) return std::unexpected(io_error(errno));
  const std::string target = folder ? core::join_path(here, *folder) : std::string(here);
  const std::string shown = format::lossy_path_text(target);
  // The folder the target really names; it is tested and made, so that a
  // ".." after a folder that does not exist yet makes no folder on the way.
  const std::string resolved = resolve_existing_prefix(target);

  if (core::is_library_folder(resolved))
    return std::unexpected(
        cli_error_with_hint(new_cli_error(shown + " is already a library"), "See its books with `quelp books`."));
  for (std::optional<std::string> above = core::path_parent(resolved); above && !above->empty();
       above = core::path_parent(*above)) {
    if (core::is_library_folder(*above))
      return std::unexpected(cli_error_with_hint(
          new_cli_error(shown + " is inside the library in " + format::lossy_path_text(*above)),
          "A library can't hold another. Pick a folder outside it."));
    if (*above == "/") break;
  }

  if (int err = core::make_folders(resolved, 0777))
    return std::unexpected(new_cli_error("Couldn't make " + shown + ": " +
                                         format::display_io_error(format::IoError::from_errno(err))));
  std::optional<std::string> canonical = real_path(resolved);
  if (!canonical) return std::unexpected(io_error(errno));

  format::DeviceId device = TRY(load_this_device_id());
  core::LibraryOpenOptions options{std::move(device), launch_cache_file(*canonical), local_utc_offset_source()};
  auto library = core::create_library(*canonical, options);
  if (!library) {
    if (const auto* folders = library.error().get<format::FormatError::BookFoldersWithoutAppFolder>())
      return std::unexpected(book_folders_error(format::lossy_path_text(*canonical), folders->folders));
    return std::unexpected(cli_error_from_format_error(std::move(library).error()));
  }
  std::expected<int, CliError> result = finish_new_library(*library, *canonical, mode);
  core::drop_library_saving_caches(std::move(*library));
  return result;
}

}  // namespace quelp::cli
