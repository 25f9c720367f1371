#include "format/utf8.h"

#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quelp::format {

namespace {

// Length of the well-formed sequence at pos, or 0 when the bytes there are
// not one; *valid_prefix receives the length of the longest start of a
// well-formed sequence (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t pos,
                        std::size_t* valid_prefix, char32_t* cp) {
  const auto b = [&](std::size_t i) {
    return static_cast<unsigned char>(s[pos + i]);
  };
  const std::size_t avail = s.size() - pos;
  const unsigned char c0 = b(0);
  *valid_prefix = 1;
  if (c0 < 0x80) {
    *cp = c0;
    return 1;
  }
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t value;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 2;
    value = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 3;
    value = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 4;
    value = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= avail) return 0;
    const unsigned char c = b(i);
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (c < l || c > h) return 0;
    value = (value << 6) | (c & 0x3F);
    *valid_prefix = i + 1;
  }
  *cp = value;
  return need;
}

}  // namespace

std::string display_utf8_error(const Utf8Error& error) {
  if (error.error_len == 0)
    return "incomplete utf-8 byte sequence from index " +
           std::to_string(error.valid_up_to);
  return "invalid utf-8 sequence of " + std::to_string(error.error_len) +
         " bytes from index " + std::to_string(error.valid_up_to);
}

std::expected<void, Utf8Error> validate_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  const std::size_t n = bytes.size();
  while (pos < n) {
    // ASCII runs, sixteen or eight bytes at a time
#if defined(__SSE2__)
    while (pos + 16 <= n &&
           _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + pos))) == 0)
      pos += 16;
#endif
    while (pos + 8 <= n) {
      std::uint64_t word;
      __builtin_memcpy(&word, bytes.data() + pos, 8);
      if (word & 0x8080808080808080ull) break;
      pos += 8;
    }
    if (pos >= n) break;
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t prefix;
    char32_t cp;
    const std::size_t len = sequence_at(bytes, pos, &prefix, &cp);
    if (len == 0) {
      const bool at_end = pos + prefix == n && prefix < 4 &&
                          static_cast<unsigned char>(bytes[pos]) >= 0xC2 &&
                          static_cast<unsigned char>(bytes[pos]) <= 0xF4;
      // The text ends inside a sequence that could still be completed only
      // when every byte present was a valid start of one.
      if (at_end) return std::unexpected(Utf8Error{pos, 0});
      return std::unexpected(
          Utf8Error{pos, static_cast<std::uint8_t>(prefix)});
    }
    pos += len;
  }
  return {};
}

bool is_valid_utf8(std::string_view bytes) {
  return validate_utf8(bytes).has_value();
}

std::optional<Utf8Char> decode_utf8(std::string_view bytes, std::size_t pos) {
  if (pos >= bytes.size()) return std::nullopt;
  std::size_t prefix;
  char32_t cp;
  const std::size_t len = sequence_at(bytes, pos, &prefix, &cp);
  if (len == 0) return std::nullopt;
  return Utf8Char{cp, static_cast<std::uint8_t>(len)};
}

std::size_t invalid_utf8_length(std::string_view bytes, std::size_t pos) {
  if (pos >= bytes.size()) return 0;
  std::size_t prefix;
  char32_t cp;
  return sequence_at(bytes, pos, &prefix, &cp) == 0 ? prefix : 0;
}

void append_utf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto bad = validate_utf8(bytes.substr(pos));
    if (bad) {
      out.append(bytes.substr(pos));
      return;
    }
    const std::size_t start = pos + bad.error().valid_up_to;
    out.append(bytes.substr(pos, start - pos));
    out.append("\xEF\xBF\xBD");
    pos = start + invalid_utf8_length(bytes, start);
  }
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_utf8_lossy(out, bytes);
  return out;
}

}  // namespace quelp::format
