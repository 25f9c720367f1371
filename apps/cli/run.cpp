#include "cli/run.h"

#include <cstdio>
#include <memory>

#include "cli/dispatcher.h"
#include "cli/grammar/convert.h"
#include "cli/update.h"
#include "core/library/disk/fs.h"
#include "core/platform/clock.h"
#include "format/json.h"
#include "format/unicode.h"

namespace quelp::cli {

OutputMode choose_output_mode(const Global& global, bool stdout_is_terminal) {
  if (global.json) return OutputMode::Json;
  if (global.plain) return OutputMode::Plain;
  return stdout_is_terminal ? OutputMode::Table : OutputMode::Plain;
}

std::string cli_error_text(const CliError& error, OutputMode mode, bool styled, bool escape) {
  if (mode == OutputMode::Json) {
    std::string out;
    format::JsonWriter json(out);
    json.begin_object().key("error").string(error.message).key("hint");
    if (error.hint) json.string(*error.hint);
    else json.null();
    json.end_object();
    out += '\n';
    return out;
  }
  std::string out = label_line(Label::Error, error.message, styled, escape);
  if (error.hint) out += label_line(Label::Hint, *error.hint, styled, escape);
  return out;
}

bool update_check_wanted(CommandKind kind, OutputMode mode, const EnvLookup& env, bool stdout_terminal,
                         bool stderr_terminal) {
  if (kind == CommandKind::Update || mode == OutputMode::Json) return false;
  if (std::optional<std::string> off = env("QUELP_NO_UPDATE_CHECK"); off && !off->empty()) return false;
  return stdout_terminal && stderr_terminal;
}

int run_program(std::span<const std::string> words) {
  // Only the Unicode data built into the program: collation and character
  // properties never change with files found on the machine.
  format::use_built_in_unicode_data();
  core::pin_local_time_zone();

  auto cli = parse_command_line(words, process_environment());
  if (!cli) {
    const ParseError& stop = cli.error();
    std::FILE* out = stop.to_stdout() ? stdout : stderr;
    std::fwrite(stop.text.data(), 1, stop.text.size(), out);
    std::fflush(out);
    return stop.exit_status();
  }

  // Removing a path from a library moves it to the Trash.
  core::install_library_fs(std::make_shared<core::TrashLibraryFs>());
  const OutputMode mode = choose_output_mode(cli->global, stdout_is_terminal());
  const CommandKind kind = cli->command.kind();
  auto result = run(std::move(cli->command), cli->global, mode, !cli->global.no_input);
  std::fflush(stdout);
  if (!result) write_stderr(cli_error_text(result.error(), mode, stderr_styled(), stderr_is_terminal()));
  // After what the command printed, and whatever it returned.
  check_for_update(kind, mode);
  return result ? *result : 1;
}

}  // namespace quelp::cli
