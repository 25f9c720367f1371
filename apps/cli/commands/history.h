// `history`: what happened to books within a period (editions added,
// reading and listening sessions, read-throughs started, finished, stopped
// and paused), newest first, for one book or the whole library. Changes
// nothing.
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
#include "core/history/history.h"
#include "core/library/model/model.h"

namespace quelp::cli {

// The date a --from or --to option gives: a year, a month or a day,
// optionally with a time of day.
std::expected<format::PartialDate, CliError> parse_date_option(std::string_view text, std::string_view option);

// The reading history of a book, merges followed. `offsets` are the
// library's, gathered once for all the books a command shows.
std::expected<std::vector<core::HistoryEntry>, CliError> history_of_book(const core::LibraryModel& library,
                                                                        const core::DeviceOffsets& offsets,
                                                                        format::BookId id);

// The period of a history in Unix milliseconds, the end excluded (none: no
// end). Without --from it starts with the current UTC year, or for one book
// at the beginning of time.
struct HistoryPeriod {
  core::TimeMs start = 0;
  std::optional<core::TimeMs> end;
};
HistoryPeriod history_period(const std::optional<format::PartialDate>& from,
                             const std::optional<format::PartialDate>& to, bool one_book, core::TimeMs now);

// 00:00 UTC on 1 January of the year, 0 before 1970.
core::TimeMs start_of_year(std::int64_t year);
// The UTC calendar year of an instant.
std::int32_t utc_year(core::TimeMs millis);

// One line of the history.
struct HistoryRow {
  core::TimeMs time = 0;  // for the order only
  std::string book;
  std::string title;
  std::string kind;  // added, session, started, finished, stopped, paused
  std::string at;
  std::optional<std::string> ended;
  std::optional<std::string> device;
  std::optional<double> from;
  std::optional<double> to;
  std::uint32_t highlights = 0;
  std::uint32_t notes = 0;
  bool listening = false;
  bool reading_along = false;
  std::optional<std::string> readthrough;
  friend bool operator==(const HistoryRow&, const HistoryRow&) = default;
};

// A session's device as lists show it (device_display_name), from its text.
std::string session_device_name(const core::LibraryModel& library, const std::string& device);

// "12% to 50%" for a session with both positions, else empty: each
// fraction as a whole percentage, an exact half rounded to even.
std::string progress_cell(const std::optional<double>& from, const std::optional<double>& to);

std::string history_rows_json(const std::vector<HistoryRow>& rows);

std::expected<int, CliError> run_history_command(const core::LibraryModel& library, const HistoryArgs& args,
                                                 OutputMode mode);

}  // namespace quelp::cli
