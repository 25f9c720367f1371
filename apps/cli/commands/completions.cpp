// `completions SHELL`: a script that completes quelp's commands, options and
// values in bash, elvish, fish, PowerShell or zsh, generated from the command
// table, so it always matches the command line of this build.
//
// Every script works the same way: it walks the words typed so far to find
// the command being completed (known subcommand words move down the tree,
// options are passed over together with the value of an option that takes
// one), then offers that command's subcommands and options, or the values of
// the option or positional being completed.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "cli/dispatcher.h"
#include "cli/grammar/help.h"

namespace quelp::cli {

namespace {

constexpr std::string_view kProgram = "quelp";

// ---------------------------------------------------------------- the model

struct Option {
  char short_name = 0;
  std::string_view long_name;
  bool takes_value = false;
  bool is_path = false;
  bool repeatable = false;
  std::vector<std::string> values;  // the words it takes, when a closed list
  std::string_view help;
};

struct Positional {
  std::string_view name;  // the value name
  bool is_path = false;
  bool optional = false;
  bool many = false;
  std::vector<std::string> values;
  std::string_view help;
};

struct Sub {
  std::string_view name;
  std::string_view about;
};

struct Command {
  std::vector<std::string> words;  // "quelp", then each subcommand word
  std::vector<Option> options;     // own, then inherited global ones, then help and version
  std::vector<Positional> positionals;
  std::vector<Sub> subcommands;
};

std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

std::vector<std::string> visible_words(std::span<const PossibleValue> values) {
  std::vector<std::string> words;
  for (const PossibleValue& v : values)
    if (!v.hidden) words.emplace_back(v.name);
  return words;
}

Option option_of(const ArgDef& arg) {
  Option o;
  o.short_name = arg.short_name;
  o.long_name = arg.long_name;
  o.takes_value = arg.kind != ValueKind::None;
  o.is_path = arg.kind == ValueKind::Path;
  o.repeatable = arg.action == ArgAction::Append;
  o.values = visible_words(arg.values);
  o.help = first_line(arg.help);
  return o;
}

Option builtin_flag(char short_name, std::string_view long_name, std::string_view help) {
  Option o;
  o.short_name = short_name;
  o.long_name = long_name;
  o.help = help;
  return o;
}

void collect(std::vector<const CommandDef*>& path, std::vector<std::string> words, std::vector<Command>& out) {
  const CommandDef& def = *path.back();
  Command command;
  command.words = words;
  for (const ArgDef& arg : def.args) {
    if (arg.is_hidden) continue;
    if (arg.is_positional) {
      Positional p;
      p.name = arg.value_name.empty() ? arg.id : arg.value_name;
      p.is_path = arg.kind == ValueKind::Path;
      p.optional = !arg.is_required && arg.required_unless.empty();
      p.many = arg.takes_many;
      p.values = visible_words(arg.values);
      p.help = first_line(arg.help);
      command.positionals.push_back(std::move(p));
    } else {
      command.options.push_back(option_of(arg));
    }
  }
  for (const ArgDef* arg : inherited_globals(path))
    if (!arg->is_hidden) command.options.push_back(option_of(*arg));
  command.options.push_back(builtin_flag('h', "help", "Print help"));
  if (path.size() == 1 && !def.version.empty()) command.options.push_back(builtin_flag('V', "version", "Print version"));

  std::vector<std::string> sub_names;
  for (const CommandDef& sub : def.subcommands) {
    if (sub.is_hidden) continue;
    command.subcommands.push_back({sub.name, first_line(sub.about)});
    sub_names.emplace_back(sub.name);
  }
  const bool has_subcommands = !command.subcommands.empty();
  if (has_subcommands) command.subcommands.push_back({"help", kHelpSubcommandAbout});
  out.push_back(std::move(command));

  for (const CommandDef& sub : def.subcommands) {
    if (sub.is_hidden) continue;
    path.push_back(&sub);
    std::vector<std::string> sub_words = words;
    sub_words.emplace_back(sub.name);
    collect(path, std::move(sub_words), out);
    path.pop_back();
  }
  if (has_subcommands) {
    // `help` takes the names of the commands beside it.
    Command help;
    help.words = words;
    help.words.emplace_back("help");
    Positional names;
    names.name = "COMMAND";
    names.optional = true;
    names.many = true;
    names.values = std::move(sub_names);
    names.help = "Print help for the subcommand(s)";
    help.positionals.push_back(std::move(names));
    out.push_back(std::move(help));
  }
}

std::vector<Command> collect_commands(const CommandDef& top) {
  std::vector<const CommandDef*> path{&top};
  std::vector<Command> commands;
  collect(path, {std::string(kProgram)}, commands);
  return commands;
}

std::string join(const std::vector<std::string>& words, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += separator;
    out += words[i];
  }
  return out;
}

// The option's spellings: "-s" and "--long", either may be missing.
std::vector<std::string> spellings(const Option& o) {
  std::vector<std::string> out;
  if (o.short_name) out.push_back(std::string("-") + o.short_name);
  if (!o.long_name.empty()) out.push_back("--" + std::string(o.long_name));
  return out;
}

std::vector<std::string> value_option_words(const Command& command) {
  std::vector<std::string> out;
  for (const Option& o : command.options)
    if (o.takes_value)
      for (std::string& s : spellings(o)) out.push_back(std::move(s));
  return out;
}

// The words a command offers where a subcommand or its first positional
// stands.
std::vector<std::string> argument_words(const Command& command) {
  std::vector<std::string> out;
  for (const Sub& s : command.subcommands) out.emplace_back(s.name);
  if (!command.positionals.empty())
    for (const std::string& v : command.positionals.front().values) out.push_back(v);
  return out;
}

bool first_positional_is_path(const Command& command) {
  return command.subcommands.empty() && !command.positionals.empty() && command.positionals.front().is_path;
}

bool takes_files(const Command& command) {
  return std::any_of(command.positionals.begin(), command.positionals.end(),
                     [](const Positional& p) { return p.is_path; });
}

// ---------------------------------------------------------------- quoting

// A single-quoted word of a POSIX shell (bash, zsh).
std::string sh_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

// A single-quoted fish word.
std::string fish_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// A single-quoted elvish or PowerShell word: a quote is doubled.
std::string doubled_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// Text inside the brackets or after the colons of a zsh _arguments option.
std::string zsh_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '[' || c == ']' || c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// A path's words as a function or key name: quelp, quelp__books.
std::string joined_name(const Command& command, std::string_view separator) { return join(command.words, separator); }

// ---------------------------------------------------------------- bash

std::string bash_script(const std::vector<Command>& commands) {
  std::string s;
  s += "# bash completion for quelp\n\n";
  s += "_quelp() {\n";
  s += "    local cur prev cmd word i skip=0\n";
  s += "    COMPREPLY=()\n";
  s += "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  s += "    prev=\"\"\n";
  s += "    (( COMP_CWORD > 0 )) && prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
  s += "    cmd=\"quelp\"\n";
  s += "    for (( i = 1; i < COMP_CWORD; i++ )); do\n";
  s += "        word=\"${COMP_WORDS[i]}\"\n";
  s += "        if (( skip )); then skip=0; continue; fi\n";
  s += "        if [[ \"$word\" == -* ]]; then\n";
  s += "            case \"${cmd},${word}\" in\n";
  for (const Command& c : commands) {
    std::vector<std::string> words = value_option_words(c);
    if (words.empty()) continue;
    s += "                ";
    for (std::size_t k = 0; k < words.size(); ++k) {
      if (k) s += '|';
      s += sh_quote(joined_name(c, "__") + "," + words[k]);
    }
    s += ") skip=1 ;;\n";
  }
  s += "            esac\n";
  s += "            continue\n";
  s += "        fi\n";
  s += "        case \"${cmd},${word}\" in\n";
  for (const Command& c : commands) {
    if (c.words.size() < 2) continue;
    std::vector<std::string> parent(c.words.begin(), c.words.end() - 1);
    s += "            " + sh_quote(join(parent, "__") + "," + c.words.back()) + ") cmd=" +
         sh_quote(joined_name(c, "__")) + " ;;\n";
  }
  s += "        esac\n";
  s += "    done\n\n";
  s += "    case \"${cmd}\" in\n";
  for (const Command& c : commands) {
    s += "        " + sh_quote(joined_name(c, "__")) + ")\n";
    // The value of an option being given.
    std::string value_cases;
    for (const Option& o : c.options) {
      if (!o.takes_value) continue;
      std::vector<std::string> words = spellings(o);
      std::string pattern;
      for (std::size_t k = 0; k < words.size(); ++k) {
        if (k) pattern += '|';
        pattern += sh_quote(words[k]);
      }
      value_cases += "                " + pattern + ")\n";
      if (!o.values.empty())
        value_cases += "                    COMPREPLY=( $(compgen -W " + sh_quote(join(o.values, " ")) +
                       " -- \"${cur}\") )\n";
      else if (o.is_path)
        value_cases += "                    COMPREPLY=( $(compgen -f -- \"${cur}\") )\n";
      value_cases += "                    return 0 ;;\n";
    }
    if (!value_cases.empty()) s += "            case \"${prev}\" in\n" + value_cases + "            esac\n";
    std::vector<std::string> option_words;
    for (const Option& o : c.options)
      for (std::string& w : spellings(o)) option_words.push_back(std::move(w));
    s += "            if [[ \"${cur}\" == -* ]]; then\n";
    s += "                COMPREPLY=( $(compgen -W " + sh_quote(join(option_words, " ")) + " -- \"${cur}\") )\n";
    s += "                return 0\n";
    s += "            fi\n";
    std::vector<std::string> words = argument_words(c);
    if (!words.empty())
      s += "            COMPREPLY=( $(compgen -W " + sh_quote(join(words, " ")) + " -- \"${cur}\") )\n";
    if (takes_files(c)) s += "            COMPREPLY+=( $(compgen -f -- \"${cur}\") )\n";
    s += "            ;;\n";
  }
  s += "    esac\n";
  s += "    return 0\n";
  s += "}\n\n";
  s += "complete -F _quelp -o bashdefault -o default quelp\n";
  return s;
}

// ---------------------------------------------------------------- zsh

std::string zsh_option_spec(const Option& o) {
  std::string def;
  std::vector<std::string> words = spellings(o);
  std::string help = "[" + zsh_escape(o.help) + "]";
  std::string exclusion = o.repeatable ? "*" : words.size() > 1 ? "(" + join(words, " ") + ")" : "";
  std::string action;
  if (o.takes_value) {
    std::string_view message = o.long_name.empty() ? std::string_view("value") : o.long_name;
    action = ":" + zsh_escape(message) + ":";
    if (!o.values.empty()) action += "(" + join(o.values, " ") + ")";
    else if (o.is_path) action += "_files";
    else action += " ";
  }
  auto one = [&](const std::string& word) {
    std::string suffix = o.takes_value ? (word.size() == 2 ? "+" : "=") : "";
    return word + suffix;
  };
  if (words.size() == 1) return sh_quote(exclusion + one(words[0]) + help + action);
  def = sh_quote(exclusion) + "{" + one(words[0]) + "," + one(words[1]) + "}" + sh_quote(help + action);
  return def;
}

std::string zsh_positional_spec(const Positional& p, bool last_with_subcommands) {
  (void)last_with_subcommands;
  std::string message = zsh_escape(std::string(p.name) + (p.help.empty() ? "" : " -- " + std::string(p.help)));
  std::string action;
  if (!p.values.empty()) action = "(" + join(p.values, " ") + ")";
  else if (p.is_path) action = "_files";
  else action = " ";
  std::string prefix = p.many ? "*" : p.optional ? ":" : "";
  return sh_quote(prefix + ":" + message + ":" + action);
}

void zsh_function(const std::vector<Command>& commands, const Command& c, std::string& s) {
  const std::string name = "_" + joined_name(c, "__");
  s += name + "() {\n";
  s += "    local context curcontext=\"$curcontext\" state line ret=1\n";
  s += "    typeset -A opt_args\n";
  s += "    _arguments -s -S -C \\\n";
  for (const Option& o : c.options) s += "        " + zsh_option_spec(o) + " \\\n";
  if (c.subcommands.empty()) {
    for (const Positional& p : c.positionals) s += "        " + zsh_positional_spec(p, false) + " \\\n";
    s += "        && ret=0\n";
    s += "    return ret\n";
    s += "}\n\n";
    return;
  }
  s += "        " + sh_quote(":command:" + name + "_commands") + " \\\n";
  s += "        '*::arg:->args' \\\n";
  s += "        && ret=0\n";
  s += "    case $state in\n";
  s += "        (args)\n";
  s += "            curcontext=\"${curcontext%:*:*}:" + joined_name(c, "-") + "-${line[1]}:\"\n";
  s += "            case ${line[1]} in\n";
  for (const Command& sub : commands) {
    if (sub.words.size() != c.words.size() + 1 || !std::equal(c.words.begin(), c.words.end(), sub.words.begin()))
      continue;
    s += "                (" + sub.words.back() + ") _" + joined_name(sub, "__") + " && ret=0 ;;\n";
  }
  s += "            esac\n";
  s += "            ;;\n";
  s += "    esac\n";
  s += "    return ret\n";
  s += "}\n\n";
  s += name + "_commands() {\n";
  s += "    local commands; commands=(\n";
  for (const Sub& sub : c.subcommands)
    s += "        " + sh_quote(zsh_escape(sub.name) + ":" + std::string(sub.about)) + "\n";
  s += "    )\n";
  s += "    _describe -t commands " + sh_quote(joined_name(c, " ") + " commands") + " commands \"$@\"\n";
  s += "}\n\n";
}

std::string zsh_script(const std::vector<Command>& commands) {
  std::string s = "#compdef quelp\n\n";
  for (const Command& c : commands) zsh_function(commands, c, s);
  s += "if [ \"$funcstack[1]\" = \"_quelp\" ]; then\n";
  s += "    _quelp \"$@\"\n";
  s += "else\n";
  s += "    compdef _quelp quelp\n";
  s += "fi\n";
  return s;
}

// ---------------------------------------------------------------- fish

std::string fish_script(const std::vector<Command>& commands) {
  std::string s = "# fish completion for quelp\n\n";
  // The command being completed: "quelp", "quelp collections", ...
  s += "function __fish_quelp_command\n";
  s += "    set -l words (commandline -opc)\n";
  s += "    set -e words[1]\n";
  s += "    set -l command quelp\n";
  s += "    set -l skip 0\n";
  s += "    for word in $words\n";
  s += "        if test $skip -eq 1\n";
  s += "            set skip 0\n";
  s += "            continue\n";
  s += "        end\n";
  s += "        if string match -q -- '-*' $word\n";
  s += "            switch \"$command $word\"\n";
  for (const Command& c : commands) {
    std::vector<std::string> words = value_option_words(c);
    if (words.empty()) continue;
    s += "                case";
    for (const std::string& w : words) s += " " + fish_quote(joined_name(c, " ") + " " + w);
    s += "\n                    set skip 1\n";
  }
  s += "            end\n";
  s += "            continue\n";
  s += "        end\n";
  s += "        switch \"$command $word\"\n";
  for (const Command& c : commands) {
    if (c.words.size() < 2) continue;
    s += "            case " + fish_quote(joined_name(c, " ")) + "\n";
    s += "                set command " + fish_quote(joined_name(c, " ")) + "\n";
  }
  s += "        end\n";
  s += "    end\n";
  s += "    echo $command\n";
  s += "end\n\n";
  s += "function __fish_quelp_at\n";
  s += "    test (__fish_quelp_command) = \"$argv\"\n";
  s += "end\n\n";

  for (const Command& c : commands) {
    const std::string at = "-n " + fish_quote("__fish_quelp_at " + joined_name(c, " "));
    if (!takes_files(c)) s += "complete -c quelp " + at + " -f\n";
    for (const Sub& sub : c.subcommands)
      s += "complete -c quelp " + at + " -f -a " + fish_quote(sub.name) + " -d " + fish_quote(sub.about) + "\n";
    if (!c.positionals.empty() && !c.positionals.front().values.empty())
      s += "complete -c quelp " + at + " -f -a " + fish_quote(join(c.positionals.front().values, " ")) + "\n";
    for (const Option& o : c.options) {
      std::string line = "complete -c quelp " + at;
      if (o.short_name) line += " -s " + std::string(1, o.short_name);
      if (!o.long_name.empty()) line += " -l " + std::string(o.long_name);
      if (o.takes_value) {
        line += " -r";
        if (!o.values.empty()) line += " -f -a " + fish_quote(join(o.values, " "));
        else if (o.is_path) line += " -F";
        else line += " -f";
      }
      if (!o.help.empty()) line += " -d " + fish_quote(o.help);
      s += line + "\n";
    }
    s += "\n";
  }
  return s;
}

// ---------------------------------------------------------------- elvish

std::string elvish_script(const std::vector<Command>& commands) {
  std::string s = "# elvish completion for quelp\n\n";
  s += "use str\n\n";
  s += "set edit:completion:arg-completer[quelp] = {|@words|\n";
  s += "    fn cand {|text desc|\n";
  s += "        edit:complex-candidate $text &display=$text' '$desc\n";
  s += "    }\n";
  s += "    var completions = [\n";
  for (const Command& c : commands) {
    s += "        &" + doubled_quote(joined_name(c, ";")) + "= {\n";
    for (const Option& o : c.options)
      for (const std::string& w : spellings(o))
        s += "            cand " + doubled_quote(w) + " " + doubled_quote(o.help) + "\n";
    for (const Sub& sub : c.subcommands)
      s += "            cand " + doubled_quote(sub.name) + " " + doubled_quote(sub.about) + "\n";
    if (!c.positionals.empty())
      for (const std::string& v : c.positionals.front().values) s += "            cand " + doubled_quote(v) + " ''\n";
    if (first_positional_is_path(c)) s += "            edit:complete-filename $words[-1]\n";
    s += "        }\n";
  }
  s += "    ]\n";
  // For each command, the options that take a value: the words of a closed
  // list, or none; and which of them take paths.
  s += "    var option-values = [\n";
  for (const Command& c : commands) {
    std::string entries;
    for (const Option& o : c.options) {
      if (!o.takes_value) continue;
      std::string words;
      for (std::size_t k = 0; k < o.values.size(); ++k) words += (k ? " " : "") + doubled_quote(o.values[k]);
      for (const std::string& w : spellings(o)) entries += (entries.empty() ? "" : " ") + ("&" + doubled_quote(w) + "= [" + words + "]");
    }
    s += "        &" + doubled_quote(joined_name(c, ";")) + "= [" + (entries.empty() ? "&" : entries) + "]\n";
  }
  s += "    ]\n";
  s += "    var path-options = [\n";
  for (const Command& c : commands) {
    s += "        &" + doubled_quote(joined_name(c, ";")) + "= [";
    bool first = true;
    for (const Option& o : c.options)
      if (o.is_path)
        for (const std::string& w : spellings(o)) {
          s += (first ? "" : " ") + doubled_quote(w);
          first = false;
        }
    s += "]\n";
  }
  s += "    ]\n";
  s += "    var command = 'quelp'\n";
  s += "    var skip = $false\n";
  s += "    for word $words[1..-1] {\n";
  s += "        if $skip {\n";
  s += "            set skip = $false\n";
  s += "            continue\n";
  s += "        }\n";
  s += "        if (str:has-prefix $word '-') {\n";
  s += "            if (has-key $option-values[$command] $word) {\n";
  s += "                set skip = $true\n";
  s += "            }\n";
  s += "            continue\n";
  s += "        }\n";
  s += "        if (has-key $completions $command';'$word) {\n";
  s += "            set command = $command';'$word\n";
  s += "        }\n";
  s += "    }\n";
  s += "    if (not $skip) {\n";
  s += "        $completions[$command]\n";
  s += "    } elif (has-value $path-options[$command] $words[-2]) {\n";
  s += "        edit:complete-filename $words[-1]\n";
  s += "    } else {\n";
  s += "        for value $option-values[$command][$words[-2]] {\n";
  s += "            cand $value ''\n";
  s += "        }\n";
  s += "    }\n";
  s += "}\n";
  return s;
}

// ---------------------------------------------------------------- PowerShell

std::string powershell_script(const std::vector<Command>& commands) {
  std::string s = "# PowerShell completion for quelp\n\n";
  s += "using namespace System.Management.Automation\n";
  s += "using namespace System.Management.Automation.Language\n\n";
  s += "Register-ArgumentCompleter -Native -CommandName 'quelp' -ScriptBlock {\n";
  s += "    param($wordToComplete, $commandAst, $cursorPosition)\n\n";
  s += "    $valueOptions = @{\n";
  for (const Command& c : commands) {
    std::vector<std::string> words = value_option_words(c);
    s += "        " + doubled_quote(joined_name(c, ";")) + " = @(";
    for (std::size_t k = 0; k < words.size(); ++k) s += (k ? ", " : "") + doubled_quote(words[k]);
    s += ")\n";
  }
  s += "    }\n";
  s += "    $commands = @(";
  for (std::size_t k = 0; k < commands.size(); ++k) s += (k ? ", " : "") + doubled_quote(joined_name(commands[k], ";"));
  s += ")\n\n";
  s += "    $command = 'quelp'\n";
  s += "    $skip = $false\n";
  s += "    $elements = $commandAst.CommandElements\n";
  s += "    for ($i = 1; $i -lt $elements.Count; $i++) {\n";
  s += "        $element = $elements[$i]\n";
  s += "        if ($element.Extent.StartOffset -ge $cursorPosition) { break }\n";
  s += "        if ($element.Extent.EndOffset -ge $cursorPosition -and $element.Extent.Text -eq $wordToComplete) { break }\n";
  s += "        $word = $element.Extent.Text\n";
  s += "        if ($skip) { $skip = $false; continue }\n";
  s += "        if ($word.StartsWith('-')) {\n";
  s += "            if ($valueOptions[$command] -ccontains $word) { $skip = $true }\n";
  s += "            continue\n";
  s += "        }\n";
  s += "        if ($commands -ccontains \"$command;$word\") { $command = \"$command;$word\" }\n";
  s += "    }\n\n";
  s += "    $completions = @(switch ($command) {\n";
  for (const Command& c : commands) {
    s += "        " + doubled_quote(joined_name(c, ";")) + " {\n";
    for (const Option& o : c.options)
      for (const std::string& w : spellings(o))
        s += "            [CompletionResult]::new(" + doubled_quote(w) + ", " + doubled_quote(w) +
             ", [CompletionResultType]::ParameterName, " + doubled_quote(o.help.empty() ? w : o.help) + ")\n";
    for (const Sub& sub : c.subcommands)
      s += "            [CompletionResult]::new(" + doubled_quote(sub.name) + ", " + doubled_quote(sub.name) +
           ", [CompletionResultType]::ParameterValue, " + doubled_quote(sub.about) + ")\n";
    if (!c.positionals.empty())
      for (const std::string& v : c.positionals.front().values)
        s += "            [CompletionResult]::new(" + doubled_quote(v) + ", " + doubled_quote(v) +
             ", [CompletionResultType]::ParameterValue, " + doubled_quote(v) + ")\n";
    s += "            break\n";
    s += "        }\n";
  }
  s += "    })\n\n";
  s += "    if ($skip) { return }\n";
  s += "    $completions.Where{ $_.CompletionText -like \"$wordToComplete*\" } |\n";
  s += "        Sort-Object -Property ListItemText\n";
  s += "}\n";
  return s;
}

}  // namespace

std::string completion_script(const CommandDef& top, CompletionShell shell) {
  std::vector<Command> commands = collect_commands(top);
  switch (shell) {
    case CompletionShell::bash: return bash_script(commands);
    case CompletionShell::elvish: return elvish_script(commands);
    case CompletionShell::fish: return fish_script(commands);
    case CompletionShell::powershell: return powershell_script(commands);
    case CompletionShell::zsh: return zsh_script(commands);
  }
  return {};
}

std::expected<int, CliError> run_completions_command(CompletionShell shell) {
  write_stdout(completion_script(build_cli_command(), shell));
  return 0;
}

}  // namespace quelp::cli
