// The small values that event payloads carry: reading status, the end of a
// read-through, an annotation's motivation and colour, an edition's kind, the
// star rating and the partial date. Each has exactly one stored text form.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "format/format_error.h"
#include "format/json.h"

namespace quelp::format {

// Enumerations, numbered from 0 in the order given; the stored word of each
// value is its name in lower case.
enum class ReadingStatus : std::uint8_t { Unread, Reading, Paused, Read, Stopped };
enum class ReadEnd : std::uint8_t { Finished, Stopped, Paused };
enum class Motivation : std::uint8_t { Highlighting, Bookmarking };
enum class AnnotationColor : std::uint8_t { Yellow, Green, Blue, Pink, Purple };
// `Other` is the in-memory kind of an edition file the system does not
// recognise: it has no word, is never read and cannot be written.
enum class EditionKind : std::uint8_t { Ebook, Audiobook, Print, Other };

// The stored words. For EditionKind::Other the word is empty.
std::string_view reading_status_word(ReadingStatus status);
std::string_view read_end_word(ReadEnd end);
std::string_view motivation_word(Motivation motivation);
std::string_view annotation_color_word(AnnotationColor color);
std::string_view edition_kind_word(EditionKind kind);

// The value whose word equals the text exactly (case-sensitive); none for
// any other text. "other" is never an edition kind word.
std::optional<ReadingStatus> reading_status_from_word(std::string_view word);
std::optional<ReadEnd> read_end_from_word(std::string_view word);
std::optional<Motivation> motivation_from_word(std::string_view word);
std::optional<AnnotationColor> annotation_color_from_word(std::string_view word);
std::optional<EditionKind> edition_kind_from_word(std::string_view word);

// The words as JSON string values, for payloads.
JsonValue reading_status_name(ReadingStatus status);
JsonValue highlight_color_name(AnnotationColor color);
// Puts the member "kind" holding the kind's word; fails for Other with
// "the enum variant EditionKind::Other cannot be serialized".
std::expected<void, JsonError> put_edition_kind_field(JsonObject& payload,
                                                      EditionKind kind);
JsonError edition_kind_other_error();

// Reading a value word from a JSON value: a string holding the word, or an
// object with exactly one member whose key is the word and whose value is
// null. In an event payload (`in_payload`) an empty object stands for that
// null as well. Refusals use the JSON reader's decoding messages ("unknown
// variant `Read`, expected one of `unread`, ...").
std::expected<ReadingStatus, JsonError> decode_reading_status(
    const JsonValue& value, bool in_payload = true);
std::expected<ReadEnd, JsonError> decode_read_end(const JsonValue& value,
                                                  bool in_payload = true);
std::expected<Motivation, JsonError> decode_motivation(const JsonValue& value,
                                                       bool in_payload = true);
std::expected<EditionKind, JsonError> decode_edition_kind(
    const JsonValue& value, bool in_payload = true);
// A status out of another file's parsed JSON: as above, outside a payload.
std::expected<ReadingStatus, JsonError> deserialize_reading_status_value(
    const JsonValue& value);
// The word at the index `decode_value_word` found, for any list of words.
std::expected<std::size_t, JsonError> decode_value_word(
    const JsonValue& value, std::span<const std::string_view> words,
    bool in_payload);

// An annotation colour in a payload: a colour word as a string, or a
// one-member object whose key is the word and whose value is null. Any
// other value is no colour (never an error).
std::optional<AnnotationColor> annotation_color_from_json(const JsonValue& value);

// What an annotation style word of a file names: a colour, or (no colour) a
// bookmark.
struct AnnotationStyle {
  std::optional<AnnotationColor> color;  // none: a bookmark
  friend bool operator==(const AnnotationStyle&, const AnnotationStyle&) = default;
};
// Compares with yellow, green, blue, pink, purple and bookmark, ignoring the
// case of ASCII letters only, nothing trimmed; none when not recognised.
std::optional<AnnotationStyle> parse_annotation_style_name(std::string_view word);

// ---------------------------------------------------------------- ratings

// Whole stars from 1 to 5. A book without a rating has no value, never 0.
using Rating = std::uint8_t;

// Accepts a whole number from 1 to 5; otherwise Invalid "rating" with the
// number in plain decimal ("4.5", "6", "-1").
std::expected<Rating, FormatError> rating_from_number(double number);
// A rating in a payload: any JSON number read as a double, then as above.
// Non-numbers are "invalid type: ..., expected f64". Null is handled by the
// caller (no rating).
std::expected<Rating, JsonError> decode_rating(const JsonValue& value);
// Refuses a rating outside 1 to 5 before it is written, as the reader would.
std::expected<void, FormatError> check_rating(Rating rating);

// ---------------------------------------------------------- partial dates

struct TimeOfDay {
  std::uint8_t hour = 0;    // 0..23
  std::uint8_t minute = 0;  // 0..59
  friend auto operator<=>(const TimeOfDay&, const TimeOfDay&) = default;
};

// A date known to the precision that was given: a year, then optionally a
// month, a day (only with a month) and a time of day (only with a day).
struct PartialDate {
  std::uint16_t year = 0;
  std::optional<std::uint8_t> month{};
  std::optional<std::uint8_t> day{};
  std::optional<TimeOfDay> time{};
  friend bool operator==(const PartialDate&, const PartialDate&) = default;
};

// "2019", "2019-05", "2019-05-12", "2019-05-12T21:40" or "2019-05-12 21:40";
// anything else is Invalid "date" with the whole text.
std::expected<PartialDate, FormatError> parse_partial_date(std::string_view text);
// The year padded to four digits, then "-MM", "-DD" and "Thh:mm" as present.
std::string display_partial_date(const PartialDate& date);
// Whether the date's text reads back as the same date: year 0 to 9999,
// month 1 to 12, a day that exists in that month, a day only with a month,
// a time only with a day, hour 0 to 23 and minute 0 to 59. Otherwise
// Invalid "date" with the date's text.
std::expected<void, FormatError> check_partial_date(const PartialDate& date);
// Days of a month (1..12) in a year of the proleptic Gregorian calendar.
unsigned days_in_month(unsigned year, unsigned month);
// A partial date in a payload: a JSON string in the text form above; any
// other value is "invalid type: ..., expected a string".
std::expected<PartialDate, JsonError> decode_partial_date(const JsonValue& value);

}  // namespace quelp::format
