// Small text conversions shared across the library: percent-escapes in EPUB
// references, date-time texts from other programs' databases, and the parts
// of an edition's stored file path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelp::format {

struct PartialDate;

// Undoes %XX escapes (either letter case). A "%" not followed by two hex
// digits stays as written. When the decoded bytes are not valid UTF-8 the
// input comes back unchanged, never half decoded.
std::string percent_decode(std::string_view text);

// Percent-encodes every byte other than A-Z a-z 0-9 and "-._~/", with
// upper-case hex digits ("a b" gives "a%20b"). A "%" is encoded too.
std::string percent_encode_path(std::string_view text);

// The canonical spelling of an href into an EPUB: the part before the first
// "#" percent-encoded as above, the fragment after it kept as written.
std::string encode_href_path(std::string_view href);

// Reads "YYYY-MM-DD hh:mm:ss" (any byte between the fields, anything after
// the seconds ignored) as UTC Unix milliseconds. None when a field does not
// read or the instant lies before 1970. Fields are not range-checked: the
// calendar arithmetic takes whatever values were read (30 February is 1 March).
std::optional<std::int64_t> parse_datetime_text(std::string_view text);

// Whether two texts are equal when A-Z count as a-z.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// Days since 1970-01-01 of a proleptic Gregorian date, and the way back.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);
struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};
CivilDate civil_from_days(std::int64_t days);

// A partial date as Book.md writes it: the standard text with its "T"
// before the time replaced by a blank ("2019-05-12 21:40").
std::string book_file_date_text(const PartialDate &date);

// The moment `millis` at a UTC offset, to the minute, every part present.
// A year outside 0..65535 is stored as 0.
PartialDate civil_time_from_millis(std::uint64_t millis, std::int16_t offset_minutes);

// The two ends of an edition's stored file path ("Ebook/Title.epub"): the
// text before the first "/" (none without a file or without a "/"), and the
// text after the last "/" (the whole path without "/", empty without a file).
std::optional<std::string> edition_path_first_part(const std::optional<std::string> &file);
std::string edition_path_last_part(const std::optional<std::string> &file);

}  // namespace quelp::format
