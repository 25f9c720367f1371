// `quelp mcp`: the MCP server over standard input and output, one JSON-RPC
// message per line, with every command as a tool (mcp_tools.h). It keeps no
// library open: each tool call runs the program again as a child. It watches
// its own program file, and once that is replaced (by an update) it tells the
// app the tool list changed and hands lists and calls to the new file.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/grammar/cli_error.h"
#include "cli/grammar/command_table.h"
#include "cli/grammar/commands.h"
#include "format/json.h"

namespace quelp::cli {

// What the server remembers of its program file, to notice a replacement.
struct ExecutableFingerprint {
  bool available = false;  // false: the file's status couldn't be read
  std::int64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  struct Time {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    friend bool operator==(const Time&, const Time&) = default;
  };
  std::optional<Time> modified;

  // Both unavailable, or both available with every field the same.
  friend bool operator==(const ExecutableFingerprint& a, const ExecutableFingerprint& b);
};

// The status of the file at `path`, links followed.
ExecutableFingerprint executable_fingerprint(const std::string& path);

struct CurrentExecutable {
  // The running program's file as the system names it, or "quelp" (looked up
  // on the search path) when that can't be had.
  std::string path;
  ExecutableFingerprint fingerprint;
};
CurrentExecutable current_executable();

// The `mcp` command: --list-tools, --call PARAMS, or the server.
std::expected<int, CliError> run_mcp_command(const McpArgs& args, const Global& global);

// Serves until the input ends.
std::expected<void, CliError> serve_mcp(std::span<const CommandDef> commands, const std::optional<std::string>& library);

// Runs the program file once in a hidden mode of `mcp` and gives the JSON
// value it printed; nothing when it couldn't start, didn't exit with status 0
// or printed something else. `env` is set on top of this environment.
std::optional<format::JsonValue> ask_updated_executable(
    const std::string& executable, const std::optional<std::string>& library, const std::vector<std::string>& words,
    const std::vector<std::pair<std::string, std::string>>& env = {});

// The response, if any, to one line of input (its line end removed), and
// whether the line feed before it told the app of a change; for the server
// loop and its tests.
struct McpServer {
  std::span<const CommandDef> commands;
  std::optional<std::string> library;
  std::string executable;
  ExecutableFingerprint start_fingerprint;
  ExecutableFingerprint notified_fingerprint;
  bool initialized = false;

  // The lines to write for one input line, each without its line feed.
  std::vector<std::string> handle_line(std::string_view line);
  format::JsonValue answer(std::string_view method, const format::JsonValue& params, const format::JsonValue& id);
};

// The result of `initialize`.
format::JsonValue initialize_result(const format::JsonValue& params);
// The server's instructions: the introduction, then the skill's body.
std::string mcp_instructions();
// The icon, a 128 by 128 PNG, in base64.
std::string_view mcp_icon_base64();

}  // namespace quelp::cli
