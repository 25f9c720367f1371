#include "cli/grammar/value_lists.h"

#include "format/utf8.h"

namespace quelp::cli {

std::optional<std::size_t> match_value_word(std::span<const PossibleValue> list, std::string_view text) {
  if (!format::is_valid_utf8(text)) return std::nullopt;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].name == text) return i;
  return std::nullopt;
}

std::vector<std::string> value_words(std::span<const PossibleValue> list) {
  std::vector<std::string> words;
  words.reserve(list.size());
  for (const PossibleValue& v : list) words.emplace_back(v.name);
  return words;
}

std::expected<std::optional<std::uint8_t>, std::string> parse_stars_value(std::string_view text) {
  const std::unexpected<std::string> refused{"give 1 to 5 stars, or none"};
  if (text == "none") return std::optional<std::uint8_t>{};
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return refused;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return refused;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return refused;  // out of an 8-bit count
  }
  if (value < 1 || value > 5) return refused;
  return std::optional<std::uint8_t>{static_cast<std::uint8_t>(value)};
}

std::expected<ReadingStatus, std::string> parse_reading_status_word(std::string_view text) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < std::size(kReadingStatusValues); ++i) {
    std::string_view word = kReadingStatusValues[i].name;
    if (word.size() != text.size()) continue;
    bool equal = true;
    for (std::size_t k = 0; k < word.size() && equal; ++k) equal = lower(text[k]) == word[k];
    if (equal) return static_cast<ReadingStatus>(i);
  }
  return std::unexpected("invalid variant: " + std::string(text));
}

EditionKind edition_kind_of(KindValue kind) {
  // Every command-line kind is a library kind; print is the fallback only if
  // the two lists ever parted.
  return format::edition_kind_from_word(word_of(kind)).value_or(EditionKind::Print);
}

std::string_view default_books_sort_name() { return kBooksSortValues[0].name; }
std::string_view default_names_sort_name() { return kNamesSortValues[0].name; }

}  // namespace quelp::cli
