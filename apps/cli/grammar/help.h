// Help pages, usage lines and the version line, written from the command
// table. Help is plain text, never styled.
//
// A command is named by its path: the top-level command first, then each
// subcommand down to it. The help of a command lists its own arguments, the
// global options of the commands above it, and the help and version flags.
// `-h` shows the short form: the about, and value lists in brackets. `--help`
// shows the long form where a command has more to say: the long about, every
// argument's help on its own lines, and one line per value with its help.
#pragma once

#include <span>
#include <string>

#include "cli/grammar/command_table.h"
#include "cli/grammar/parser.h"

namespace quelp::cli {

using CommandPath = std::span<const CommandDef* const>;

// The built-in `help` subcommand, which every command with subcommands has.
const CommandDef& help_subcommand();

// The help page of the command at the end of `path`, ending in a line feed.
std::string render_help(CommandPath path, bool long_form, const EnvLookup& env);

// The usage of the command at the end of `path`, without the "Usage: " title;
// a command whose own arguments exclude its subcommands has a second line.
std::string render_usage(CommandPath path);

// "{name} {version}" and a line feed.
std::string render_version(const CommandDef& top);

// An argument as help and errors show it: "--title <TITLE>", "--dry-run",
// "<BOOK>", "[PATH]...".
std::string arg_display(const ArgDef& arg);

// The global options that the command at the end of `path` inherits from the
// commands above it, nearest first.
std::vector<const ArgDef*> inherited_globals(CommandPath path);

}  // namespace quelp::cli
