// `import --apple-books`: reads copies of Apple Books' library, shows the
// plan in a dry run, and otherwise brings every EPUB in through the import
// report, leaving Book Store purchases and other formats in Apple Books.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "cli/grammar/cli_error.h"
#include "cli/grammar/commands.h"
#include "cli/import_report.h"
#include "cli/output.h"
#include "cli/report_records.h"
#include "core/applebooks/plan.h"
#include "core/library/model/model.h"

namespace quelp::cli {

// The plan's merging list as the import report's candidates.
std::vector<MergeCandidate> apple_books_merge_candidates(const core::ApplebooksPlan& plan);

// The dry run's record of the plan.
AppleBooksPreview apple_books_preview(const core::ApplebooksPlan& plan);

// What a dry run prints on standard output outside JSON mode.
std::string apple_books_dry_run_text(const AppleBooksPreview& preview, const std::vector<MergeCandidate>& merging);

// The Apple Books road: the import report's success flag, or the error that
// stopped it before any book.
std::expected<bool, CliError> run_apple_books_road(core::LibraryModel& library, const ImportArgs& args,
                                                   OutputMode mode);

}  // namespace quelp::cli
