// The Calibre road of `import`: each Calibre library's folder opened
// read-only and read, its plan worked out, then either the plan printed
// (`--dry-run`) or every book imported and reported.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "cli/grammar/cli_error.h"
#include "cli/grammar/commands.h"
#include "cli/output.h"
#include "core/library/model/model.h"

namespace quelp::cli {

// One Calibre library. In JSON mode with `json_documents` given, the road's
// JSON document (the dry run's object, or the outcome array) is kept there
// instead of printed. The success flag is true in a dry run; otherwise
// false when a book failed.
std::expected<bool, CliError> import_calibre_library(core::LibraryModel& library, const std::string& folder,
                                                     const ImportArgs& args, OutputMode mode,
                                                     std::vector<std::string>* json_documents = nullptr);

// Every Calibre library named, in order. In JSON mode one document is
// printed: one library's as it is, two or more as one array of them.
std::expected<bool, CliError> import_calibre_libraries(core::LibraryModel& library,
                                                       const std::vector<std::string>& folders,
                                                       const ImportArgs& args, OutputMode mode);

// Two or more JSON documents as the elements of one array, indented one
// level further.
std::string json_array_of_documents(const std::vector<std::string>& documents);

}  // namespace quelp::cli
