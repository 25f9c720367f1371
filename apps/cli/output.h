// How commands print: the three output modes, the printing operations they
// share (JSON documents, plain lines, tables, labelled values), the styled
// labels of error, hint and warning lines, and the record of one changed
// field in a change report.
//
// Everything printed here goes to standard output, except the labelled lines
// of errors, hints and warnings, which go to standard error. Plain and JSON
// output are data and are printed as they are; text shown to a person on a
// terminal (tables, labelled values in table mode, error lines on a terminal)
// has its control characters shown as \u00XX, so a book title can never move
// the cursor or change the terminal's state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format/json.h"
#include "format/values.h"

namespace quelp::cli {

// How results are printed, fixed once per run.
enum class OutputMode : std::uint8_t { Table, Plain, Json };

// ---------------------------------------------------------------- streams

void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

bool stdin_is_terminal();
bool stdout_is_terminal();
bool stderr_is_terminal();
// The width of the terminal on standard output, in columns; none when
// standard output is not a terminal or its width cannot be read.
std::optional<std::size_t> terminal_width();

// Whether labels on standard error are styled: it is a terminal and NO_COLOR
// is not set (set to anything, the empty text too, turns styles off).
bool stderr_styled();

// ---------------------------------------------------------------- escaping

// C0 control characters, DEL and C1 control characters shown as \u00XX
// (lower-case hex); line feeds kept when `keep_line_feeds`. Other bytes,
// invalid UTF-8 included, stay as they are.
std::string escape_controls(std::string_view text, bool keep_line_feeds);

// ---------------------------------------------------------------- labels

enum class Label : std::uint8_t { Error, Hint, Warning };

// "error:" in bold red, "hint:" in bold, "warning:" in bold yellow when
// `styled`; the bare word and colon otherwise.
std::string label_text(Label label, bool styled);

// "{label} {text}" and a line feed; the text escaped when `escape`, its
// line feeds kept, as a message of several lines (the books that match a
// name) has them.
std::string label_line(Label label, std::string_view text, bool styled, bool escape);

// "warning: {message}" on standard error.
void print_warning_line(std::string_view message);

// ---------------------------------------------------------------- JSON

// The layout of JSON output: two-space indentation, floats without "+" in
// their exponents.
format::JsonWriteOptions output_json_options();

// The value as one indented document and a line feed, written at once. A
// generic value prints its object keys in byte order at every depth.
void print_json(const format::JsonValue& value);
// A record that the caller wrote completely with output_json_options(), and a
// line feed.
void print_json_text(std::string_view text);

// ---------------------------------------------------------------- rows

using Row = std::vector<std::string>;

// Every tab and line feed replaced by one space.
std::string plain_field(std::string_view text);
// plain_field(text) added to the end of `out`.
void append_plain_field(std::string& out, std::string_view text);

// The lines of a borderless table: headings in capitals, each cell left
// aligned with one space before and after it, columns as wide as their widest
// cell in terminal columns, a line feed in a cell starting a further line of
// that cell. With a width of 40 or more columns the table is fitted to it,
// cell text wrapped at spaces, and a word longer than its column broken
// between grapheme clusters. The columns listed in `unwrapped` (such as an
// identifier column) keep their widest cell's width when fitting, and only
// the others are narrowed. Each line has its first leading space and all
// trailing white space removed.
std::vector<std::string> render_table(const std::vector<std::string>& headings, const std::vector<Row>& rows,
                                      std::optional<std::size_t> width,
                                      const std::vector<std::size_t>& unwrapped = {});

// The rows as plain lines (fields cleaned and joined by tabs, no headings) or,
// in table mode, as a table fitted to the terminal. Not for JSON mode.
void print_rows(OutputMode mode, const std::vector<std::string>& headings, const std::vector<Row>& rows,
                const std::vector<std::size_t>& unwrapped = {});

// ---------------------------------------------------------------- labelled values

using LabelledValue = std::pair<std::string, std::string>;

// Pairs with an empty value are left out; labels are padded to the widest
// label of all pairs in table mode, and joined to their value by a tab in
// plain mode.
std::string labelled_values_text(OutputMode mode, const std::vector<LabelledValue>& pairs);
void print_labelled_values(OutputMode mode, const std::vector<LabelledValue>& pairs);

// The report of a changed default library: the message on standard output
// (table), "library\t{folder}" on standard output and the message on standard
// error (plain), or {"library": folder or null} (JSON).
void print_library_location(OutputMode mode, const std::optional<std::string>& library, std::string_view message);

// ---------------------------------------------------------------- field changes

// One changed field in the report of a change or a dry run; null stands for
// unset.
struct FieldChange {
  std::string field;
  format::JsonValue before;
  format::JsonValue after;
  friend bool operator==(const FieldChange&, const FieldChange&) = default;
};

FieldChange field_change_from_text(std::string field, const std::optional<std::string>& before,
                                   const std::string& after);
FieldChange field_change_from_optional_texts(std::string field, const std::optional<std::string>& before,
                                             const std::optional<std::string>& after);
FieldChange field_change_from_lists(std::string field, const std::vector<std::string>& before,
                                    const std::vector<std::string>& after);
FieldChange field_change_from_values(std::string field, const format::JsonValue& before,
                                     const format::JsonValue& after);
// The field `color`, each colour as its stored word.
FieldChange color_field_change(format::AnnotationColor before, format::AnnotationColor after);

// ---------------------------------------------------------------- times

// "YYYY-MM-DDThh:mm:ssZ" in UTC; the milliseconds are dropped.
std::string format_utc_timestamp(std::uint64_t millis);
// "YYYY-MM-DD": the calendar day in UTC, whatever this machine's time zone.
std::string format_utc_day(std::uint64_t millis);

// ---------------------------------------------------------------- printed text

// What a printer writes on standard output and on standard error, made
// before anything is written.
struct PrintedText {
  std::string out;
  std::string err;
  friend bool operator==(const PrintedText&, const PrintedText&) = default;
};

// The output part, then the error part.
void print_text(const PrintedText& text);

}  // namespace quelp::cli
