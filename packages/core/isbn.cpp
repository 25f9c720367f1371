#include "core/isbn.h"

namespace quelp::core {

namespace {

char isbn13_check_digit(std::string_view twelve) {
  int sum = 0;
  for (std::size_t i = 0; i < 12; ++i) sum += (twelve[i] - '0') * (i % 2 == 0 ? 1 : 3);
  return static_cast<char>('0' + (10 - sum % 10) % 10);
}

bool all_digits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::optional<std::string> normalize_isbn(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '-') continue;
    // U+2010 and U+2013 are E2 80 90 and E2 80 93.
    if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\x90' || text[i + 2] == '\x93')) {
      i += 2;
      continue;
    }
    s += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  if (s.size() == 10) {
    if (!all_digits(std::string_view(s).substr(0, 9))) return std::nullopt;
    if (!(s[9] == 'X' || (s[9] >= '0' && s[9] <= '9'))) return std::nullopt;
    int sum = 0;
    for (int i = 0; i < 10; ++i) sum += (10 - i) * (s[i] == 'X' ? 10 : s[i] - '0');
    if (sum % 11 != 0) return std::nullopt;
    std::string out = "978" + s.substr(0, 9);
    out += isbn13_check_digit(out);
    return out;
  }
  if (s.size() == 13) {
    if (!all_digits(s) || isbn13_check_digit(s) != s[12]) return std::nullopt;
    return s;
  }
  return std::nullopt;
}

}  // namespace quelp::core
