#include "cli/mcp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "cli/child_process.h"
#include "cli/dirs.h"
#include "cli/mcp_tools.h"
#include "cli/output.h"
#include "cli/version.h"
#include "core/library/changes/skill.h"
#include "format/format_error.h"
#include "format/unicode.h"
#include "format/utf8.h"

namespace quelp::cli {
namespace {

using format::JsonArray;
using format::JsonObject;
using format::JsonValue;

constexpr std::string_view kLatestProtocol = "2025-11-25";
constexpr std::string_view kWebsite = "https://quelp.app";
constexpr std::string_view kListChanged = "notifications/tools/list_changed";
constexpr std::string_view kInitialized = "notifications/initialized";

constexpr std::string_view kIcon =
#include "cli/mcp_icon.inc"
    ;

constexpr std::string_view kIntroduction =
    "These tools read and change the user's Quelp library: their books, as ebooks, audiobooks, and print editions, "
    "with what they've read and listened to, their ratings, reviews, collections, highlights, and notes. Quelp is "
    "the app that keeps it.";

JsonValue error_response(const JsonValue& id, int code, std::string message) {
  JsonObject error;
  error.insert_or_assign("code", JsonValue::from_i64(code));
  error.insert_or_assign("message", std::move(message));
  JsonObject response;
  response.insert_or_assign("error", std::move(error));
  response.insert_or_assign("id", id);
  response.insert_or_assign("jsonrpc", "2.0");
  return response;
}

JsonValue result_response(const JsonValue& id, JsonValue result) {
  JsonObject response;
  response.insert_or_assign("id", id);
  response.insert_or_assign("jsonrpc", "2.0");
  response.insert_or_assign("result", std::move(result));
  return response;
}

std::expected<void, format::IoError> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(format::IoError::from_errno(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads standard input one line at a time, each up to and including its line
// feed; the last may lack one.
class LineReader {
 public:
  // A line, an empty text at the end of the input, or the read error.
  std::expected<std::string, format::IoError> next() {
    while (true) {
      if (std::size_t feed = buffer_.find('\n', scanned_); feed != std::string::npos) {
        std::string line = buffer_.substr(0, feed + 1);
        buffer_.erase(0, feed + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buffer_.size();
      if (ended_) {
        std::string rest = std::move(buffer_);
        buffer_.clear();
        scanned_ = 0;
        return rest;
      }
      char chunk[65536];
      ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(format::IoError::from_errno(errno));
      }
      if (n == 0) ended_ = true;
      else buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool ended_ = false;
};

// Removes `api_key` from a call's arguments; the key, as its word, when one
// was there and can be a word.
std::optional<std::string> take_api_key(JsonValue& params) {
  JsonValue* arguments = params.find("arguments");
  if (arguments == nullptr || !arguments->is_object()) return std::nullopt;
  const JsonValue* key = arguments->find("api_key");
  if (key == nullptr) return std::nullopt;
  auto word = argument_word(*key);
  if (!word) return std::nullopt;  // refused by the file asked, as by our own code
  arguments->as_object().erase("api_key");
  return std::move(*word);
}

void write_banner(const std::optional<std::string>& library) {
  std::string text =
      "This is Quelp's MCP server. An AI app starts it and talks to it through this input and output, so typing "
      "here does nothing. To add it to an app, see Quelp's Settings, under Command Line.\n";
  if (auto found = find_library(library)) {
    text += "Library: " + *found + "\n";
  } else {
    text += "No library: " + found.error().message + ".";
    if (found.error().hint) text += " " + *found.error().hint;
    text += "\n";
  }
  text += "\nWaiting for an app. Press Ctrl-C to stop.\n";
  write_stderr(text);
}

}  // namespace

bool operator==(const ExecutableFingerprint& a, const ExecutableFingerprint& b) {
  if (!a.available || !b.available) return a.available == b.available;
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified == b.modified;
}

ExecutableFingerprint executable_fingerprint(const std::string& path) {
  ExecutableFingerprint fp;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fp;
  fp.available = true;
  fp.device = static_cast<std::int64_t>(st.st_dev);
  fp.inode = static_cast<std::uint64_t>(st.st_ino);
  fp.size = static_cast<std::int64_t>(st.st_size);
  if (st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec <= 999'999'999)
    fp.modified = ExecutableFingerprint::Time{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                              static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
  return fp;
}

CurrentExecutable current_executable() {
  CurrentExecutable current;
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buffer) current.path.assign(buffer, static_cast<std::size_t>(n));
  else current.path = "quelp";
  current.fingerprint = executable_fingerprint(current.path);
  return current;
}

std::string_view mcp_icon_base64() { return kIcon; }

std::string mcp_instructions() {
  std::string text(kIntroduction);
  text += '\n';
  const std::string_view skill = core::skill_text();
  // The body follows the line "---" that closes the front matter.
  std::size_t close = std::string_view::npos;
  if (skill.starts_with("---\n")) close = skill.find("\n---\n", 4);
  if (close == std::string_view::npos) text += skill;
  else text += skill.substr(close + 5);
  return text;
}

JsonValue initialize_result(const JsonValue& params) {
  std::string version(kLatestProtocol);
  if (const JsonValue* asked = params.find("protocolVersion"); asked && asked->is_string() &&
                                                                  asked->as_string() < kLatestProtocol)
    version = asked->as_string();

  JsonObject tools;
  tools.insert_or_assign("listChanged", true);
  JsonObject capabilities;
  capabilities.insert_or_assign("tools", std::move(tools));

  JsonObject icon;
  icon.insert_or_assign("mimeType", "image/png");
  icon.insert_or_assign("sizes", JsonArray{"128x128"});
  icon.insert_or_assign("src", "data:image/png;base64," + std::string(kIcon));
  JsonObject info;
  info.insert_or_assign("icons", JsonArray{JsonValue(std::move(icon))});
  info.insert_or_assign("name", "quelp");
  info.insert_or_assign("title", "Quelp");
  info.insert_or_assign("version", std::string(program_version()));
  info.insert_or_assign("websiteUrl", std::string(kWebsite));

  JsonObject result;
  result.insert_or_assign("capabilities", std::move(capabilities));
  result.insert_or_assign("instructions", mcp_instructions());
  result.insert_or_assign("protocolVersion", std::move(version));
  result.insert_or_assign("serverInfo", std::move(info));
  return result;
}

std::optional<JsonValue> ask_updated_executable(const std::string& executable,
                                                const std::optional<std::string>& library,
                                                const std::vector<std::string>& words,
                                                const std::vector<std::pair<std::string, std::string>>& env) {
  ChildRun run;
  run.program = executable;
  if (library) run.args = {"--library", *library};
  run.args.insert(run.args.end(), words.begin(), words.end());
  run.env = env;
  run.env.emplace_back("QUELP_NO_UPDATE_CHECK", "1");
  ChildOutcome outcome = run_child(run);
  if (outcome.end != ChildEnd::Exited || outcome.status != 0) return std::nullopt;
  auto value = format::parse_json(outcome.out);
  if (!value) return std::nullopt;
  return std::move(*value);
}

JsonValue McpServer::answer(std::string_view method, const JsonValue& params, const JsonValue& id) {
  if (method == "ping") return result_response(id, JsonObject{});
  if (method == "initialize") return result_response(id, initialize_result(params));
  if (method != "tools/list" && method != "tools/call")
    return error_response(id, -32601, "There's no method " + std::string(method));

  // Once the program file differs from the one this server started from,
  // every list and call goes to the new file first.
  const bool replaced = !(executable_fingerprint(executable) == start_fingerprint);
  if (method == "tools/list") {
    if (replaced) {
      std::optional<JsonValue> list = ask_updated_executable(executable, library, {"mcp", "--list-tools"});
      if (list && list->is_object()) {
        const JsonValue* tools = list->find("tools");
        if (tools && tools->is_array()) return result_response(id, std::move(*list));
      }
    }
    return result_response(id, list_mcp_tools(commands));
  }
  if (replaced) {
    JsonValue handed = params;
    std::vector<std::pair<std::string, std::string>> env;
    if (std::optional<std::string> key = take_api_key(handed)) env.emplace_back("AUDIOBOOKSHELF_API_KEY", *key);
    std::optional<JsonValue> result =
        ask_updated_executable(executable, library, {"mcp", "--call", compact_json(handed)}, env);
    if (result && result->is_object()) return result_response(id, std::move(*result));
  }
  auto result = call_mcp_tool(commands, executable, library, params);
  if (!result) return error_response(id, result.error().code, std::move(result.error().message));
  return result_response(id, std::move(*result));
}

std::vector<std::string> McpServer::handle_line(std::string_view line) {
  std::vector<std::string> out;
  if (format::trim_white_space(line).empty()) return out;
  auto parsed = format::parse_json(line);

  const JsonObject* message = parsed ? parsed->if_object() : nullptr;
  const JsonValue* method_value = message ? message->find("method") : nullptr;
  const std::string_view method =
      method_value && method_value->is_string() ? std::string_view(method_value->as_string()) : std::string_view{};
  if (initialized || (message && method == kInitialized)) {
    ExecutableFingerprint now = executable_fingerprint(executable);
    if (!(now == notified_fingerprint)) {
      notified_fingerprint = now;
      JsonObject notification;
      notification.insert_or_assign("jsonrpc", "2.0");
      notification.insert_or_assign("method", std::string(kListChanged));
      out.push_back(compact_json(notification));
    }
    initialized = true;
  }

  if (!parsed) {
    out.push_back(compact_json(error_response(nullptr, -32700, "Not JSON: " + format::display_json_error(parsed.error()))));
    return out;
  }
  if (message == nullptr) return out;
  const JsonValue* id = message->find("id");
  if (id == nullptr) return out;
  const JsonValue* params = message->find("params");
  out.push_back(compact_json(answer(method, params ? *params : JsonValue{}, *id)));
  return out;
}

std::expected<void, CliError> serve_mcp(std::span<const CommandDef> commands, const std::optional<std::string>& library) {
  if (stdin_is_terminal() && stderr_is_terminal()) write_banner(library);
  CurrentExecutable current = current_executable();
  McpServer server{.commands = commands,
                   .library = library,
                   .executable = std::move(current.path),
                   .start_fingerprint = current.fingerprint,
                   .notified_fingerprint = current.fingerprint};
  LineReader reader;
  while (true) {
    auto line = reader.next();
    if (!line) return std::unexpected(cli_error_from_io(line.error()));
    if (line->empty()) return {};
    if (!format::is_valid_utf8(*line))
      return std::unexpected(cli_error_from_io(format::IoError::other("stream did not contain valid UTF-8")));
    std::string_view text(*line);
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.ends_with('\r')) text.remove_suffix(1);
    for (const std::string& reply : server.handle_line(text)) {
      auto written = write_all(STDOUT_FILENO, reply + "\n");
      if (!written) return std::unexpected(cli_error_from_io(written.error()));
    }
  }
}

std::expected<int, CliError> run_mcp_command(const McpArgs& args, const Global& global) {
  const std::span<const CommandDef> commands = build_cli_command().subcommands;
  const std::optional<std::string> library = global.library;
  if (args.list_tools) {
    write_stdout(compact_json(list_mcp_tools(commands)) + "\n");
    return 0;
  }
  if (args.call) {
    auto params = format::parse_json(*args.call);
    if (!params) return std::unexpected(new_cli_error("The call isn't JSON: " + format::display_json_error(params.error())));
    auto result = call_mcp_tool(commands, current_executable().path, library, *params);
    JsonValue value = result ? std::move(*result) : tool_call_result(std::move(result.error().message), std::nullopt, true);
    write_stdout(compact_json(value) + "\n");
    return 0;
  }
  if (auto served = serve_mcp(commands, library); !served) return std::unexpected(std::move(served).error());
  return 0;
}

}  // namespace quelp::cli
