#include "cli/dirs.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/library/open/create.h"
#include "core/library/disk/fs.h"
#include "core/platform/file.h"
#include "core/platform/path.h"
#include "core/platform/user_dirs.h"
#include "format/format_error.h"
#include "format/result.h"
#include "format/utf8.h"

namespace quelp::cli {

namespace {

CliError no_home() { return new_cli_error("Couldn't find your home folder"); }

std::expected<std::string, CliError> root_of(const char* variable, const char* fallback) {
  std::optional<std::string> root = core::xdg_root(variable, fallback);
  if (!root) return std::unexpected(no_home());
  return *root;
}

std::expected<std::string, CliError> make_program_folder(std::expected<std::string, CliError> root,
                                                         std::string_view sub) {
  if (!root) return std::unexpected(std::move(root).error());
  std::string folder = core::join_path(*root, "quelp");
  if (!sub.empty()) folder = core::join_path(folder, sub);
  if (int err = core::make_folders(folder, 0777))
    return std::unexpected(new_cli_error("Couldn't make " + folder + ": " +
                                         format::display_io_error(format::IoError::from_errno(err))));
  return folder;
}

std::string system_text(int err) { return format::display_io_error(format::IoError::from_errno(err)); }

std::expected<std::string, CliError> current_folder() {
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return std::unexpected(new_cli_error(system_text(errno)));
  return std::string(buffer);
}

}  // namespace

std::expected<std::string, CliError> home_folder_or_error() {
  std::optional<std::string> home = core::home_folder();
  if (!home) return std::unexpected(no_home());
  return *home;
}

std::expected<std::string, CliError> config_root() { return root_of("XDG_CONFIG_HOME", ".config"); }
std::expected<std::string, CliError> cache_root() { return root_of("XDG_CACHE_HOME", ".cache"); }
std::expected<std::string, CliError> state_root() { return root_of("XDG_STATE_HOME", ".local/state"); }

std::expected<std::string, CliError> make_cache_folder(std::string_view sub) {
  return make_program_folder(cache_root(), sub);
}

std::expected<std::string, CliError> make_state_folder(std::string_view sub) {
  return make_program_folder(state_root(), sub);
}

std::string expand_home(std::string_view text) {
  if (text.empty() || text.front() != '~') return std::string(text);
  if (text.size() > 1 && text[1] != '/') return std::string(text);
  std::optional<std::string> home = core::home_folder();
  if (!home) return std::string(text);
  std::size_t rest = 1;
  while (rest < text.size() && text[rest] == '/') ++rest;
  if (rest == text.size()) return *home;
  return core::join_path(*home, text.substr(rest));
}

// ---------------------------------------------------------------- config.json

std::optional<std::string> config_library(const ConfigFile& config) {
  const format::JsonValue* library = config.settings.find("library");
  if (library == nullptr || !library->is_string()) return std::nullopt;
  return library->as_string();
}

std::expected<std::string, CliError> config_file_path() {
  std::string root = TRY(config_root());
  return core::join_path(core::join_path(root, "quelp"), "config.json");
}

std::expected<ConfigFile, CliError> read_config_file() { return read_config_file_at(TRY(config_file_path())); }

std::expected<ConfigFile, CliError> read_config_file_at(const std::string& path) {
  auto bytes = core::read_regular_file(path, core::small_file_cap);
  if (!bytes) {
    if (bytes.error().os_error == ENOENT) return ConfigFile{};
    return std::unexpected(new_cli_error("Couldn't read " + path + ": " + format::display_io_error(bytes.error())));
  }
  auto fail = [&](std::string reason) {
    return std::unexpected(cli_error_with_hint(new_cli_error(path + " isn't valid: " + reason),
                                               "Fix it in a text editor, or set it again with `quelp config set`."));
  };
  auto value = format::parse_json(*bytes);
  if (!value) return fail(format::display_json_error(value.error()));
  if (!value->is_object())
    return fail(format::display_json_error(format::json_invalid_type(*value, "a map")));
  return ConfigFile{std::move(value->as_object())};
}

std::expected<void, CliError> write_config_file(const ConfigFile& config) {
  return write_config_file_at(TRY(config_file_path()), config);
}

std::expected<void, CliError> write_config_file_at(const std::string& path, const ConfigFile& config) {
  auto fail = [&](const format::IoError& error) {
    return std::unexpected(new_cli_error("Couldn't write " + path + ": " + format::display_io_error(error)));
  };
  if (std::optional<std::string> folder = core::path_parent(path); folder && !folder->empty())
    if (int err = core::make_folders(*folder, 0777)) return fail(format::IoError::from_errno(err));
  std::string text = format::to_json(format::JsonValue(config.settings), output_json_options());
  text += '\n';
  core::PlainLibraryFs files;
  if (auto written = files.write_atomic(path, text); !written) return fail(written.error());
  return {};
}

// ---------------------------------------------------------------- finding the library

std::expected<std::string, CliError> find_library(const std::optional<std::string>& folder) {
  if (folder) {
    std::string path = expand_home(format::lossy_path_text(*folder));
    if (core::is_library_folder(path)) return path;
    return std::unexpected(
        cli_error_with_hint(new_cli_error("There's no library in " + path), "Make one with `quelp init " + path + "`."));
  }
  std::string here = TRY(current_folder());
  // A book folder's `.quelp` makes it look like a library too; a folder
  // above it with the library's settings is the library then.
  std::optional<std::string> nearest;
  for (std::optional<std::string> at = here; at && !at->empty(); at = core::path_parent(*at)) {
    if (core::holds_library_settings(*at)) return *at;
    if (!nearest && core::is_library_folder(*at)) nearest = *at;
    if (*at == "/") break;
  }
  if (nearest) return *nearest;
  ConfigFile config = TRY(read_config_file());
  if (std::optional<std::string> library = config_library(config)) {
    std::string path = expand_home(*library);
    if (core::is_library_folder(path)) return path;
    return std::unexpected(cli_error_with_hint(
        new_cli_error("The default library, " + path + ", isn't there"),
        "It may be on a drive that's not connected, or still syncing. Set another with `quelp config set library "
        "FOLDER`."));
  }
  return std::unexpected(cli_error_with_hint(
      new_cli_error("This folder isn't in a library"),
      "Go to a library's folder, pass --library, set a default with `quelp config set library FOLDER`, or make a "
      "library here with `quelp init`."));
}

// ---------------------------------------------------------------- collation locale

std::string collation_locale() { return collation_locale_from(process_environment()); }

std::string collation_locale_from(const EnvLookup& env) {
  for (const char* name : {"LC_ALL", "LC_COLLATE", "LANG"}) {
    std::optional<std::string> value = env(name);
    if (!value || value->empty() || !format::is_valid_utf8(*value)) continue;
    std::string locale = value->substr(0, value->find_first_of(".@"));
    if (locale.empty() || locale == "C" || locale == "POSIX") return "en";
    return locale;
  }
  return "en";
}

}  // namespace quelp::cli
