#include "cli/commands/reading.h"

#include <algorithm>
#include <tuple>

#include "cli/commands/frame.h"
#include "cli/report_records.h"
#include "cli/device.h"
#include "core/library/model/collections.h"
#include "core/library/model/journal.h"
#include "core/library/model/lookup.h"
#include "core/library/changes/file_write_back.h"
#include "format/book_file.h"
#include "format/event.h"
#include "format/result.h"
#include "format/text_helpers.h"
#include "format/unicode.h"
#include "format/utf8.h"

namespace quelp::cli {

namespace {

// The report of a change of at most one field, printed as the status and
// rate commands print: the message alone in table mode, the report in the
// other modes.
void print_status_like(OutputMode mode, ChangeReport report, const std::string& message) {
  if (mode == OutputMode::Table) {
    write_stdout(escape_controls(message, true) + "\n");
    return;
  }
  print_field_changes(report, mode, message);
}

ChangeReport book_report(const core::BookId& id, std::string title, bool dry_run) {
  ChangeReport report;
  report.id = format::display_id(id);
  report.title = std::move(title);
  report.dry_run = dry_run;
  return report;
}

}  // namespace

std::string stars_text(unsigned stars) { return stars == 1 ? "1 star" : std::to_string(stars) + " stars"; }

// ---------------------------------------------------------------- status

std::expected<int, CliError> run_status_command(core::LibraryModel& library, std::string_view argument,
                                                format::ReadingStatus status, bool dry_run, OutputMode mode) {
  auto [id, title] = TRY(resolve_book_with_title(library, argument));
  auto book = core::book_by_id(library, id);
  if (!book) return std::unexpected(cli_error_from_format_error(std::move(book).error()));
  const std::optional<format::ReadingStatus> before = (*book)->status;
  const std::string word(format::reading_status_word(status));

  ChangeReport report = book_report(id, title, dry_run);
  std::string message;
  if (before == status) {
    message = in_typographic_quotes(title) + " is already " + word + ".";
    if (!dry_run) finish_book_file(library, id);
  } else {
    report.changed = true;
    report.changes.push_back(field_change_from_optional_texts(
        "status", before ? std::optional<std::string>(format::reading_status_word(*before)) : std::nullopt, word));
    if (dry_run) {
      message = "Would mark " + in_typographic_quotes(title) + " as " + word + ". Nothing changed.";
    } else {
      TRY(register_this_device(library));
      if (auto recorded = core::record_status_change(library, id, status); !recorded)
        return std::unexpected(cli_error_from_format_error(std::move(recorded).error()));
      rewrite_book_file(library, id);
      message = "Marked " + in_typographic_quotes(title) + " as " + word + ".";
    }
  }
  print_status_like(mode, std::move(report), message);
  return 0;
}

// ---------------------------------------------------------------- rate

std::expected<int, CliError> run_rate_command(core::LibraryModel& library, std::string_view argument,
                                              std::optional<std::uint8_t> stars, bool dry_run, OutputMode mode) {
  auto [id, title] = TRY(resolve_book_with_title(library, argument));
  auto book = core::book_by_id(library, id);
  if (!book) return std::unexpected(cli_error_from_format_error(std::move(book).error()));
  const std::optional<format::Rating> before = (*book)->rating;
  const bool unchanged = before == stars;

  auto rating_value = [](std::optional<std::uint8_t> r) {
    return r ? format::JsonValue(static_cast<std::uint64_t>(*r)) : format::JsonValue();
  };
  ChangeReport report = book_report(id, title, dry_run);
  if (!unchanged) {
    report.changed = true;
    report.changes.push_back(field_change_from_values("rating", rating_value(before), rating_value(stars)));
    if (!dry_run) {
      TRY(register_this_device(library));
      auto event = format::make_event<format::EventKind::RatingUpdated>(format::RatingUpdated{stars});
      if (auto recorded = core::append_event_for_book(library, id, std::move(event)); !recorded)
        return std::unexpected(cli_error_from_format_error(std::move(recorded).error()));
      rewrite_book_file(library, id);
    }
  } else if (!dry_run) {
    finish_book_file(library, id);
  }

  std::string message;
  if (stars) {
    const std::string how = stars_text(*stars);
    if (unchanged) message = in_typographic_quotes(title) + " is already rated " + how + ".";
    else if (dry_run) message = "Would rate " + in_typographic_quotes(title) + " " + how + ". Nothing changed.";
    else message = "Rated " + in_typographic_quotes(title) + " " + how + ".";
  } else {
    if (unchanged) message = in_typographic_quotes(title) + " isn't rated.";
    else if (dry_run) message = "Would remove the rating of " + in_typographic_quotes(title) + ". Nothing changed.";
    else message = "Removed the rating of " + in_typographic_quotes(title) + ".";
  }
  print_status_like(mode, std::move(report), message);
  return 0;
}

// ---------------------------------------------------------------- review

CliError review_not_utf8_error() { return new_cli_error("The review isn't UTF-8 text"); }

void print_review(OutputMode mode, const core::BookId& id, std::string_view title,
                  const std::optional<std::string>& review) {
  if (mode == OutputMode::Json) {
    std::string text;
    format::JsonWriter json(text, output_json_options());
    json.begin_object();
    json.key("id").string(format::display_id(id));
    json.key("title").string(title);
    json.key("review");
    if (review) json.string(*review);
    else json.null();
    json.end_object();
    print_json_text(text);
    return;
  }
  // Table mode shows no control characters but line feeds.
  const bool table = mode == OutputMode::Table;
  const std::string text = review ? *review : in_typographic_quotes(title) + " has no review.";
  (review ? write_stdout : write_stderr)((table ? escape_controls(text, true) : text) + "\n");
}

std::expected<int, CliError> run_review_command(core::LibraryModel& library, const ReviewArgs& args,
                                                OutputMode mode) {
  const core::BookId id = TRY(resolve_book_argument(library, args.book));
  const std::string title = book_title(library, id);
  auto book = core::book_by_id(library, id);
  if (!book) return std::unexpected(cli_error_from_format_error(std::move(book).error()));
  std::optional<std::string> current = (*book)->review;
  if (current && current->empty()) current.reset();

  // Trimmed, with the line ends that Book.md holds, so that the file shows
  // the review as recorded.
  auto trimmed = [](std::string_view text) -> std::optional<std::string> {
    std::string t(format::trim_white_space(format::review_with_lf_line_ends(text)));
    if (t.empty()) return std::nullopt;
    return t;
  };
  std::optional<std::string> next;
  if (args.text) {
    next = trimmed(*args.text);
  } else if (args.file) {
    std::string bytes = TRY(read_file_argument(*args.file));
    if (!format::is_valid_utf8(bytes)) return std::unexpected(review_not_utf8_error());
    next = trimmed(bytes);
  } else if (!args.clear) {
    print_review(mode, id, title, current);
    return 0;
  }

  ChangeReport report = book_report(id, title, args.dry_run);
  if (current != next) {
    report.changed = true;
    report.changes.push_back(field_change_from_optional_texts("review", current, next));
    if (!args.dry_run) {
      TRY(register_this_device(library));
      auto event = format::make_event<format::EventKind::ReviewUpdated>(format::Review{next.value_or("")});
      if (auto recorded = core::append_event_for_book(library, id, std::move(event)); !recorded)
        return std::unexpected(cli_error_from_format_error(std::move(recorded).error()));
      rewrite_book_file(library, id);
    }
  } else if (!args.dry_run) {
    finish_book_file(library, id);
  }
  const std::string done = next ? "Saved the review of " + in_typographic_quotes(title) + "."
                                : "Took the review of " + in_typographic_quotes(title) + " away.";
  print_change_report(report, mode, done);
  return 0;
}

// ---------------------------------------------------------------- read-throughs

std::string readthrough_date_text(const core::ReadthroughDate& date) {
  if (const auto* partial = std::get_if<format::PartialDate>(&date)) return format::book_file_date_text(*partial);
  if (const auto* millis = std::get_if<core::TimeMs>(&date)) {
    const auto day = format::civil_from_days(static_cast<std::int64_t>(*millis / 86'400'000));
    char text[32];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02u", static_cast<long long>(day.year), day.month, day.day);
    return text;
  }
  return {};
}

namespace {

// The first minute a start names, in UTC milliseconds; 0 before 1970.
core::TimeMs start_key(const core::ReadthroughDate& date) {
  if (const auto* millis = std::get_if<core::TimeMs>(&date)) return *millis;
  if (const auto* partial = std::get_if<format::PartialDate>(&date)) {
    const std::int64_t days =
        format::days_from_civil(partial->year, partial->month.value_or(1), partial->day.value_or(1));
    std::int64_t minutes = days * 1440;
    if (partial->time) minutes += partial->time->hour * 60 + partial->time->minute;
    return minutes < 0 ? 0 : static_cast<core::TimeMs>(minutes) * 60'000;
  }
  return 0;
}

std::optional<std::string> date_text_if_any(const core::ReadthroughDate& date) {
  if (core::is_none(date)) return std::nullopt;
  return readthrough_date_text(date);
}

}  // namespace

std::expected<std::vector<ReadthroughRow>, CliError> readthrough_rows(core::LibraryModel& library,
                                                                      const core::BookId& id) {
  auto book = core::book_by_id(library, id);
  if (!book) return std::unexpected(cli_error_from_format_error(std::move(book).error()));
  std::vector<std::pair<const format::ReadthroughId*, const core::Readthrough*>> entries;
  for (const auto& [rid, readthrough] : (*book)->readthroughs) entries.emplace_back(&rid, &readthrough);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const core::TimeMs ka = start_key(a.second->started), kb = start_key(b.second->started);
    if (ka != kb) return ka > kb;
    return b.first->value < a.first->value;
  });
  std::vector<ReadthroughRow> rows;
  rows.reserve(entries.size());
  for (const auto& [rid, readthrough] : entries) {
    ReadthroughRow row;
    row.id = format::display_id(*rid);
    row.undated = readthrough->undated;
    if (!readthrough->undated) row.started = date_text_if_any(readthrough->started);
    row.finished = date_text_if_any(readthrough->finished);
    row.stopped = date_text_if_any(readthrough->stopped);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::expected<format::PartialDate, CliError> parse_readthrough_date_option(std::string_view option,
                                                                            std::string_view text) {
  auto date = format::parse_partial_date(text);
  if (date) return *date;
  return std::unexpected(cli_error_with_hint(
      new_cli_error(in_typographic_quotes(text) + " isn't a date for --" + std::string(option)),
      "Give a year, a month, or a day, such as 2019, 2019-05, or 2019-05-12."));
}

CliError invalid_readthrough_id_error() { return new_cli_error("That read-through's ID isn't valid"); }

namespace {

void print_readthrough_rows(OutputMode mode, const std::vector<ReadthroughRow>& rows, std::string_view title) {
  if (mode == OutputMode::Json) {
    std::string text;
    format::JsonWriter json(text, output_json_options());
    json.begin_array();
    for (const auto& row : rows) {
      json.begin_object();
      json.key("id").string(row.id);
      for (auto [key, value] : {std::pair{"started", &row.started}, std::pair{"finished", &row.finished},
                                std::pair{"stopped", &row.stopped}}) {
        json.key(key);
        if (*value) json.string(**value);
        else json.null();
      }
      json.key("undated").boolean(row.undated);
      json.end_object();
    }
    json.end_array();
    print_json_text(text);
    return;
  }
  if (rows.empty()) {
    if (mode == OutputMode::Table)
      write_stderr(escape_controls(in_typographic_quotes(title) + " hasn't been read yet.", true) + "\n");
    return;
  }
  std::vector<Row> cells;
  cells.reserve(rows.size());
  for (const auto& row : rows) {
    cells.push_back({row.undated ? std::string("unknown") : row.started.value_or(""), row.finished.value_or(""),
                     row.stopped.value_or(""), row.id});
  }
  print_rows(mode, {"Started", "Finished", "Stopped", "ID"}, cells);
}

// The row READTHROUGH names: "latest" (any ASCII case) for the newest, else
// a start of an identifier that only one row has (or that one has whole).
std::expected<const ReadthroughRow*, CliError> choose_readthrough(const std::vector<ReadthroughRow>& rows,
                                                                  std::string_view text, std::string_view title) {
  std::string ascii_lower(text);
  std::transform(ascii_lower.begin(), ascii_lower.end(), ascii_lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (ascii_lower == "latest") {
    if (rows.empty()) return std::unexpected(new_cli_error(in_typographic_quotes(title) + " hasn't been read yet"));
    return &rows.front();
  }
  const std::string lowered = format::to_lowercase(text);
  std::vector<const ReadthroughRow*> matches;
  for (const auto& row : rows)
    if (row.id.starts_with(lowered)) matches.push_back(&row);
  if (matches.empty()) return std::unexpected(new_cli_error("There's no read-through with the ID " + lowered));
  if (matches.size() == 1) return matches.front();
  for (const auto* row : matches)
    if (row->id == lowered) return row;
  return std::unexpected(cli_error_with_hint(
      new_cli_error(std::to_string(matches.size()) + " read-throughs have IDs starting with " + lowered),
      "Give more of the ID."));
}

std::expected<int, CliError> run_readthroughs_edit(core::LibraryModel& library, const ReadthroughsEdit& edit,
                                                   OutputMode mode) {
  const core::BookId id = TRY(resolve_book_argument(library, edit.book));
  const std::string title = book_title(library, id);
  const std::vector<ReadthroughRow> rows = TRY(readthrough_rows(library, id));
  const ReadthroughRow& row = *TRY(choose_readthrough(rows, edit.readthrough, title));

  std::optional<format::PartialDate> started, finished, stopped;
  if (edit.started) started = TRY(parse_readthrough_date_option("started", *edit.started));
  if (edit.finished) finished = TRY(parse_readthrough_date_option("finished", *edit.finished));
  if (edit.stopped) stopped = TRY(parse_readthrough_date_option("stopped", *edit.stopped));
  if (!started && !finished && !stopped)
    return std::unexpected(
        cli_error_with_hint(new_cli_error("Nothing to change"), "Give --started, --finished, or --stopped."));
  if (finished && !row.finished)
    return std::unexpected(cli_error_with_hint(new_cli_error("That read-through wasn't finished"),
                                               "Mark the book read with quelp status, then correct the date."));
  if (stopped && !row.stopped)
    return std::unexpected(cli_error_with_hint(new_cli_error("That read-through wasn't stopped"),
                                               "Stop the book with quelp status, then correct the date."));

  ChangeReport report = book_report(id, title, edit.dry_run);
  for (auto [field, date, current] : {std::tuple{"started", &started, &row.started},
                                      std::tuple{"finished", &finished, &row.finished},
                                      std::tuple{"stopped", &stopped, &row.stopped}}) {
    if (!*date) continue;
    const std::string text = format::book_file_date_text(**date);
    if (*current && **current == text) continue;
    report.changes.push_back(field_change_from_optional_texts(field, *current, text));
  }
  report.changed = !report.changes.empty();

  if (report.changed && !edit.dry_run) {
    TRY(register_this_device(library));
    auto rid = format::parse_readthrough_id(row.id);
    if (!rid) return std::unexpected(invalid_readthrough_id_error());
    auto event = format::make_event<format::EventKind::ReadthroughUpdated>(
        format::ReadthroughUpdated{*rid, started, finished, stopped});
    if (auto recorded = core::append_event_for_book(library, id, std::move(event)); !recorded)
      return std::unexpected(cli_error_from_format_error(std::move(recorded).error()));
    rewrite_book_file(library, id);
  } else if (!edit.dry_run) {
    finish_book_file(library, id);
  }
  print_change_report(report, mode, "Corrected the read-through of " + in_typographic_quotes(title) + ".");
  return 0;
}

}  // namespace

std::expected<int, CliError> run_readthroughs_command(core::LibraryModel& library, const ReadthroughsArgs& args,
                                                      OutputMode mode) {
  if (args.command) return run_readthroughs_edit(library, std::get<ReadthroughsEdit>(*args.command), mode);
  if (!args.book)
    return std::unexpected(
        cli_error_with_hint(new_cli_error("Which book?"), "Give its title or ID: quelp readthroughs BOOK."));
  const core::BookId id = TRY(resolve_book_argument(library, *args.book));
  const std::vector<ReadthroughRow> rows = TRY(readthrough_rows(library, id));
  print_readthrough_rows(mode, rows, book_title(library, id));
  return 0;
}

}  // namespace quelp::cli
