// `quelp settings`: the library's own settings, kept in `.quelp/quelp.json`
// and shared by every device: which metadata providers a lookup asks and in
// which order, how a provider's genres are taken, the transforms run on every
// book imported, and whether the skill files are kept in the library. Without
// a subcommand it shows them; each subcommand changes one group.
#pragma once

#include <expected>
#include <optional>

#include "cli/grammar/cli_error.h"
#include "cli/grammar/commands.h"
#include "cli/output.h"
#include "core/library/model/model.h"

namespace quelp::cli {

std::expected<int, CliError> run_settings_command(core::LibraryModel &library,
                                                  const std::optional<SettingsCommand> &command, OutputMode mode);

}  // namespace quelp::cli
