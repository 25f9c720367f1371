// The command tree of quelp as static data: every command with its texts,
// arguments, argument groups and subcommands. The parser, the help, the shell
// completions, the man pages and the MCP tool list all read this one table, so
// it holds everything they ask of a command or an argument, in declaration
// order. Nothing is built at start-up: the table is constant data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quelp::cli {

// One word of a value list, with its help text (empty when it has none).
struct PossibleValue {
  std::string_view name{};
  std::string_view help{};
  bool hidden = false;
};

// What giving an argument does.
enum class ArgAction : std::uint8_t {
  SetTrue,  // a flag: true when given
  Set,      // one value (or, for a positional list, its values), given once
  Append,   // one value per occurrence, any number of occurrences
};

// How the parser reads and checks a value.
enum class ValueKind : std::uint8_t {
  None,        // a flag takes no value
  Text,        // valid UTF-8, taken as typed
  Path,        // the bytes as typed
  Choice,      // one word of the argument's value list, compared byte for byte
  Unsigned16,  // a decimal whole number from 0 to 65535
  Unsigned32,  // a decimal whole number from 0 to 4294967295
  Signed32,    // a decimal whole number from -2147483648 to 2147483647
  Count,       // an unsigned 64-bit decimal number, a leading "+" allowed
  Real,        // a 64-bit floating-point number in standard notation
  Stars,       // "none" or 1 to 5 stars
};

// One argument of a command. Relations name other arguments by id, several
// ids separated by single spaces.
struct ArgDef {
  std::string_view id{};
  char short_name = 0;            // 0: no short form
  std::string_view long_name{};     // empty: no long form
  std::string_view value_name{};    // shown in help and usage
  std::string_view help{};          // empty: no help text
  std::string_view long_help{};     // empty: the help serves both
  ArgAction action = ArgAction::Set;
  ValueKind kind = ValueKind::Text;
  std::span<const PossibleValue> values{};  // for ValueKind::Choice
  std::string_view default_value{};  // empty: no default
  std::string_view env{};            // environment variable giving the value
  bool hide_env_value = false;     // a secret: help names the variable, and
                                   // neither help nor errors show the value
  bool is_required = false;
  bool is_hidden = false;
  bool is_global = false;          // also accepted in every subcommand below
  bool is_positional = false;
  bool takes_many = false;         // a positional list of one or more values
  std::string_view heading{};        // help section; empty: the general one
  std::string_view conflicts{};      // ids that may not be given with it
  std::string_view required_unless{};  // required unless one of these is given
  std::string_view requires_ids{};     // ids that must be given with it

  constexpr ArgDef short_form(char c) const { ArgDef a = *this; a.short_name = c; return a; }
  constexpr ArgDef path() const { ArgDef a = *this; a.kind = ValueKind::Path; return a; }
  constexpr ArgDef number(ValueKind k) const { ArgDef a = *this; a.kind = k; return a; }
  constexpr ArgDef choice(std::span<const PossibleValue> list) const {
    ArgDef a = *this;
    a.kind = ValueKind::Choice;
    a.values = list;
    return a;
  }
  constexpr ArgDef required() const { ArgDef a = *this; a.is_required = true; return a; }
  constexpr ArgDef repeatable() const { ArgDef a = *this; a.action = ArgAction::Append; return a; }
  constexpr ArgDef many() const { ArgDef a = *this; a.takes_many = true; return a; }
  constexpr ArgDef defaults_to(std::string_view v) const { ArgDef a = *this; a.default_value = v; return a; }
  constexpr ArgDef from_env(std::string_view var, bool hide_value = false) const {
    ArgDef a = *this;
    a.env = var;
    a.hide_env_value = hide_value;
    return a;
  }
  constexpr ArgDef hidden() const { ArgDef a = *this; a.is_hidden = true; return a; }
  constexpr ArgDef global() const { ArgDef a = *this; a.is_global = true; return a; }
  constexpr ArgDef under(std::string_view h) const { ArgDef a = *this; a.heading = h; return a; }
  constexpr ArgDef conflicts_with(std::string_view ids) const { ArgDef a = *this; a.conflicts = ids; return a; }
  constexpr ArgDef required_unless_present(std::string_view ids) const {
    ArgDef a = *this;
    a.required_unless = ids;
    return a;
  }
  constexpr ArgDef needs(std::string_view ids) const { ArgDef a = *this; a.requires_ids = ids; return a; }
};

// A flag: `--long`, true when given.
constexpr ArgDef flag(std::string_view id, std::string_view long_name, std::string_view help) {
  ArgDef a;
  a.id = id;
  a.long_name = long_name;
  a.help = help;
  a.action = ArgAction::SetTrue;
  a.kind = ValueKind::None;
  return a;
}

// An option with one text value: `--long VALUE`.
constexpr ArgDef option(std::string_view id, std::string_view long_name, std::string_view value_name,
                         std::string_view help) {
  ArgDef a;
  a.id = id;
  a.long_name = long_name;
  a.value_name = value_name;
  a.help = help;
  return a;
}

// A positional text value; positionals take their places in declaration order.
constexpr ArgDef positional(std::string_view id, std::string_view value_name, std::string_view help) {
  ArgDef a;
  a.id = id;
  a.value_name = value_name;
  a.help = help;
  a.is_positional = true;
  return a;
}

// A named set of arguments. With `multiple` false at most one member may be
// given; with `required` at least one must be.
struct GroupDef {
  std::string_view id{};
  std::string_view members{};  // ids separated by single spaces
  bool required = false;
  bool multiple = true;
};

struct CommandDef {
  std::string_view name{};
  std::string_view about{};
  std::string_view long_about{};  // empty: the about serves both
  std::string_view after_help{};
  std::span<const ArgDef> args{};
  std::span<const GroupDef> groups{};
  std::span<const CommandDef> subcommands{};
  std::string_view version{};     // the top-level command's only
  bool is_hidden = false;
  bool subcommand_required = false;
  bool help_when_no_arguments = false;
  // An argument of the command itself and a subcommand are not combined.
  bool args_conflict_with_subcommands = false;
};

// The whole command tree: `quelp` with its 38 subcommands and the global
// options. It is the same constant object on every call.
const CommandDef& build_cli_command();

// The help text that the built-in `help` subcommand carries; it is offered by
// the parser, not listed in the table.
inline constexpr std::string_view kHelpSubcommandAbout =
    "Print this message or the help of the given subcommand(s)";

// Where the documentation of the command line is, and the host of the update
// server that the about of `update` names.
#define QUELP_DOCUMENTATION_ADDRESS "https://quelp.app/docs/command-line"
#define QUELP_UPDATE_SERVER_HOST "quelp.app"
inline constexpr std::string_view kDocumentationAddress = QUELP_DOCUMENTATION_ADDRESS;
inline constexpr std::string_view kUpdateServerHost = QUELP_UPDATE_SERVER_HOST;

// Lookups over the table.
const CommandDef* find_subcommand(const CommandDef& command, std::string_view name);
const ArgDef* find_arg(const CommandDef& command, std::string_view id);
// The 1-based position of a positional among its command's positionals; 0
// for an argument with a short or long form.
std::size_t positional_index(const CommandDef& command, const ArgDef& arg);
// Whether `id` is one of the space-separated ids of `list`.
bool id_in_list(std::string_view list, std::string_view id);

// The number of values one occurrence takes: 0 for a flag, 1 for an option
// or a single positional, 1 to unbounded for a positional list.
struct ValueCount {
  std::size_t min = 0;
  std::size_t max = 0;  // SIZE_MAX: unbounded
};
ValueCount value_count(const ArgDef& arg);

}  // namespace quelp::cli
