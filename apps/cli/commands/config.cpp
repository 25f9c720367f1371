// `config`: this machine's settings, listed, set or unset.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/dirs.h"
#include "cli/output.h"
#include "core/library/open/create.h"
#include "core/platform/path.h"
#include "format/format_error.h"
#include "format/json.h"
#include "format/result.h"

namespace quelp::cli {

namespace {

CliError system_error(int err) { return new_cli_error(format::display_io_error(format::IoError::from_errno(err))); }

// A setting's value as the list shows it: a string's own text, anything
// else as compact JSON.
std::string value_text(const format::JsonValue& value) {
  if (const std::string* text = value.if_string()) return *text;
  return format::to_json(value, {.floats = format::JsonFloatLayout::NoPlusExponent, .pretty = false});
}

std::expected<int, CliError> list_settings(const std::string& path, const ConfigFile& config, OutputMode mode) {
  if (mode == OutputMode::Json) {
    std::string out;
    format::JsonWriter json(out, output_json_options());
    json.begin_object().key("file").string(format::lossy_path_text(path));
    json.key("settings").value(format::JsonValue(config.settings)).end_object();
    print_json_text(out);
    return 0;
  }
  std::vector<Row> rows;
  for (const format::JsonMember& member : config.settings) rows.push_back({member.key, value_text(member.value)});
  if (mode == OutputMode::Plain) {
    print_rows(mode, {"Setting", "Value"}, rows);
    return 0;
  }
  write_stderr(escape_controls(path, false) + "\n");
  if (rows.empty())
    write_stderr("Nothing is set. Set the default library with `quelp config set library FOLDER`.\n");
  else
    print_rows(mode, {"Setting", "Value"}, rows);
  return 0;
}

std::expected<int, CliError> set_library(const std::string& path, ConfigFile config, const std::string& value, OutputMode mode) {
  char here[PATH_MAX];
  if (::getcwd(here, sizeof here) == nullptr) return std::unexpected(system_error(errno));
  const std::string folder = core::join_path(here, expand_home(value));
  if (!core::is_library_folder(folder))
    return std::unexpected(cli_error_with_hint(new_cli_error("There's no library in " + format::lossy_path_text(folder)),
                                               "Make one with `quelp init " + value + "`, or check the folder."));
  char* resolved = ::realpath(folder.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(system_error(errno));
  const std::string library = format::lossy_path_text(resolved);
  std::free(resolved);
  config.settings.insert_or_assign("library", format::JsonValue(library));
  TRY_VOID(write_config_file_at(path, config));
  print_library_location(mode, library, "Set library to " + library + ".");
  return 0;
}

std::expected<int, CliError> unset_library(const std::string& path, ConfigFile config, OutputMode mode) {
  if (!config.settings.erase("library")) {
    print_library_location(mode, std::nullopt, "library isn't set.");
    return 0;
  }
  TRY_VOID(write_config_file_at(path, config));
  print_library_location(mode, std::nullopt, "Unset library.");
  return 0;
}

}  // namespace

std::expected<int, CliError> run_config_command(const std::optional<ConfigCommand>& command, OutputMode mode) {
  const std::string path = TRY(config_file_path());
  ConfigFile config = TRY(read_config_file_at(path));
  if (!command) return list_settings(path, config, mode);
  if (const auto* set = std::get_if<ConfigSet>(&*command)) return set_library(path, std::move(config), set->value, mode);
  return unset_library(path, std::move(config), mode);
}

}  // namespace quelp::cli
