// The JSON records of the commands that propose, change or summarise: tidy
// suggestions and decisions, the change report of a changed book, the change
// of the library's settings, the lookup report, the summaries of an outside
// library that `import` prints instead of importing, and the yearly
// insights. Keys come in the order each record declares; the values of
// changes and proposals are generic JSON values, their objects' keys in byte
// order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/output.h"
#include "format/id.h"
#include "format/json.h"
#include "format/values.h"

namespace quelp::cli {

class RecordWriter;

// ---------------------------------------------------------------- tidy

// The fields a tidy rule changes, in their code order.
enum class TidyField : std::uint8_t {
  title, creators, series, genres, description, language, identifiers, published, publisher,
};
std::string_view tidy_field_name(TidyField field);

// One suggestion of the tidy rules, as the output shows it.
struct TidySuggestion {
  std::string id;
  format::BookId book;
  format::EditionId edition;
  std::string rule;  // kebab-case, such as "name-order"
  TidyField field = TidyField::title;
  format::JsonValue before;  // null when unset
  format::JsonValue after;
  std::string reason;
  std::string title;  // the book's
  friend bool operator==(const TidySuggestion&, const TidySuggestion&) = default;
};

// `tidy --json`: the bare array, [] for none.
std::string tidy_suggestions_json(const std::vector<TidySuggestion>& suggestions);
// `tidy accept --json`, `tidy dismiss --json`: the suggestions handled,
// `changed` exactly when there are any (on a dry run too), and `dryRun`.
std::string tidy_decisions_json(const std::vector<TidySuggestion>& suggestions, bool dry_run);

// ---------------------------------------------------------------- changes

// The `changes` key: one {field, before, after} per change, [] for none.
void write_field_changes(RecordWriter& writer, const std::vector<FieldChange>& changes);

// What a command that changed one book (or would, on a dry run) reports.
struct ChangeReport {
  std::string id;
  std::string title;
  std::optional<std::string> edition;  // left out when none
  std::vector<FieldChange> changes;
  bool changed = false;  // there was something to change, also on a dry run
  bool dry_run = false;
  friend bool operator==(const ChangeReport&, const ChangeReport&) = default;
};

std::string change_report_json(const ChangeReport& report);

// A changed value as a change line shows it: "none" for null and [], a text
// in typographic quotes with its line feeds as spaces, any other value as
// compact JSON; more than 80 characters are cut to 77 and "…".
std::string short_change_value_text(const format::JsonValue& value);

// The changes and the message in the run's mode. Table: "{field}: {before}
// → {after}" per change, then the message, on standard output. Plain:
// "{field}\t{after}" per change on standard output, and the message on
// standard error only when nothing changed or on a dry run. JSON: the
// change report alone.
PrintedText field_changes_text(const ChangeReport& report, OutputMode mode, std::string_view message);
void print_field_changes(const ChangeReport& report, OutputMode mode, std::string_view message);

// The message a change report prints: "Nothing to change in “{title}”." when
// nothing changed, "Would change “{title}”. Nothing changed." on a dry run,
// else the command's message for the change made.
std::string change_report_message(const ChangeReport& report, std::string_view done_message);
void print_change_report(const ChangeReport& report, OutputMode mode, std::string_view done_message);

// `settings` asked to change the library's settings.
std::string settings_change_json(const std::vector<FieldChange>& changes, bool changed, bool dry_run);

// ---------------------------------------------------------------- lookup

// The fields a metadata lookup proposes values for, in their code order.
enum class ProposalField : std::uint8_t {
  title, subtitle, creators, series, genres, locations, description, publisher, published, language, identifiers,
  cover,
};
std::string_view proposal_field_name(ProposalField field);

// A value found online for one field of the edition.
struct Proposal {
  ProposalField field = ProposalField::title;
  format::JsonValue before;  // the edition's current value
  format::JsonValue after;   // the value found
  std::string source;        // the provider's name
  std::optional<std::string> from_edition;  // the provider's edition reference
  bool automatic = false;
  bool replaces = false;
  bool taken = false;
  friend bool operator==(const Proposal&, const Proposal&) = default;
};

struct LookupCover {
  std::string source;
  std::string url;
  std::optional<std::uint32_t> width;  // pixels; none when the provider gives none
  std::optional<std::uint32_t> height;
  bool of_edition = false;
  friend bool operator==(const LookupCover&, const LookupCover&) = default;
};

// `lookup --json`: the change report's keys, then whether the edition was
// found surely, the proposals and the covers.
struct LookupReport {
  ChangeReport change;
  bool sure = false;
  std::vector<Proposal> proposals;
  std::vector<LookupCover> covers;
};

std::string lookup_report_json(const LookupReport& report);

// ---------------------------------------------------------------- import summaries

// An outside book that matches a book of the library and is merged into it.
struct MergingEntry {
  std::string id;     // the outside library's identifier of it
  std::string title;
  std::string book;   // the library's book
  friend bool operator==(const MergingEntry&, const MergingEntry&) = default;
};

// What the left-out books have instead of a readable file, with how many.
using LeftOutCounts = std::map<std::string, std::uint64_t>;

struct AppleBooksPreview {
  std::uint64_t books = 0;
  std::uint64_t importable = 0;
  std::vector<MergingEntry> merging;
  std::uint64_t already = 0;
  std::uint64_t finished = 0;
  std::uint64_t reading = 0;
  std::uint64_t highlights = 0;
  std::vector<std::string> collections;
  LeftOutCounts left_out;
  std::uint64_t purchases = 0;  // bought from the Book Store, kept back for their DRM
};

struct AudiobookshelfPreview {
  std::uint64_t items = 0;
  std::uint64_t importable = 0;
  std::vector<MergingEntry> merging;
  std::uint64_t already = 0;
  std::uint64_t with_both = 0;
  std::uint64_t in_progress = 0;
  std::uint64_t finished = 0;
  std::uint64_t bookmarks = 0;
  std::vector<std::string> collections;
  std::uint64_t tagged = 0;
  LeftOutCounts left_out;
  std::vector<std::string> libraries;
};

struct CalibrePreview {
  std::uint64_t books = 0;
  std::uint64_t importable = 0;
  std::vector<MergingEntry> merging;
  LeftOutCounts left_out;
  std::uint64_t print = 0;
  std::uint64_t with_audiobook = 0;
  std::uint64_t rated = 0;
  std::uint64_t half_stars = 0;
  std::uint64_t tagged = 0;
  std::uint64_t highlights = 0;
  std::uint64_t bookmarks = 0;
  std::optional<std::string> read_column;
  std::optional<std::string> percent_read_column;
  std::optional<std::string> last_read_column;
  std::uint64_t already = 0;
  std::optional<std::string> status_column;
  std::optional<std::string> date_read_column;
  // Each value of the status column and the reading status it gives.
  std::map<std::string, std::optional<format::ReadingStatus>> status_values;
};

void write_merging(RecordWriter& writer, const std::vector<MergingEntry>& merging);
void write_left_out(RecordWriter& writer, const LeftOutCounts& left_out);

std::string apple_books_preview_json(const AppleBooksPreview& preview);
std::string audiobookshelf_preview_json(const AudiobookshelfPreview& preview);
std::string calibre_preview_json(const CalibrePreview& preview);
// Several Calibre libraries at once: one object for one library, else an
// array of them in the order given, so the output stays one document.
std::string calibre_previews_json(const std::vector<CalibrePreview>& previews);

// ---------------------------------------------------------------- insights

// One device's time in the year.
struct DeviceTime {
  std::string device;        // its display name
  double milliseconds = 0;   // rounded half up to a whole millisecond when written
  friend bool operator==(const DeviceTime&, const DeviceTime&) = default;
};

// The figures of one year; times in milliseconds, written as whole seconds
// (the remainder dropped).
struct YearFigures {
  std::int32_t year = 0;
  std::uint64_t reading = 0;
  std::uint64_t listening = 0;
  std::uint64_t reading_along = 0;
  std::vector<DeviceTime> devices;  // most time first, as the command ordered them
  std::uint64_t finished = 0;
};

// `insights --json`: the year, and the same figures for the year before.
struct YearInsights {
  YearFigures year;
  YearFigures previous;
};

// Whole seconds of a device's time: rounded milliseconds divided by 1,000.
std::uint64_t device_seconds(double milliseconds);

void write_year(RecordWriter& writer, std::int32_t year);
void write_devices(RecordWriter& writer, const std::vector<DeviceTime>& devices);
std::string year_insights_json(const YearInsights& insights);

}  // namespace quelp::cli
