// The commands that change what a book shows of its reading: `status`,
// `rate`, `review` and `readthroughs`. Each records its change as events in
// the book's log, folds them in, then rewrites the book's Book.md; with
// --dry-run it only says what it would change.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/grammar/cli_error.h"
#include "cli/grammar/commands.h"
#include "cli/output.h"
#include "core/library/model/model.h"

namespace quelp::cli {

// "1 star", otherwise "{n} stars".
std::string stars_text(unsigned stars);

std::expected<int, CliError> run_status_command(core::LibraryModel& library, std::string_view book,
                                                format::ReadingStatus status, bool dry_run, OutputMode mode);
std::expected<int, CliError> run_rate_command(core::LibraryModel& library, std::string_view book,
                                              std::optional<std::uint8_t> stars, bool dry_run, OutputMode mode);

// ---- review ----

std::expected<int, CliError> run_review_command(core::LibraryModel& library, const ReviewArgs& args,
                                                OutputMode mode);
// The review on standard output (table and plain), "“{title}” has no review."
// on standard error when there is none, or {id, title, review} in JSON.
void print_review(OutputMode mode, const core::BookId& id, std::string_view title,
                  const std::optional<std::string>& review);
CliError review_not_utf8_error();

// ---- read-throughs ----

// One read-through as the command shows it; the dates are absent when the
// read-through has none (the start also when it is undated).
struct ReadthroughRow {
  std::string id;
  std::optional<std::string> started;
  std::optional<std::string> finished;
  std::optional<std::string> stopped;
  bool undated = false;
  friend bool operator==(const ReadthroughRow&, const ReadthroughRow&) = default;
};

// A partial date as written ("2019-05-12 21:40"), an instant as its UTC day.
std::string readthrough_date_text(const core::ReadthroughDate& date);
// The book's read-throughs, newest start first (a start before 1970 counts
// as 1970); equal starts by the greater identifier first.
std::expected<std::vector<ReadthroughRow>, CliError> readthrough_rows(core::LibraryModel& library,
                                                                      const core::BookId& id);
// The date of a --started, --finished or --stopped option.
std::expected<format::PartialDate, CliError> parse_readthrough_date_option(std::string_view option,
                                                                            std::string_view text);
CliError invalid_readthrough_id_error();

std::expected<int, CliError> run_readthroughs_command(core::LibraryModel& library, const ReadthroughsArgs& args,
                                                      OutputMode mode);

}  // namespace quelp::cli
