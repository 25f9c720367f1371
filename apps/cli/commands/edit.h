// `edit`: changes the metadata and the cover of one edition of a book. The
// options and a JSON object of changes are laid over a copy of the edition's
// record; what differs from the record is recorded as one metadata change,
// the book's files are written, and every changed field is reported with
// its value before and after. With --dry-run it reports and records nothing.
#pragma once

#include <expected>

#include "cli/grammar/cli_error.h"
#include "cli/grammar/commands.h"
#include "cli/output.h"
#include "core/library/model/model.h"

namespace quelp::cli {

std::expected<int, CliError> run_edit_command(core::LibraryModel& library, const EditArgs& args, OutputMode mode);

// Whether an option that asks for a change of the record was given (the
// book, the edition, series positions, the cover and --dry-run don't count).
bool any_edit_option_given(const EditArgs& args);

}  // namespace quelp::cli
