// The dispatcher: one parsed command to the code that carries it out, with
// the library opened first for the commands that work on one, and the
// commands that the front end runs itself.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/grammar/cli_error.h"
#include "cli/grammar/command_table.h"
#include "cli/grammar/commands.h"
#include "cli/output.h"

namespace quelp::cli {

// Runs one command; the exit status on success, else the error to print.
std::expected<int, CliError> run(CliCommand&& command, const Global& global, OutputMode mode, bool may_ask);

// The error of a command this build can't carry out yet.
CliError command_not_in_this_build(CommandKind kind);

// ---- The commands of the front end itself ----

// `init [FOLDER]`: makes a library in the folder (the current one when none
// is given) and registers this machine in it.
std::expected<int, CliError> run_init_command(const std::optional<std::string>& folder, OutputMode mode);

// `completions SHELL`: the completion script on standard output.
std::expected<int, CliError> run_completions_command(CompletionShell shell);
// The script that completes `quelp` in the shell, generated from the
// command table.
std::string completion_script(const CommandDef& top, CompletionShell shell);

// `man FOLDER`: a man page for every command and subcommand.
std::expected<int, CliError> run_man_command(const std::string& folder);
// Writes the page of the command at the end of `path` and of its visible
// subcommands (never `help`), each named after its parent's page name (none
// for the top), adding one to `pages` per page written.
std::expected<void, CliError> write_man_pages(std::vector<const CommandDef*>& path,
                                              const std::optional<std::string>& parent, const std::string& folder,
                                              std::size_t& pages);
// The roff text of the page of the command at the end of `path`.
std::string render_man_page(const std::vector<const CommandDef*>& path, std::string_view page_name);

}  // namespace quelp::cli
