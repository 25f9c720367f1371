// The command-line parser over the command table: it matches the words of a
// command line against the tree, checks values, relations and required
// arguments, and either gives the matches or stops with the text to print
// (help, the version, or a refusal) and the exit status that goes with it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/grammar/command_table.h"

namespace quelp::cli {

// Reads an environment variable; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment.
EnvLookup process_environment();

enum class ValueSource : std::uint8_t { Default, Environment, CommandLine };

struct MatchedArg {
  const ArgDef* def = nullptr;
  std::vector<std::string> values;  // empty for a flag
  ValueSource source = ValueSource::CommandLine;
};

// What the parser matched for one command: its arguments, in the order they
// were first matched, and the subcommand given after it, if any. A global
// option is kept by the command that declares it, wherever it was given.
struct ArgMatches {
  const CommandDef* command = nullptr;
  std::vector<MatchedArg> args;
  std::unique_ptr<ArgMatches> subcommand;

  const MatchedArg* find(std::string_view id) const;
  // The subcommand's name, or empty.
  std::string_view subcommand_name() const;
};

enum class ParseErrorKind : std::uint8_t {
  DisplayHelp,
  DisplayVersion,
  DisplayHelpOnMissingArgumentOrSubcommand,
  UnknownArgument,
  InvalidSubcommand,
  InvalidValue,
  ValueValidation,
  TooManyValues,
  ArgumentConflict,
  MissingRequiredArgument,
  MissingSubcommand,
};

// Why a parse stopped: `text` is everything to print, ending in a line feed.
struct ParseError {
  ParseErrorKind kind = ParseErrorKind::UnknownArgument;
  std::string text;

  // 0 for help and the version, 2 for everything else.
  int exit_status() const;
  // Help and the version go to standard output, the rest to standard error.
  bool to_stdout() const;
};

// Parses the words after the program's name against `top`.
std::expected<ArgMatches, ParseError> parse_arguments(const CommandDef& top, std::span<const std::string> words,
                                                      const EnvLookup& env);

// The value parsers of the numeric value kinds, each giving the reason of a
// refusal. Whole numbers are decimal, without blanks; only a count takes a
// leading "+". A real number takes one leading "+", and inf, infinity and nan
// in any case.
std::expected<std::uint64_t, std::string> parse_count_value(std::string_view text);
std::expected<double, std::string> parse_real_value(std::string_view text);
// For ValueKind::Unsigned16, Unsigned32 and Signed32.
std::expected<std::int64_t, std::string> parse_bounded_value(std::string_view text, ValueKind kind);

// An error of the conversion from matches to records, formatted as the
// parser formats its own, with the usage of `top`.
ParseError raw_parse_error(const CommandDef& top, ParseErrorKind kind, std::string_view message);

}  // namespace quelp::cli
