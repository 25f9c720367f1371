#include "format/values.h"

#include <array>
#include <cmath>

namespace quelp::format {
namespace {

constexpr std::array<std::string_view, 5> status_words{"unread", "reading", "paused",
                                                       "read", "stopped"};
constexpr std::array<std::string_view, 3> end_words{"finished", "stopped", "paused"};
constexpr std::array<std::string_view, 2> motivation_words{"highlighting",
                                                           "bookmarking"};
constexpr std::array<std::string_view, 5> color_words{"yellow", "green", "blue",
                                                      "pink", "purple"};
constexpr std::array<std::string_view, 3> kind_words{"ebook", "audiobook", "print"};

template <std::size_t N>
std::optional<std::size_t> index_of(const std::array<std::string_view, N>& words,
                                    std::string_view word) {
  for (std::size_t i = 0; i < N; ++i)
    if (words[i] == word) return i;
  return std::nullopt;
}

// "`a` or `b`", or "one of `a`, `b`, `c`".
std::string expected_words(std::span<const std::string_view> words) {
  std::string out;
  if (words.size() == 2) {
    out += '`';
    out += words[0];
    out += "` or `";
    out += words[1];
    out += '`';
    return out;
  }
  if (words.size() > 2) out += "one of ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += words[i];
    out += '`';
  }
  return out;
}

JsonError unknown_variant(std::string_view word,
                          std::span<const std::string_view> words) {
  std::string d = "unknown variant `";
  d += word;
  d += "`, expected ";
  d += expected_words(words);
  return json_custom_error(std::move(d));
}

template <class E, std::size_t N>
std::expected<E, JsonError> decode_word(const JsonValue& value,
                                        const std::array<std::string_view, N>& words,
                                        bool in_payload) {
  auto index = decode_value_word(value, words, in_payload);
  if (!index) return std::unexpected(std::move(index).error());
  return static_cast<E>(*index);
}

bool two_digits(std::string_view s, unsigned& out) {
  if (s.size() != 2 || s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9')
    return false;
  out = static_cast<unsigned>((s[0] - '0') * 10 + (s[1] - '0'));
  return true;
}

bool read_date(std::string_view text, PartialDate& date) {
  // The year: exactly four ASCII digits.
  std::size_t dash = text.find('-');
  std::string_view year = text.substr(0, dash);
  if (year.size() != 4) return false;
  unsigned y = 0;
  for (char c : year) {
    if (c < '0' || c > '9') return false;
    y = y * 10 + static_cast<unsigned>(c - '0');
  }
  date.year = static_cast<std::uint16_t>(y);
  if (dash == std::string_view::npos) return true;

  text.remove_prefix(dash + 1);
  dash = text.find('-');
  unsigned month = 0;
  if (!two_digits(text.substr(0, dash), month) || month < 1 || month > 12) return false;
  date.month = static_cast<std::uint8_t>(month);
  if (dash == std::string_view::npos) return true;

  text.remove_prefix(dash + 1);
  // A fourth part, even an empty one, refuses the text.
  if (text.find('-') != std::string_view::npos) return false;
  std::size_t sep = text.find_first_of(" T");
  unsigned day = 0;
  if (!two_digits(text.substr(0, sep), day) || day < 1 || day > days_in_month(y, month))
    return false;
  date.day = static_cast<std::uint8_t>(day);
  if (sep == std::string_view::npos) return true;

  std::string_view time = text.substr(sep + 1);
  std::size_t colon = time.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned hour = 0, minute = 0;
  if (!two_digits(time.substr(0, colon), hour) || hour > 23) return false;
  if (!two_digits(time.substr(colon + 1), minute) || minute > 59) return false;
  date.time = TimeOfDay{static_cast<std::uint8_t>(hour), static_cast<std::uint8_t>(minute)};
  return true;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool equals_ascii_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != lower[i]) return false;
  return true;
}

}  // namespace

std::string_view reading_status_word(ReadingStatus status) {
  return status_words[static_cast<std::size_t>(status)];
}
std::string_view read_end_word(ReadEnd end) { return end_words[static_cast<std::size_t>(end)]; }
std::string_view motivation_word(Motivation motivation) {
  return motivation_words[static_cast<std::size_t>(motivation)];
}
std::string_view annotation_color_word(AnnotationColor color) {
  return color_words[static_cast<std::size_t>(color)];
}
std::string_view edition_kind_word(EditionKind kind) {
  return kind == EditionKind::Other ? std::string_view{}
                                    : kind_words[static_cast<std::size_t>(kind)];
}

std::optional<ReadingStatus> reading_status_from_word(std::string_view word) {
  if (auto i = index_of(status_words, word)) return static_cast<ReadingStatus>(*i);
  return std::nullopt;
}
std::optional<ReadEnd> read_end_from_word(std::string_view word) {
  if (auto i = index_of(end_words, word)) return static_cast<ReadEnd>(*i);
  return std::nullopt;
}
std::optional<Motivation> motivation_from_word(std::string_view word) {
  if (auto i = index_of(motivation_words, word)) return static_cast<Motivation>(*i);
  return std::nullopt;
}
std::optional<AnnotationColor> annotation_color_from_word(std::string_view word) {
  if (auto i = index_of(color_words, word)) return static_cast<AnnotationColor>(*i);
  return std::nullopt;
}
std::optional<EditionKind> edition_kind_from_word(std::string_view word) {
  if (auto i = index_of(kind_words, word)) return static_cast<EditionKind>(*i);
  return std::nullopt;
}

JsonValue reading_status_name(ReadingStatus status) {
  return JsonValue(reading_status_word(status));
}
JsonValue highlight_color_name(AnnotationColor color) {
  return JsonValue(annotation_color_word(color));
}

JsonError edition_kind_other_error() {
  return json_custom_error("the enum variant EditionKind::Other cannot be serialized");
}

std::expected<void, JsonError> put_edition_kind_field(JsonObject& payload,
                                                      EditionKind kind) {
  if (kind == EditionKind::Other) return std::unexpected(edition_kind_other_error());
  payload.insert_or_assign("kind", JsonValue(edition_kind_word(kind)));
  return {};
}

std::expected<std::size_t, JsonError> decode_value_word(
    const JsonValue& value, std::span<const std::string_view> words, bool in_payload) {
  auto find = [&](std::string_view word) -> std::expected<std::size_t, JsonError> {
    for (std::size_t i = 0; i < words.size(); ++i)
      if (words[i] == word) return i;
    return std::unexpected(unknown_variant(word, words));
  };
  if (const std::string* s = value.if_string()) return find(*s);
  if (const JsonObject* obj = value.if_object()) {
    if (obj->size() != 1)
      return std::unexpected(json_invalid_value(value, "map with a single key"));
    const JsonMember& member = obj->members().front();
    auto index = find(member.key);
    if (!index) return index;
    const JsonValue& unit = member.value;
    const JsonObject* empty = unit.if_object();
    if (!unit.is_null() && !(in_payload && empty && empty->empty()))
      return std::unexpected(json_invalid_type(unit, "unit"));
    return index;
  }
  return std::unexpected(json_invalid_type(value, "string or map"));
}

std::expected<ReadingStatus, JsonError> decode_reading_status(const JsonValue& value,
                                                              bool in_payload) {
  return decode_word<ReadingStatus>(value, status_words, in_payload);
}
std::expected<ReadEnd, JsonError> decode_read_end(const JsonValue& value, bool in_payload) {
  return decode_word<ReadEnd>(value, end_words, in_payload);
}
std::expected<Motivation, JsonError> decode_motivation(const JsonValue& value,
                                                       bool in_payload) {
  return decode_word<Motivation>(value, motivation_words, in_payload);
}
std::expected<EditionKind, JsonError> decode_edition_kind(const JsonValue& value,
                                                          bool in_payload) {
  return decode_word<EditionKind>(value, kind_words, in_payload);
}
std::expected<ReadingStatus, JsonError> deserialize_reading_status_value(
    const JsonValue& value) {
  return decode_reading_status(value, false);
}

std::optional<AnnotationColor> annotation_color_from_json(const JsonValue& value) {
  if (const std::string* s = value.if_string()) return annotation_color_from_word(*s);
  if (const JsonObject* obj = value.if_object()) {
    if (obj->size() != 1 || !obj->members().front().value.is_null()) return std::nullopt;
    return annotation_color_from_word(obj->members().front().key);
  }
  return std::nullopt;
}

std::optional<AnnotationStyle> parse_annotation_style_name(std::string_view word) {
  for (std::size_t i = 0; i < color_words.size(); ++i)
    if (equals_ascii_ignoring_case(word, color_words[i]))
      return AnnotationStyle{static_cast<AnnotationColor>(i)};
  if (equals_ascii_ignoring_case(word, "bookmark")) return AnnotationStyle{std::nullopt};
  return std::nullopt;
}

std::expected<Rating, FormatError> rating_from_number(double number) {
  if (number >= 1 && number <= 5 && std::trunc(number) == number)
    return static_cast<Rating>(number);
  return std::unexpected(FormatError::invalid_input("rating", display_f64_plain(number)));
}

std::expected<Rating, JsonError> decode_rating(const JsonValue& value) {
  if (!value.is_number()) return std::unexpected(json_invalid_type(value, "f64"));
  auto rating = rating_from_number(value.number_as_f64());
  if (!rating) return std::unexpected(to_json_error(rating.error()));
  return *rating;
}

std::expected<void, FormatError> check_rating(Rating rating) {
  if (rating >= 1 && rating <= 5) return {};
  return std::unexpected(FormatError::invalid_input("rating", std::to_string(rating)));
}

unsigned days_in_month(unsigned year, unsigned month) {
  switch (month) {
    case 4: case 6: case 9: case 11: return 30;
    case 2: {
      bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
      return leap ? 29 : 28;
    }
    default: return 31;
  }
}

std::expected<PartialDate, FormatError> parse_partial_date(std::string_view text) {
  PartialDate date;
  if (!read_date(text, date)) return std::unexpected(FormatError::invalid_input("date", text));
  return date;
}

std::string display_partial_date(const PartialDate& date) {
  std::string out = std::to_string(date.year);
  if (out.size() < 4) out.insert(0, 4 - out.size(), '0');
  auto two = [&](unsigned n) {
    out += static_cast<char>('0' + n / 10 % 10);
    out += static_cast<char>('0' + n % 10);
  };
  if (date.month) {
    out += '-';
    two(*date.month);
  }
  if (date.day) {
    out += '-';
    two(*date.day);
  }
  if (date.time) {
    out += 'T';
    two(date.time->hour);
    out += ':';
    two(date.time->minute);
  }
  return out;
}

std::expected<void, FormatError> check_partial_date(const PartialDate& date) {
  bool ok = date.year <= 9999 && (!date.day || date.month) && (!date.time || date.day);
  if (ok && date.month) ok = *date.month >= 1 && *date.month <= 12;
  if (ok && date.day) ok = *date.day >= 1 && *date.day <= days_in_month(date.year, *date.month);
  if (ok && date.time) ok = date.time->hour <= 23 && date.time->minute <= 59;
  if (ok) return {};
  return std::unexpected(FormatError::invalid_input("date", display_partial_date(date)));
}

std::expected<PartialDate, JsonError> decode_partial_date(const JsonValue& value) {
  const std::string* text = value.if_string();
  if (!text) return std::unexpected(json_invalid_type(value, "a string"));
  auto date = parse_partial_date(*text);
  if (!date) return std::unexpected(to_json_error(date.error()));
  return *date;
}

}  // namespace quelp::format
