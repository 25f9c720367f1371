// The Audiobookshelf road of `import`: signing in to the server, listing
// its libraries, the dry run's plan, and the import of each item with the
// import report.
#pragma once

#include <expected>

#include "cli/grammar/cli_error.h"
#include "cli/grammar/commands.h"
#include "cli/output.h"
#include "core/library/model/model.h"

namespace quelp::cli {

// The report's success flag (true in a dry run), or an error.
std::expected<bool, CliError> import_from_audiobookshelf(core::LibraryModel& library, const ImportArgs& args,
                                                         OutputMode mode);

}  // namespace quelp::cli
