// UTF-8 checking, decoding and lossy conversion.
//
// An invalid sequence is the longest start of a well-formed sequence found
// at that point (at least one byte): it is what the error reports and what
// one U+FFFD replaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quelp::format {

struct Utf8Error {
  std::size_t valid_up_to = 0;  // index where the bad sequence starts
  // Length of the invalid sequence (1 to 3); 0 when the text ends inside a
  // sequence that could still be completed.
  std::uint8_t error_len = 0;
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}".
std::string display_utf8_error(const Utf8Error& error);

std::expected<void, Utf8Error> validate_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

struct Utf8Char {
  char32_t code_point;
  std::uint8_t length;  // bytes taken, 1 to 4
};

// Decodes the character at `pos`; nullopt at an invalid sequence or the end.
std::optional<Utf8Char> decode_utf8(std::string_view bytes, std::size_t pos);
// Length of the invalid sequence at `pos` under the rule above (1 to 3), or
// 0 when the character there is valid.
std::size_t invalid_utf8_length(std::string_view bytes, std::size_t pos);

// Appends the UTF-8 form of a scalar value (surrogates and values above
// U+10FFFF become U+FFFD).
void append_utf8(std::string& out, char32_t code_point);

// The bytes with each invalid sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);
void append_utf8_lossy(std::string& out, std::string_view bytes);

}  // namespace quelp::format
