// The tools of the MCP server: every command of the command tree offered as
// one tool, described from the same table that the parser and the help read,
// and one tool call run as `quelp --json --no-input` in a child process whose
// output is the call's result.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/child_process.h"
#include "cli/grammar/command_table.h"
#include "format/json.h"

namespace quelp::cli {

// One command that becomes a tool, with the commands from below the top
// level down to it.
struct ToolEntry {
  std::vector<const CommandDef*> path;
  const CommandDef& command() const { return *path.back(); }
  // The path joined with "_": "collections_rename".
  std::string name() const;
};

// The error of a call that names no tool, sent as a JSON-RPC error.
struct ToolCallError {
  int code = -32602;
  std::string message;
};

// Adds the command (unless left out) and, after it, its subcommands.
void collect_tool_commands(const CommandDef& command, const std::vector<const CommandDef*>& parent,
                           std::vector<ToolEntry>& entries);
// Every tool of the top-level command's subcommands, in declaration order.
std::vector<ToolEntry> tool_entries(std::span<const CommandDef> commands);

// {"tools": [...]}: one McpTool per entry.
format::JsonValue list_mcp_tools(std::span<const CommandDef> commands);
format::JsonValue describe_mcp_tool(const ToolEntry& entry);

// The command-line word of one value, or the message refusing it.
std::expected<std::string, std::string> argument_word(const format::JsonValue& value);

// {"content":[{"text":…,"type":"text"}],"isError":…} with `structuredContent`
// when one is given.
format::JsonValue tool_call_result(std::string text, std::optional<format::JsonValue> structured, bool is_error);

// What a call asks to run: the words after the global options, and the
// variables its child gets (a given Audiobookshelf API key travels there,
// never among the words).
struct ToolCommandLine {
  std::vector<std::string> words;
  std::vector<std::pair<std::string, std::string>> env;
};

// The tool a call names and its command line; a call result (isError true)
// when an argument is unknown or a value refused; the ToolCallError when no
// tool has the name.
using PreparedCall = std::expected<ToolCommandLine, format::JsonValue>;
std::expected<PreparedCall, ToolCallError> prepare_tool_call(std::span<const CommandDef> commands,
                                                             const format::JsonValue& params);

// Runs one call: the program with "--json", "--no-input", the library option
// when there is one, then the call's words.
std::expected<format::JsonValue, ToolCallError> call_mcp_tool(std::span<const CommandDef> commands,
                                                             const std::string& executable,
                                                             const std::optional<std::string>& library,
                                                             const format::JsonValue& params,
                                                             std::size_t output_cap = kChildOutputCap);

// The result of a finished child, as a call hands it back.
format::JsonValue child_call_result(const ChildOutcome& outcome);

// The compact JSON form that the server writes: keys sorted at every depth,
// non-ASCII text as UTF-8, floats without "+" in their exponents.
std::string compact_json(const format::JsonValue& value);

}  // namespace quelp::cli
