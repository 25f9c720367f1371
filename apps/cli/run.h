// The start and end of a run: the command line parsed, the output mode fixed
// once, the process-wide file operations installed, the command dispatched,
// a failure reported on standard error, and the exit status.
#pragma once

#include <span>
#include <string>

#include "cli/grammar/cli_error.h"
#include "cli/grammar/commands.h"
#include "cli/grammar/parser.h"
#include "cli/output.h"

namespace quelp::cli {

// JSON with --json, plain with --plain, else a table on a terminal and plain
// lines elsewhere.
OutputMode choose_output_mode(const Global& global, bool stdout_is_terminal);

// What a failed command prints on standard error: one compact JSON object
// {"error":…,"hint":…} in JSON mode, else an "error: " line and, with a hint,
// a "hint: " line; the labels styled when `styled`, the texts' control
// characters escaped when `escape`.
std::string cli_error_text(const CliError& error, OutputMode mode, bool styled, bool escape);

// Whether the daily update check may run after the command: never after
// `update`, in JSON mode, with QUELP_NO_UPDATE_CHECK set to a non-empty
// value, or unless standard output and standard error are both terminals.
bool update_check_wanted(CommandKind kind, OutputMode mode, const EnvLookup& env, bool stdout_terminal,
                         bool stderr_terminal);

// One whole run over the words after the program's name; the exit status:
// 0 on success, 1 for a failed command, 2 for a command line that can't be
// parsed (0 for help and the version), or the command's own status.
int run_program(std::span<const std::string> words);

}  // namespace quelp::cli
