#include "cli/grammar/help.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "format/utf8.h"

namespace quelp::cli {
namespace {

// Help is laid out for this many columns; texts are never wrapped, but an
// argument list whose help would run past it puts each help on its own line.
constexpr std::size_t kWidth = 100;
constexpr std::string_view kNextLineIndent = "          ";  // 10 columns

constexpr ArgDef kHelpFlag = flag("help", "help", "Print help").short_form('h');
constexpr ArgDef kHelpFlagWithMore = [] {
  ArgDef a = flag("help", "help", "Print help (see more with '--help')").short_form('h');
  a.long_help = "Print help (see a summary with '-h')";
  return a;
}();
constexpr ArgDef kVersionFlag = flag("version", "version", "Print version").short_form('V');

constexpr ArgDef kHelpSubcommandArgs[] = {
    positional("subcommand", "COMMAND", "Print help for the subcommand(s)").many(),
};
constexpr CommandDef kHelpSubcommand{
    .name = "help",
    .about = kHelpSubcommandAbout,
    .args = kHelpSubcommandArgs,
};

std::size_t width(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

void pad(std::string& out, std::size_t n) { out.append(n, ' '); }

// Appends `text`, its later lines indented by `indent`.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  for (char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
}

bool has_value_help(const ArgDef& arg) {
  return std::any_of(arg.values.begin(), arg.values.end(),
                     [](const PossibleValue& v) { return !v.hidden && !v.help.empty(); });
}

bool takes_value(const ArgDef& arg) { return arg.kind != ValueKind::None; }

std::string value_display(const ArgDef& arg) {
  std::string_view name = arg.value_name.empty() ? arg.id : arg.value_name;
  std::string out;
  bool optional_positional = arg.is_positional && !arg.is_required;
  out += optional_positional ? "[" : "<";
  out += name;
  out += optional_positional ? "]" : ">";
  if (arg.takes_many) out += "...";
  return out;
}

bool is_help_subcommand(const CommandDef& cmd) { return &cmd == &kHelpSubcommand; }

bool has_visible_subcommands(const CommandDef& cmd) {
  return std::any_of(cmd.subcommands.begin(), cmd.subcommands.end(),
                     [](const CommandDef& s) { return !s.is_hidden; });
}

// Whether `--help` shows more than `-h` for this command.
bool has_long_help(const CommandDef& cmd, std::span<const ArgDef* const> args) {
  if (!cmd.long_about.empty()) return true;
  return std::any_of(args.begin(), args.end(), [](const ArgDef* a) {
    return !a->is_hidden && (!a->long_help.empty() || has_value_help(*a));
  });
}

// Every argument of the command that help can list, own ones first.
std::vector<const ArgDef*> listed_args(CommandPath path, bool with_builtin_flags) {
  const CommandDef& cmd = *path.back();
  std::vector<const ArgDef*> args;
  for (const ArgDef& a : cmd.args) args.push_back(&a);
  if (is_help_subcommand(cmd)) return args;
  for (const ArgDef* a : inherited_globals(path)) args.push_back(a);
  if (with_builtin_flags) {
    args.push_back(has_long_help(cmd, args) ? &kHelpFlagWithMore : &kHelpFlag);
    if (path.size() == 1 && !cmd.version.empty()) args.push_back(&kVersionFlag);
  }
  return args;
}

std::string def_values(const ArgDef& arg, bool long_form, const EnvLookup& env) {
  std::vector<std::string> parts;
  if (!arg.env.empty()) {
    std::string part = "[env: ";
    part += arg.env;
    if (!arg.hide_env_value) {
      part += '=';
      std::optional<std::string> value = env ? env(arg.env) : std::nullopt;
      if (value) part += format::to_utf8_lossy(*value);
    }
    part += ']';
    parts.push_back(std::move(part));
  }
  if (takes_value(arg) && !arg.default_value.empty()) {
    bool blank = arg.default_value.find_first_of(" \t\n") != std::string_view::npos;
    parts.push_back("[default: " + std::string(blank ? "\"" : "") + std::string(arg.default_value) +
                    std::string(blank ? "\"" : "") + "]");
  }
  if (!arg.values.empty() && !(long_form && has_value_help(arg))) {
    std::string part = "[possible values: ";
    bool first = true;
    for (const PossibleValue& v : arg.values) {
      if (v.hidden) continue;
      if (!first) part += ", ";
      first = false;
      part += v.name;
    }
    part += ']';
    parts.push_back(std::move(part));
  }
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) joined += long_form ? "\n" : " ";
    joined += parts[i];
  }
  return joined;
}

std::string help_text(const ArgDef& arg, bool long_form, const EnvLookup& env) {
  std::string_view about = long_form && !arg.long_help.empty() ? arg.long_help : arg.help;
  std::string text(about);
  std::string def = def_values(arg, long_form, env);
  if (!def.empty()) {
    if (!text.empty()) text += long_form ? "\n\n" : " ";
    text += def;
  }
  return text;
}

// The switches and value of an argument as its help line begins.
std::string arg_lead(const ArgDef& arg) {
  if (arg.is_positional) return value_display(arg);
  std::string out;
  if (arg.short_name) {
    out += '-';
    out += arg.short_name;
    if (!arg.long_name.empty()) out += ", ";
  } else {
    out += "    ";
  }
  if (!arg.long_name.empty()) {
    out += "--";
    out += arg.long_name;
  }
  if (takes_value(arg)) out += " " + value_display(arg);
  return out;
}

void write_args_section(std::string& out, std::string_view heading, const std::vector<const ArgDef*>& args,
                        bool long_form, const EnvLookup& env) {
  out += heading;
  out += ":\n";
  std::size_t longest = 2;
  for (const ArgDef* a : args) longest = std::max(longest, width(arg_display(*a)));
  std::vector<std::string> texts;
  bool next_line = long_form;
  for (const ArgDef* a : args) {
    texts.push_back(help_text(*a, long_form, env));
    std::size_t taken = longest + 4 + (a->is_positional ? 0 : 4);
    if (kWidth >= taken && taken * 10 > kWidth * 4 && width(texts.back()) > kWidth - taken) next_line = true;
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const ArgDef& arg = *args[i];
    if (i) out += long_form && next_line ? "\n\n" : "\n";
    out += "  ";
    std::string lead = arg_lead(arg);
    out += lead;
    const std::string& text = texts[i];
    if (next_line) {
      if (!text.empty()) {
        out += '\n';
        out += kNextLineIndent;
        append_indented(out, text, kNextLineIndent);
      }
    } else if (!text.empty()) {
      std::size_t shown = arg.is_positional ? width(lead) : width(arg_display(arg));
      std::size_t gap = arg.is_positional || !arg.long_name.empty() ? 2 : 6;
      pad(out, longest + gap - shown);
      out += text;
    }
    if (long_form && has_value_help(arg)) {
      out += text.empty() ? "\n" : "\n\n";
      out += kNextLineIndent;
      out += "Possible values:";
      std::size_t name_width = 0;
      for (const PossibleValue& v : arg.values)
        if (!v.hidden) name_width = std::max(name_width, width(v.name));
      for (const PossibleValue& v : arg.values) {
        if (v.hidden) continue;
        out += '\n';
        out += kNextLineIndent;
        out += "- ";
        out += v.name;
        if (!v.help.empty()) {
          out += ": ";
          pad(out, name_width - width(v.name));
          out += v.help;
        }
      }
    }
  }
}

void write_commands_section(std::string& out, const CommandDef& cmd) {
  out += "Commands:\n";
  std::vector<const CommandDef*> listed;
  for (const CommandDef& s : cmd.subcommands)
    if (!s.is_hidden) listed.push_back(&s);
  listed.push_back(&kHelpSubcommand);
  std::size_t longest = 2;
  for (const CommandDef* s : listed) longest = std::max(longest, width(s->name));
  bool next_line = false;
  for (const CommandDef* s : listed) {
    std::size_t taken = longest + 4;
    if (kWidth >= taken && taken * 10 > kWidth * 4 && width(s->about) > kWidth - taken) next_line = true;
  }
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (i) out += '\n';
    out += "  ";
    out += listed[i]->name;
    if (listed[i]->about.empty()) continue;
    if (next_line) {
      out += '\n';
      out += kNextLineIndent;
    } else {
      pad(out, longest + 2 - width(listed[i]->name));
    }
    out += listed[i]->about;
  }
}

// Ends every line without trailing blanks, and the text with one line feed.
std::string tidy_lines(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size() && text[start] == '\n') ++start;
  std::size_t line_start = out.size();
  for (std::size_t i = start; i < text.size(); ++i) {
    if (text[i] == '\n') {
      while (out.size() > line_start && out.back() == ' ') out.pop_back();
      out += '\n';
      line_start = out.size();
    } else {
      out += text[i];
    }
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) out.pop_back();
  out += '\n';
  return out;
}

}  // namespace

const CommandDef& help_subcommand() { return kHelpSubcommand; }

std::vector<const ArgDef*> inherited_globals(CommandPath path) {
  std::vector<const ArgDef*> globals;
  if (path.empty() || is_help_subcommand(*path.back())) return globals;
  for (std::size_t j = path.size() - 1; j-- > 0;)
    for (const ArgDef& a : path[j]->args)
      if (a.is_global) globals.push_back(&a);
  return globals;
}

std::string arg_display(const ArgDef& arg) {
  if (arg.is_positional) return value_display(arg);
  std::string out;
  if (!arg.long_name.empty()) {
    out += "--";
    out += arg.long_name;
  } else {
    out += '-';
    out += arg.short_name;
  }
  if (takes_value(arg)) out += " " + value_display(arg);
  return out;
}

std::string render_usage(CommandPath path) {
  const CommandDef& cmd = *path.back();
  std::string name;
  for (const CommandDef* c : path) {
    if (!name.empty()) name += ' ';
    name += c->name;
  }
  std::string out = name;
  std::vector<const ArgDef*> args = listed_args(path, false);
  auto in_required_group = [&](const ArgDef& a) {
    return std::any_of(cmd.groups.begin(), cmd.groups.end(),
                       [&](const GroupDef& g) { return g.required && id_in_list(g.members, a.id); });
  };
  bool options = std::any_of(args.begin(), args.end(), [&](const ArgDef* a) {
    return !a->is_positional && !a->is_hidden && !a->is_required && !in_required_group(*a);
  });
  if (options) out += " [OPTIONS]";
  for (const ArgDef* a : args)
    if (!a->is_positional && !a->is_hidden && a->is_required) out += " " + arg_display(*a);
  for (const GroupDef& g : cmd.groups) {
    if (!g.required) continue;
    std::string members;
    for (const ArgDef& a : cmd.args) {
      if (!id_in_list(g.members, a.id)) continue;
      if (!members.empty()) members += '|';
      members += a.is_positional ? std::string(a.value_name) : arg_display(a);
    }
    out += " <" + members + ">";
  }
  for (const ArgDef& a : cmd.args)
    if (a.is_positional && !a.is_hidden) out += " " + value_display(a);
  if (has_visible_subcommands(cmd)) {
    if (cmd.args_conflict_with_subcommands)
      out += "\n       " + name + " <COMMAND>";
    else
      out += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  }
  return out;
}

std::string render_help(CommandPath path, bool long_form, const EnvLookup& env) {
  const CommandDef& cmd = *path.back();
  std::vector<const ArgDef*> args = listed_args(path, !is_help_subcommand(cmd));
  bool use_long = long_form && has_long_help(cmd, args);

  std::string out;
  std::string_view about = use_long && !cmd.long_about.empty() ? cmd.long_about : cmd.about;
  if (!about.empty()) {
    out += about;
    out += '\n';
  }
  out += "\nUsage: ";
  out += render_usage(path);
  out += "\n\n";

  std::vector<const ArgDef*> positionals, options;
  std::vector<std::string_view> headings;
  for (const ArgDef* a : args) {
    if (a->is_hidden) continue;
    if (!a->heading.empty()) {
      if (std::find(headings.begin(), headings.end(), a->heading) == headings.end()) headings.push_back(a->heading);
    } else {
      (a->is_positional ? positionals : options).push_back(a);
    }
  }
  bool first = true;
  auto separate = [&] {
    if (!first) out += "\n\n";
    first = false;
  };
  if (has_visible_subcommands(cmd)) {
    separate();
    write_commands_section(out, cmd);
  }
  if (!positionals.empty()) {
    separate();
    write_args_section(out, "Arguments", positionals, use_long, env);
  }
  if (!options.empty()) {
    separate();
    write_args_section(out, "Options", options, use_long, env);
  }
  for (std::string_view heading : headings) {
    std::vector<const ArgDef*> section;
    for (const ArgDef* a : args)
      if (!a->is_hidden && a->heading == heading) section.push_back(a);
    separate();
    write_args_section(out, heading, section, use_long, env);
  }
  if (!cmd.after_help.empty()) {
    out += "\n\n";
    out += cmd.after_help;
  }
  return tidy_lines(out);
}

std::string render_version(const CommandDef& top) {
  std::string out(top.name);
  out += ' ';
  out += top.version;
  out += '\n';
  return out;
}

}  // namespace quelp::cli
