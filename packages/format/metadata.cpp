#include "format/metadata.h"

#include <charconv>

#include "format/unicode.h"

namespace quelp::format {

bool is_wikidata_item(std::string_view text) {
  if (text.size() < 2 || text[0] != 'Q') return false;
  for (char c : text.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<double> parse_series_position(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) return std::nullopt;
  }
  if (digits.empty() || digits.find('(') != std::string_view::npos) return std::nullopt;
  // The library's reader would skip leading blanks, which a number may not have.
  const char first = digits[0] == '-' && digits.size() > 1 ? digits[1] : digits[0];
  if (!((first >= '0' && first <= '9') || first == '.' || first == 'i' || first == 'I' || first == 'n' ||
        first == 'N'))
    return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<Location> make_location(std::string_view name, std::optional<std::string_view> wikidata) {
  const std::string_view trimmed = trim_white_space(name);
  if (trimmed.empty()) return std::nullopt;
  Location location;
  location.name = std::string(trimmed);
  if (wikidata) {
    const std::string_view id = trim_white_space(*wikidata);
    if (is_wikidata_item(id)) location.wikidata = std::string(id);
  }
  return location;
}

}  // namespace quelp::format
