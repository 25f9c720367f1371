// `insights`: the time spent on books in one UTC year (reading, listening
// and reading along, overlapping sessions of a book counted once), the time
// per device and the books finished, beside the year before; for the whole
// library, one book, or one author's or series' books. Changes nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "cli/grammar/cli_error.h"
#include "cli/grammar/commands.h"
#include "cli/output.h"
#include "cli/report_records.h"
#include "core/history/history.h"
#include "core/library/model/model.h"

namespace quelp::cli {

// "0m" to "59m" under an hour, "2h" on a whole hour, else "2h 1m".
std::string duration_text(std::uint64_t seconds);

// The figures of the year over the histories of the chosen books.
YearFigures year_insights(const core::LibraryModel& library,
                          const std::vector<std::vector<core::HistoryEntry>>& histories, std::int32_t year);

// The labelled values of table and plain mode.
std::vector<LabelledValue> insights_values(const YearInsights& insights);

std::expected<int, CliError> run_insights_command(const core::LibraryModel& library, const InsightsArgs& args,
                                                  OutputMode mode);

}  // namespace quelp::cli
