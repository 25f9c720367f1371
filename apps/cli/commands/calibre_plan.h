// The Calibre road's choices and plan: which columns the options name,
// what status values become, what an import would bring in, and the text a
// dry run prints.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/grammar/cli_error.h"
#include "cli/grammar/commands.h"
#include "cli/report_records.h"
#include "core/calibre/columns.h"
#include "core/calibre/library.h"

namespace quelp::cli {

// "#{label}"
std::string calibre_column_shown(const core::CalibreCustomColumn& column);

// Not given: the detected column; "none": no column; else the first usable
// column whose lower-cased label, else lower-cased name, equals the text
// without its leading "#" characters, lower-cased. No such column: "The
// Calibre library has no column “{option}”".
std::expected<std::optional<std::int64_t>, CliError> resolve_calibre_column_option(
    const std::optional<std::string>& option, const std::vector<core::CalibreCustomColumn>& columns,
    std::optional<std::int64_t> detected);

// The eight column options over what was detected, in the options' order.
std::expected<core::CalibreColumnChoice, CliError> choose_calibre_columns(
    const ImportArgs& args, const std::vector<core::CalibreCustomColumn>& columns,
    const core::CalibreColumnChoice& detected);

// The --status-value entries (VALUE=STATUS) as a table by the value's
// words; a later entry for the same value replaces an earlier one.
std::expected<core::CalibreStatusValues, CliError> parse_calibre_status_values(
    const std::vector<std::string>& entries);

struct CalibreStatusValueEntry {
  std::string value;  // as first met
  std::uint64_t books = 0;
  std::optional<format::ReadingStatus> status;  // none: keep no status
  friend bool operator==(const CalibreStatusValueEntry&, const CalibreStatusValueEntry&) = default;
};

// For the books with an importable file or no formats at all: each
// distinct value of the status column with its number of books and what it
// maps to, most books first, then by value.
std::vector<CalibreStatusValueEntry> calibre_status_value_summary(
    const std::vector<core::CalibreBook>& books, std::optional<std::int64_t> status_column,
    const core::CalibreStatusValues& table);

// The library books a Calibre book looks like.
using CalibreMatcher = std::function<std::vector<std::string>(const core::CalibreBook&)>;

// The counts of a dry run over every book: left out (formats but none
// importable), imported before (uuid in `imported`), merging (exactly one
// match), else importable with its print, audiobook, rating and tag counts.
CalibrePreview calibre_plan(const std::vector<core::CalibreBook>& books,
                            const std::set<std::string>& imported,
                            const std::map<std::int64_t, core::CalibreAnnotationCounts>& annotations,
                            const CalibreMatcher& matcher);

// The plan's column keys and status values, from the choice.
void fill_calibre_preview_columns(CalibrePreview& preview, const core::CalibreColumnChoice& choice,
                                  const std::vector<core::CalibreCustomColumn>& columns,
                                  const std::vector<CalibreStatusValueEntry>& summary);

// A dry run's text for standard output; `merging_note` is the import
// report's note on the merge candidates, given when there are some.
std::string calibre_dry_run_text(const CalibrePreview& preview, const core::CalibreColumnChoice& choice,
                                 const std::vector<core::CalibreCustomColumn>& columns,
                                 const std::vector<CalibreStatusValueEntry>& summary,
                                 const std::optional<std::string>& merging_note);

}  // namespace quelp::cli
