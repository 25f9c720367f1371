// The commands that change one edition of a book as a whole: `primary`
// makes it the edition that names the book, `transform` has its file
// remade (an EPUB 2 upgraded to EPUB 3). Both record their change as an
// event, write the book's files, and report through the change report;
// with --dry-run they only say what they would change.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "cli/grammar/cli_error.h"
#include "cli/grammar/commands.h"
#include "cli/output.h"
#include "core/library/model/model.h"

namespace quelp::cli {

std::expected<int, CliError> run_primary_command(core::LibraryModel& library, const PrimaryArgs& args,
                                                 OutputMode mode);

// Without a library (`transform --list`), or without a book, an edition and
// a transform's name, it lists the transforms there are.
std::expected<int, CliError> run_transform_command(core::LibraryModel* library, const TransformArgs& args,
                                                   OutputMode mode);

// The record's title; the rest of it is let go.
std::string metadata_into_title(format::Metadata&& metadata);

}  // namespace quelp::cli
