// What the program keeps for this user on this machine, outside any library:
// the configuration, cache and state folders, this machine's settings file
// `quelp/config.json` with the `config` command, the search for the library a
// command works on, and the locale that names are sorted by.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cli/grammar/cli_error.h"
#include "cli/grammar/commands.h"
#include "cli/grammar/parser.h"
#include "cli/output.h"
#include "format/json.h"

namespace quelp::cli {

// HOME when set and not empty, else the user database's home folder;
// "Couldn't find your home folder" without either.
std::expected<std::string, CliError> home_folder_or_error();

// The roots: XDG_CONFIG_HOME, XDG_CACHE_HOME and XDG_STATE_HOME when they
// hold an absolute path, else .config, .cache and .local/state in the home
// folder. A home folder is needed either way.
std::expected<std::string, CliError> config_root();
std::expected<std::string, CliError> cache_root();
std::expected<std::string, CliError> state_root();

// `quelp/{sub}` under the cache or state root (`quelp` itself for an empty
// sub-folder), made with its missing parents; "Couldn't make {}: {}".
std::expected<std::string, CliError> make_cache_folder(std::string_view sub);
std::expected<std::string, CliError> make_state_folder(std::string_view sub);

// A leading "~" or "~/" to the home folder (slashes after the tilde skipped);
// anything else, "~user" too, unchanged, and unchanged without a home folder.
std::string expand_home(std::string_view text);

// This machine's settings: every member of the file, in name order. The one
// setting read is `library`, the default library folder.
struct ConfigFile {
  format::JsonObject settings;
};

// `library` when it is a JSON string; otherwise none.
std::optional<std::string> config_library(const ConfigFile& config);

std::expected<std::string, CliError> config_file_path();
// A missing file reads as an empty ConfigFile.
std::expected<ConfigFile, CliError> read_config_file();
std::expected<ConfigFile, CliError> read_config_file_at(const std::string& path);
// Written whole to a temporary file beside it and renamed over it, so a
// write cut short never leaves a torn file.
std::expected<void, CliError> write_config_file(const ConfigFile& config);
std::expected<void, CliError> write_config_file_at(const std::string& path, const ConfigFile& config);

// The library a command works on: the folder given (by --library or
// QUELP_LIBRARY), else the current folder or the nearest above it that is a
// library, else the default library of config.json.
std::expected<std::string, CliError> find_library(const std::optional<std::string>& folder);

// The collation locale from LC_ALL, LC_COLLATE or LANG: the first that is set,
// valid text and not empty, cut at "." or "@"; "en" for C, POSIX, nothing or
// none of them.
std::string collation_locale();
std::string collation_locale_from(const EnvLookup& env);

// `config`: lists the settings, or sets or unsets the default library.
std::expected<int, CliError> run_config_command(const std::optional<ConfigCommand>& command, OutputMode mode);

}  // namespace quelp::cli
