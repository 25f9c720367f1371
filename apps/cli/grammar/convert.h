// From the parser's matches to the typed command records. Each reader takes
// the values it reads out of the matches by their argument ids. The parser
// has already checked values, relations and required arguments, so a reader
// fails only where the table and a record disagree; its errors are the
// parser's kinds with fixed messages, formatted with the top-level usage:
//   "the following required argument was not provided: {id}"
//   "a subcommand is required but one was not provided"
//   "the subcommand '{name}' wasn't recognized"
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "cli/grammar/commands.h"
#include "cli/grammar/parser.h"

namespace quelp::cli {

// The whole road: parse the words after the program name, convert the
// subcommand, then read the global options.
std::expected<Cli, ParseError> parse_command_line(std::span<const std::string> words, const EnvLookup& env);

// Converts the matched subcommand of the top-level matches into its command,
// taking it out of the matches; the global options stay in them.
std::expected<CliCommand, ParseError> parse_command_from_matches(ArgMatches& matches);

// The global options, from the top-level matches.
std::expected<Global, ParseError> parse_global(ArgMatches& matches);

// Readers of the records, each given the matches of its own command.
std::expected<DeleteArgs, ParseError> parse_delete_args(ArgMatches& matches);
std::expected<NamesArgs, ParseError> parse_names_args(ArgMatches& matches);
std::expected<TidyArgs, ParseError> parse_tidy_args(ArgMatches& matches);
std::expected<PrimaryArgs, ParseError> parse_primary_args(ArgMatches& matches);
std::expected<ReviewArgs, ParseError> parse_review_args(ArgMatches& matches);
HistoryArgs parse_history_args(ArgMatches& matches);
std::expected<UpdateArgs, ParseError> parse_update_args(ArgMatches& matches);
std::expected<AnnotationsArgs, ParseError> parse_annotations_args(ArgMatches& matches);
std::expected<ReadthroughsArgs, ParseError> parse_readthroughs_args(ArgMatches& matches);
InsightsArgs parse_insights_args(ArgMatches& matches);
std::expected<TransformArgs, ParseError> parse_transform_args(ArgMatches& matches);
std::expected<McpArgs, ParseError> parse_mcp_args(ArgMatches& matches);

// The optional nested commands: whether a subcommand name is one of the set
// (whole, case-sensitive names), and the reader that takes it out.
bool settings_command_has_subcommand(std::string_view name);
std::expected<SettingsCommand, ParseError> parse_settings_command(ArgMatches& matches);
bool devices_command_has_subcommand(std::string_view name);
std::expected<DevicesCommand, ParseError> parse_devices_command(ArgMatches& matches);
bool collections_command_has_subcommand(std::string_view name);
std::expected<CollectionsCommand, ParseError> parse_collections_command(ArgMatches& matches);
bool config_command_has_subcommand(std::string_view name);
std::expected<ConfigCommand, ParseError> parse_config_command(ArgMatches& matches);

}  // namespace quelp::cli
