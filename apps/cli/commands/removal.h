// The commands that take books out of the library or make two into one:
// `delete` (whole books, to the Trash or for good), `delete --missing` (the
// books and editions whose files are gone already), `remove` (one edition
// of a book) and `merge` (one book record into another). Deleting and
// removing ask first unless --force or --dry-run is given.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cli/grammar/cli_error.h"
#include "cli/grammar/commands.h"
#include "cli/output.h"
#include "core/library/model/model.h"

namespace quelp::cli {

// "Couldn't delete “{name}”: {error}", with the hint to delete for good
// unless `permanently` was given.
CliError delete_failure_error(std::string_view name, bool permanently, const format::FormatError &error);

std::expected<int, CliError> run_delete_command(core::LibraryModel &library, const std::vector<std::string> &books,
                                                const DeleteArgs &flags, OutputMode mode, bool may_ask);
std::expected<int, CliError> run_delete_missing_command(core::LibraryModel &library, const DeleteArgs &flags,
                                                        OutputMode mode, bool may_ask);
std::expected<int, CliError> run_remove_command(core::LibraryModel &library, std::string_view book,
                                                std::string_view edition, const DeleteArgs &flags, OutputMode mode,
                                                bool may_ask);
std::expected<int, CliError> run_merge_command(core::LibraryModel &library, std::string_view from,
                                               std::string_view into, bool dry_run, OutputMode mode);

}  // namespace quelp::cli
