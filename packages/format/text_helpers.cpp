#include "format/text_helpers.h"

#include "format/utf8.h"
#include "format/values.h"

namespace quelp::format {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A signed decimal field that fills its whole byte range: an optional sign,
// then digits only.
std::optional<std::int64_t> fixed_field(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && text.size() - i >= 3) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  if (!is_valid_utf8(out)) return std::string(text);
  return out;
}

std::string percent_encode_path(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '/' || c == '_' || c == '~';
    if (kept) {
      out.push_back(c);
    } else {
      unsigned char byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(digits[byte >> 4]);
      out.push_back(digits[byte & 0x0F]);
    }
  }
  return out;
}

std::string encode_href_path(std::string_view href) {
  std::size_t hash = href.find('#');
  std::string out = percent_encode_path(href.substr(0, hash));
  if (hash != std::string_view::npos) out.append(href.substr(hash));
  return out;
}

std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  year -= month <= 2 ? 1 : 0;
  std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  std::int64_t yoe = year - era * 400;
  std::int64_t mp = month > 2 ? month - 3 : month + 9;
  std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t days) {
  std::int64_t z = days + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::optional<std::int64_t> parse_datetime_text(std::string_view text) {
  if (text.size() < 19) return std::nullopt;
  for (std::size_t boundary : {4, 5, 7, 8, 10, 11, 13, 14, 16, 17, 19}) {
    if (boundary < text.size() && is_continuation_byte(text[boundary])) return std::nullopt;
  }
  auto year = fixed_field(text.substr(0, 4));
  auto month = fixed_field(text.substr(5, 2));
  auto day = fixed_field(text.substr(8, 2));
  auto hour = fixed_field(text.substr(11, 2));
  auto minute = fixed_field(text.substr(14, 2));
  auto second = fixed_field(text.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  std::int64_t days = days_from_civil(*year, *month, *day);
  std::int64_t result = ((days * 86400) + *hour * 3600 + *minute * 60 + *second) * 1000;
  if (result < 0) return std::nullopt;
  return result;
}

std::string book_file_date_text(const PartialDate &date) {
  std::string text = display_partial_date(date);
  if (std::size_t t = text.find('T'); t != std::string::npos) text[t] = ' ';
  return text;
}

PartialDate civil_time_from_millis(std::uint64_t millis, std::int16_t offset_minutes) {
  std::int64_t minutes = static_cast<std::int64_t>(millis / 60000) + offset_minutes;
  std::int64_t days = minutes >= 0 ? minutes / 1440 : -((-minutes + 1439) / 1440);
  std::int64_t minute_of_day = minutes - days * 1440;
  CivilDate date = civil_from_days(days);
  PartialDate out;
  out.year = date.year >= 0 && date.year <= 65535 ? static_cast<std::uint16_t>(date.year) : 0;
  out.month = static_cast<std::uint8_t>(date.month);
  out.day = static_cast<std::uint8_t>(date.day);
  out.time = TimeOfDay{static_cast<std::uint8_t>(minute_of_day / 60), static_cast<std::uint8_t>(minute_of_day % 60)};
  return out;
}

std::optional<std::string> edition_path_first_part(const std::optional<std::string> &file) {
  if (!file) return std::nullopt;
  std::size_t slash = file->find('/');
  if (slash == std::string::npos) return std::nullopt;
  return file->substr(0, slash);
}

std::string edition_path_last_part(const std::optional<std::string> &file) {
  if (!file) return {};
  std::size_t slash = file->rfind('/');
  if (slash == std::string::npos) return *file;
  return file->substr(slash + 1);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace quelp::format
