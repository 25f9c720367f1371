// The commands that add a book without its file and look after such an
// edition: `add` (a print edition by default, or an ebook or audiobook the
// user has no file of), `kind` (such an edition becomes another kind) and
// `attach` (an ebook or audiobook edition gets its file).
#pragma once

#include <expected>

#include "cli/grammar/cli_error.h"
#include "cli/grammar/commands.h"
#include "cli/grammar/parser.h"
#include "cli/output.h"
#include "core/library/model/model.h"

namespace quelp::cli {

// With --look-up the book is looked up online first (QUELP_METADATA_URL in
// `env` points the providers at stand-ins on this machine).
std::expected<int, CliError> run_add_command(core::LibraryModel &library, OutputMode mode, const AddArgs &args,
                                             const EnvLookup &env);
std::expected<int, CliError> run_kind_command(core::LibraryModel &library, OutputMode mode, const KindArgs &args);
std::expected<int, CliError> run_attach_command(core::LibraryModel &library, OutputMode mode,
                                                const AttachArgs &args);

// The error of adding a book whose record ends up without a title: "Nothing
// was found to give it a title" with its hint; any other failure as it is.
CliError add_error_for_missing_title(format::FormatError &&error);

}  // namespace quelp::cli
