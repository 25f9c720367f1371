// `lookup`: one edition looked up online with the library's providers, what
// was found listed field by field, the sure values taken into empty fields
// (more with --replace, --any, --field), the change recorded and written into
// the edition's files, and the cover fetched with --cover.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "cli/grammar/cli_error.h"
#include "cli/grammar/commands.h"
#include "cli/grammar/parser.h"
#include "cli/output.h"
#include "core/library/model.h"

namespace quelp::cli {

// The address of the stand-in services that QUELP_METADATA_URL names (its
// trailing slashes removed), none when it is unset or empty; an error for
// any address that is not on this machine.
std::expected<std::optional<std::string>, CliError> metadata_base_override(const EnvLookup& env);

// A found value as the table shows it: nothing for null, a text with its
// tabs and line feeds as spaces, any other value as compact JSON; more than
// 60 characters cut to 59 and "…".
std::string found_value_text(const format::JsonValue& after);

std::expected<int, CliError> run_lookup_command(core::LibraryModel& library, OutputMode mode, const LookupArgs& args,
                                                const EnvLookup& env);

}  // namespace quelp::cli
