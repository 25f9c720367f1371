#include "cli/mcp_tools.h"

#include <algorithm>
#include <array>

#include "format/unicode.h"
#include "format/utf8.h"

namespace quelp::cli {
namespace {

using format::JsonArray;
using format::JsonObject;
using format::JsonValue;

// Commands that are no tools, with everything below them.
constexpr std::array<std::string_view, 9> kLeftOut = {
    "man", "mcp", "init", "help", "update", "config", "completions", "devices sync", "devices remove",
};

// The global options and the parser's own flags, which a tool never takes.
constexpr std::array<std::string_view, 6> kNotToolArguments = {"json", "help", "plain", "library", "version", "no_input"};

constexpr std::array<std::string_view, 11> kDestructive = {
    "devices forget",      "merge",           "delete",           "remove",
    "import",              "settings genres", "collections delete", "collections rename",
    "annotations delete", "settings providers", "settings transforms",
};
constexpr std::array<std::string_view, 3> kOpenWorld = {"lookup", "import", "add"};

// The argument whose value goes to the child in its environment.
constexpr std::string_view kApiKeyId = "api_key";
constexpr std::string_view kApiKeyVariable = "AUDIOBOOKSHELF_API_KEY";

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

std::string joined(const std::vector<const CommandDef*>& path, std::string_view between) {
  std::string out;
  for (const CommandDef* c : path) {
    if (!out.empty()) out += between;
    out += c->name;
  }
  return out;
}

bool is_tool_argument(const ArgDef& arg) { return !arg.is_hidden && !listed(kNotToolArguments, arg.id); }

std::vector<const ArgDef*> tool_arguments(const CommandDef& command) {
  std::vector<const ArgDef*> out;
  for (const ArgDef& arg : command.args)
    if (is_tool_argument(arg)) out.push_back(&arg);
  return out;
}

bool has_argument(const CommandDef& command, std::string_view id) {
  for (const ArgDef& arg : command.args)
    if (arg.id == id) return true;
  return false;
}

JsonValue property_schema(const ArgDef& arg) {
  JsonArray names;
  if (value_count(arg).max != 0)
    for (const PossibleValue& v : arg.values)
      if (!v.hidden) names.emplace_back(std::string(v.name));
  JsonObject base;
  if (!names.empty()) {
    base.insert_or_assign("type", "string");
    base.insert_or_assign("enum", std::move(names));
  } else {
    base.insert_or_assign("type", JsonArray{"string", "number"});
  }
  JsonObject schema;
  if (arg.action == ArgAction::SetTrue) {
    schema.insert_or_assign("type", "boolean");
  } else if (arg.action == ArgAction::Append || value_count(arg).max >= 2) {
    schema.insert_or_assign("type", "array");
    schema.insert_or_assign("items", std::move(base));
  } else {
    schema = std::move(base);
  }
  std::string_view help = !arg.long_help.empty() ? arg.long_help : arg.help;
  schema.insert_or_assign("description", std::string(help));
  return schema;
}

JsonValue refused_value(const JsonValue& value) {
  return tool_call_result(compact_json(value) + " isn't a value an argument takes", std::nullopt, true);
}

// The words of one option: "--long=value" as one word per value, so that a
// value beginning with a dash is never read as another option.
std::expected<void, JsonValue> add_option_words(const ArgDef& arg, const JsonValue& value,
                                                std::vector<std::string>& words) {
  const std::string flag = "--" + std::string(arg.long_name.empty() ? arg.id : arg.long_name);
  if (arg.action == ArgAction::SetTrue) {
    // Anything but true, false and null is refused: a "true" given as text
    // must never run a change for real that a dry run was asked for.
    if (value.is_null() || (value.is_bool() && !value.as_bool())) return {};
    if (value.is_bool()) {
      words.push_back(flag);
      return {};
    }
    return std::unexpected(refused_value(value));
  }
  if (const JsonArray* items = value.if_array()) {
    for (const JsonValue& item : *items) {
      auto word = argument_word(item);
      if (!word) return std::unexpected(refused_value(item));
      words.push_back(flag + "=" + *word);
    }
    return {};
  }
  auto word = argument_word(value);
  if (!word) return std::unexpected(refused_value(value));
  words.push_back(flag + "=" + *word);
  return {};
}

std::expected<void, JsonValue> add_positional_words(const JsonValue& value, std::vector<std::string>& words) {
  if (value.is_null()) return {};
  if (const JsonArray* items = value.if_array()) {
    for (const JsonValue& item : *items) {
      auto word = argument_word(item);
      if (!word) return std::unexpected(refused_value(item));
      words.push_back(std::move(*word));
    }
    return {};
  }
  auto word = argument_word(value);
  if (!word) return std::unexpected(refused_value(value));
  words.push_back(std::move(*word));
  return {};
}

std::string trimmed_lossy(const std::string& bytes) {
  return std::string(format::trim_white_space(format::to_utf8_lossy(bytes)));
}

}  // namespace

std::string ToolEntry::name() const { return joined(path, "_"); }

void collect_tool_commands(const CommandDef& command, const std::vector<const CommandDef*>& parent,
                           std::vector<ToolEntry>& entries) {
  std::vector<const CommandDef*> path = parent;
  path.push_back(&command);
  if (listed(kLeftOut, joined(path, " "))) return;
  bool own_arguments = false;
  for (const ArgDef& arg : command.args)
    if (!listed(kNotToolArguments, arg.id)) own_arguments = true;
  if (command.subcommands.empty() || own_arguments || !command.subcommand_required) entries.push_back({path});
  for (const CommandDef& sub : command.subcommands) collect_tool_commands(sub, path, entries);
}

std::vector<ToolEntry> tool_entries(std::span<const CommandDef> commands) {
  std::vector<ToolEntry> entries;
  for (const CommandDef& command : commands) collect_tool_commands(command, {}, entries);
  return entries;
}

JsonValue list_mcp_tools(std::span<const CommandDef> commands) {
  JsonArray tools;
  for (const ToolEntry& entry : tool_entries(commands)) tools.push_back(describe_mcp_tool(entry));
  JsonObject list;
  list.insert_or_assign("tools", std::move(tools));
  return list;
}

JsonValue describe_mcp_tool(const ToolEntry& entry) {
  const CommandDef& command = entry.command();
  const std::string path = joined(entry.path, " ");

  std::string description(!command.long_about.empty() ? command.long_about : command.about);
  if (!command.after_help.empty()) {
    description += "\n\n";
    description += command.after_help;
  }

  JsonObject properties;
  JsonArray required;
  for (const ArgDef* arg : tool_arguments(command)) {
    properties.insert_or_assign(std::string(arg->id), property_schema(*arg));
    if (arg->is_required) required.emplace_back(std::string(arg->id));
  }
  JsonObject schema;
  schema.insert_or_assign("additionalProperties", false);
  schema.insert_or_assign("properties", std::move(properties));
  schema.insert_or_assign("required", std::move(required));
  schema.insert_or_assign("type", "object");

  JsonObject annotations;
  const bool read_only = !has_argument(command, "force") && !has_argument(command, "dry_run") && path != "review";
  annotations.insert_or_assign("destructiveHint", listed(kDestructive, path));
  annotations.insert_or_assign("openWorldHint", listed(kOpenWorld, path));
  annotations.insert_or_assign("readOnlyHint", read_only);

  JsonObject tool;
  tool.insert_or_assign("annotations", std::move(annotations));
  tool.insert_or_assign("description", std::move(description));
  tool.insert_or_assign("inputSchema", std::move(schema));
  tool.insert_or_assign("name", entry.name());
  tool.insert_or_assign("title", "quelp " + path);
  return tool;
}

std::expected<std::string, std::string> argument_word(const JsonValue& value) {
  switch (value.type()) {
    case format::JsonType::Bool: return value.as_bool() ? "true" : "false";
    case format::JsonType::U64: return std::to_string(value.as_u64());
    case format::JsonType::I64: return std::to_string(value.as_i64());
    case format::JsonType::F64: return compact_json(value);
    case format::JsonType::String: return value.as_string();
    default: return std::unexpected(compact_json(value) + " isn't a value an argument takes");
  }
}

JsonValue tool_call_result(std::string text, std::optional<JsonValue> structured, bool is_error) {
  JsonObject content;
  content.insert_or_assign("text", std::move(text));
  content.insert_or_assign("type", "text");
  JsonObject result;
  result.insert_or_assign("content", JsonArray{JsonValue(std::move(content))});
  result.insert_or_assign("isError", is_error);
  if (structured) result.insert_or_assign("structuredContent", std::move(*structured));
  return result;
}

std::expected<PreparedCall, ToolCallError> prepare_tool_call(std::span<const CommandDef> commands,
                                                             const JsonValue& params) {
  std::string name;
  const JsonObject no_arguments;
  const JsonObject* arguments = &no_arguments;
  if (const JsonObject* object = params.if_object()) {
    if (const JsonValue* n = object->find("name"); n && n->is_string()) name = n->as_string();
    if (const JsonValue* a = object->find("arguments"); a && a->is_object()) arguments = &a->as_object();
  }

  std::vector<ToolEntry> entries = tool_entries(commands);
  auto found = std::find_if(entries.begin(), entries.end(), [&](const ToolEntry& e) { return e.name() == name; });
  if (found == entries.end()) return std::unexpected(ToolCallError{-32602, "There's no tool called " + name});
  const ToolEntry& tool = *found;
  const std::vector<const ArgDef*> args = tool_arguments(tool.command());

  // The keys come in sorted order, so of several unknown ones the first in
  // that order is named.
  for (const format::JsonMember& member : *arguments) {
    bool known = std::any_of(args.begin(), args.end(), [&](const ArgDef* a) { return a->id == member.key; });
    if (!known)
      return PreparedCall(std::unexpected(tool_call_result(
          tool.name() + " takes no argument \u201c" + member.key + "\u201d", std::nullopt, true)));
  }

  ToolCommandLine line;
  for (const CommandDef* c : tool.path) line.words.emplace_back(c->name);
  for (const ArgDef* arg : args) {
    if (arg->is_positional) continue;
    const JsonValue* value = arguments->find(arg->id);
    if (value == nullptr) continue;
    if (arg->id == kApiKeyId) {
      // A secret: handed over in the environment, where no process listing
      // shows it.
      auto word = argument_word(*value);
      if (!word) return PreparedCall(std::unexpected(refused_value(*value)));
      line.env.emplace_back(std::string(kApiKeyVariable), std::move(*word));
      continue;
    }
    if (auto added = add_option_words(*arg, *value, line.words); !added)
      return PreparedCall(std::unexpected(std::move(added).error()));
  }
  std::vector<std::string> positionals;
  for (const ArgDef* arg : args) {  // positionals are declared in their order
    if (!arg->is_positional) continue;
    const JsonValue* value = arguments->find(arg->id);
    if (value == nullptr) continue;
    if (auto added = add_positional_words(*value, positionals); !added)
      return PreparedCall(std::unexpected(std::move(added).error()));
  }
  if (!positionals.empty()) {
    line.words.emplace_back("--");
    line.words.insert(line.words.end(), std::make_move_iterator(positionals.begin()),
                      std::make_move_iterator(positionals.end()));
  }
  return PreparedCall(std::move(line));
}

JsonValue child_call_result(const ChildOutcome& outcome) {
  switch (outcome.end) {
    case ChildEnd::NotStarted:
      return tool_call_result("Couldn't run quelp: " + outcome.error, std::nullopt, true);
    case ChildEnd::OutputTooLarge:
      return tool_call_result("quelp printed more than 256 MiB, so its output was cut off", std::nullopt, true);
    case ChildEnd::Exited:
    case ChildEnd::Signalled:
      break;
  }
  std::string out = trimmed_lossy(outcome.out);
  std::string err = trimmed_lossy(outcome.err);
  if (outcome.end == ChildEnd::Exited && outcome.status == 0) {
    std::optional<JsonValue> structured;
    if (auto parsed = format::parse_json(out); parsed && parsed->is_object()) structured = std::move(*parsed);
    return tool_call_result(out.empty() ? std::move(err) : std::move(out), std::move(structured), false);
  }
  return tool_call_result(err.empty() ? std::move(out) : std::move(err), std::nullopt, true);
}

std::expected<JsonValue, ToolCallError> call_mcp_tool(std::span<const CommandDef> commands,
                                                     const std::string& executable,
                                                     const std::optional<std::string>& library,
                                                     const JsonValue& params, std::size_t output_cap) {
  auto prepared = prepare_tool_call(commands, params);
  if (!prepared) return std::unexpected(std::move(prepared).error());
  if (!*prepared) return std::move(*prepared).error();
  ToolCommandLine& line = **prepared;

  ChildRun run;
  run.program = executable;
  run.args = {"--json", "--no-input"};
  if (library) {
    run.args.emplace_back("--library");
    run.args.push_back(*library);
  }
  run.args.insert(run.args.end(), line.words.begin(), line.words.end());
  run.env = std::move(line.env);
  run.env.emplace_back("QUELP_NO_UPDATE_CHECK", "1");
  run.output_cap = output_cap;
  return child_call_result(run_child(run));
}

std::string compact_json(const JsonValue& value) {
  return format::to_json(value, {.floats = format::JsonFloatLayout::NoPlusExponent, .pretty = false});
}

}  // namespace quelp::cli
