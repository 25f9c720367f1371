// The JSON reader. It reads one value from the start of a text and reports
// where the value ended. Error positions follow one rule: for a fault at the
// byte the reader was looking at, the point lies just after that byte (at
// the end of the text, the text's length); for a fault inside a literal or
// an escape, the point is where reading stopped.
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>

#include "format/json.h"
#include "format/json_internal.h"
#include "format/utf8.h"

namespace quelp::format {

namespace {

constexpr std::size_t depth_limit = json_max_depth + 1;  // first level refused

inline bool is_ws(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Members and elements of the containers being read wait here until their
// container closes; then they move into a vector of the exact size. Kept
// per thread so that reading a line allocates only what the value keeps.
struct Scratch {
  std::vector<JsonValue> elements;
  std::vector<JsonMember> members;
};
thread_local Scratch scratch;

class Reader {
 public:
  explicit Reader(std::string_view text)
      : s_(text.data()), n_(text.size()), text_(text) {}

  bool value(JsonValue& out);
  std::size_t pos() const { return i_; }
  JsonError take_error() { return std::move(error_); }

 private:
  // A fault at the byte being looked at (or the end of the text).
  bool fail_peek(const char* what) {
    return fail_at(i_ < n_ ? i_ + 1 : n_, what);
  }
  // A fault where reading stopped.
  bool fail_here(const char* what) { return fail_at(i_, what); }
  bool fail_at(std::size_t point, const char* what) {
    error_ = json_error_at(text_, point, what);
    return false;
  }

  void skip_ws() {
    while (i_ < n_ && is_ws(s_[i_])) ++i_;
  }
  bool literal(const char* rest);
  bool number(bool positive, JsonValue& out);
  bool string(std::string& out);
  bool escape(std::string& out);
  bool hex4(unsigned& out);
  bool array(JsonValue& out);
  bool object(JsonValue& out);

  const char* s_;
  std::size_t n_;
  std::string_view text_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
  JsonError error_;
};

bool Reader::value(JsonValue& out) {
  skip_ws();
  if (i_ == n_) return fail_peek("EOF while parsing a value");
  switch (s_[i_]) {
    case 'n':
      ++i_;
      if (!literal("ull")) return false;
      out = JsonValue();
      return true;
    case 't':
      ++i_;
      if (!literal("rue")) return false;
      out = JsonValue(true);
      return true;
    case 'f':
      ++i_;
      if (!literal("alse")) return false;
      out = JsonValue(false);
      return true;
    case '-':
      ++i_;
      return number(false, out);
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return number(true, out);
    case '"': {
      ++i_;
      std::string str;
      if (!string(str)) return false;
      out = JsonValue(std::move(str));
      return true;
    }
    case '[': {
      if (++depth_ >= depth_limit) return fail_peek("recursion limit exceeded");
      ++i_;
      const bool ok = array(out);
      --depth_;
      return ok;
    }
    case '{': {
      if (++depth_ >= depth_limit) return fail_peek("recursion limit exceeded");
      ++i_;
      const bool ok = object(out);
      --depth_;
      return ok;
    }
    default:
      return fail_peek("expected value");
  }
}

bool Reader::literal(const char* rest) {
  for (; *rest != '\0'; ++rest) {
    if (i_ == n_) return fail_here("EOF while parsing a value");
    if (s_[i_++] != *rest) return fail_here("expected ident");
  }
  return true;
}

bool Reader::number(bool positive, JsonValue& out) {
  const std::size_t start = positive ? i_ : i_ - 1;
  if (i_ == n_) return fail_here("EOF while parsing a value");
  const char first = s_[i_++];
  std::uint64_t significand = 0;
  bool too_long = false;  // more digits than a u64 holds: read as a float
  std::size_t int_digits = 1;
  if (first == '0') {
    if (i_ < n_ && is_digit(s_[i_])) return fail_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (i_ < n_ && is_digit(s_[i_])) {
      const auto digit = static_cast<std::uint64_t>(s_[i_] - '0');
      if (!too_long) {
        if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
          too_long = true;
        else
          significand = significand * 10 + digit;
      }
      ++int_digits;
      ++i_;
    }
  } else {
    return fail_here("invalid number");
  }

  bool is_float = too_long;
  std::size_t fraction_zeros = 0;  // zeros after the point before a digit
  bool fraction_nonzero = false;
  if (i_ < n_ && s_[i_] == '.') {
    ++i_;
    const std::size_t digits_start = i_;
    while (i_ < n_ && is_digit(s_[i_])) {
      if (!fraction_nonzero) {
        if (s_[i_] == '0')
          ++fraction_zeros;
        else
          fraction_nonzero = true;
      }
      ++i_;
    }
    if (i_ == digits_start) {
      return fail_peek(i_ < n_ ? "invalid number" : "EOF while parsing a value");
    }
    is_float = true;
  }
  std::int64_t exponent = 0;
  if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    bool exp_negative = false;
    if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) exp_negative = s_[i_++] == '-';
    if (i_ == n_) return fail_here("EOF while parsing a value");
    if (!is_digit(s_[i_++])) return fail_here("invalid number");
    exponent = s_[i_ - 1] - '0';
    while (i_ < n_ && is_digit(s_[i_])) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s_[i_] - '0');
      ++i_;
    }
    if (exp_negative) exponent = -exponent;
    is_float = true;
  }

  if (!is_float) {
    if (positive) {
      out = JsonValue(significand);
    } else if (significand == 0) {
      out = JsonValue(-0.0);  // -0 is neither kind of integer
    } else if (significand <= (std::uint64_t{1} << 63)) {
      out = JsonValue::from_i64(static_cast<std::int64_t>(0 - significand));
    } else {
      out = JsonValue(-static_cast<double>(significand));
    }
    return true;
  }

  double d = 0;
  const auto [end, ec] = std::from_chars(s_ + start, s_ + i_, d);
  if (ec == std::errc::result_out_of_range) {
    // Decide between overflow and underflow from the decimal magnitude.
    const bool int_nonzero = first != '0';
    if (!int_nonzero && !fraction_nonzero) {
      d = 0.0;
    } else {
      const std::int64_t magnitude =
          int_nonzero ? static_cast<std::int64_t>(int_digits) + exponent
                      : exponent - static_cast<std::int64_t>(fraction_zeros);
      if (magnitude > 0) return fail_here("number out of range");
      d = 0.0;
    }
    if (!positive) d = -d;
  } else if (ec != std::errc() || end != s_ + i_) {
    return fail_here("invalid number");
  }
  out = JsonValue(d);
  return true;
}

bool Reader::string(std::string& out) {
  const std::size_t start = i_;
  bool non_ascii = false;
  // Fast path: no escapes, copied in one piece.
  while (i_ < n_) {
    const auto c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      out.assign(s_ + start, i_ - start);
      ++i_;
      if (non_ascii && !is_valid_utf8(out))
        return fail_here("invalid unicode code point");
      return true;
    }
    if (c == '\\') break;
    if (c < 0x20) {
      ++i_;
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    non_ascii |= c >= 0x80;
    ++i_;
  }
  if (i_ == n_) return fail_here("EOF while parsing a string");
  out.assign(s_ + start, i_ - start);
  while (true) {
    const std::size_t run = i_;
    while (i_ < n_) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      non_ascii |= c >= 0x80;
      ++i_;
    }
    out.append(s_ + run, i_ - run);
    if (i_ == n_) return fail_here("EOF while parsing a string");
    const char c = s_[i_++];
    if (c == '"') break;
    if (c == '\\') {
      if (!escape(out)) return false;
      continue;
    }
    return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
  }
  if (non_ascii && !is_valid_utf8(out))
    return fail_here("invalid unicode code point");
  return true;
}

bool Reader::hex4(unsigned& out) {
  if (n_ - i_ < 4) {
    i_ = n_;
    return fail_here("EOF while parsing a string");
  }
  unsigned v = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(s_[i_++]);
    if (h < 0) return fail_here("invalid escape");
    v = (v << 4) | static_cast<unsigned>(h);
  }
  out = v;
  return true;
}

bool Reader::escape(std::string& out) {
  if (i_ == n_) return fail_here("EOF while parsing a string");
  switch (s_[i_++]) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: return fail_here("invalid escape");
  }
  unsigned first;
  if (!hex4(first)) return false;
  if (first >= 0xDC00 && first <= 0xDFFF)
    return fail_here("lone leading surrogate in hex escape");
  if (first < 0xD800 || first > 0xDBFF) {
    append_utf8(out, static_cast<char32_t>(first));
    return true;
  }
  // A leading surrogate must be followed by the escape of a trailing one.
  for (const char expected : {'\\', 'u'}) {
    if (i_ == n_) return fail_here("EOF while parsing a string");
    if (s_[i_++] != expected) return fail_here("unexpected end of hex escape");
  }
  unsigned second;
  if (!hex4(second)) return false;
  if (second < 0xDC00 || second > 0xDFFF)
    return fail_here("lone leading surrogate in hex escape");
  append_utf8(out, 0x10000 + (((first - 0xD800) << 10) | (second - 0xDC00)));
  return true;
}

bool Reader::array(JsonValue& out) {
  auto& stack = scratch.elements;
  const std::size_t base = stack.size();
  skip_ws();
  if (i_ == n_) return fail_peek("EOF while parsing a list");
  if (s_[i_] != ']') {
    while (true) {
      JsonValue element;
      if (!value(element)) return false;
      stack.push_back(std::move(element));
      skip_ws();
      if (i_ == n_) return fail_peek("EOF while parsing a list");
      const char c = s_[i_];
      if (c == ']') break;
      if (c != ',') return fail_peek("expected `,` or `]`");
      ++i_;
      skip_ws();
      if (i_ == n_) return fail_peek("EOF while parsing a value");
      if (s_[i_] == ']') return fail_peek("trailing comma");
    }
  }
  ++i_;  // ']'
  const auto first = stack.begin() + static_cast<std::ptrdiff_t>(base);
  out = JsonValue(JsonArray(std::make_move_iterator(first),
                            std::make_move_iterator(stack.end())));
  stack.erase(first, stack.end());
  return true;
}

bool Reader::object(JsonValue& out) {
  auto& stack = scratch.members;
  const std::size_t base = stack.size();
  skip_ws();
  if (i_ == n_) return fail_peek("EOF while parsing an object");
  if (s_[i_] != '}') {
    if (s_[i_] != '"') return fail_peek("key must be a string");
    while (true) {
      ++i_;  // '"'
      std::string key;
      if (!string(key)) return false;
      skip_ws();
      if (i_ == n_) return fail_peek("EOF while parsing an object");
      if (s_[i_] != ':') return fail_peek("expected `:`");
      ++i_;
      JsonValue member;
      if (!value(member)) return false;
      stack.push_back(JsonMember{std::move(key), std::move(member)});
      skip_ws();
      if (i_ == n_) return fail_peek("EOF while parsing an object");
      const char c = s_[i_];
      if (c == '}') break;
      if (c != ',') return fail_peek("expected `,` or `}`");
      ++i_;
      skip_ws();
      if (i_ == n_) return fail_peek("EOF while parsing a value");
      if (s_[i_] == '}') return fail_peek("trailing comma");
      if (s_[i_] != '"') return fail_peek("key must be a string");
    }
  }
  ++i_;  // '}'
  const std::size_t end = sort_unique_members(stack, base, stack.size());
  const auto first = stack.begin() + static_cast<std::ptrdiff_t>(base);
  std::vector<JsonMember> members(
      std::make_move_iterator(first),
      std::make_move_iterator(first + static_cast<std::ptrdiff_t>(end - base)));
  stack.erase(first, stack.end());
  out = JsonValue(JsonObjectAccess::adopt(std::move(members)));
  return true;
}

}  // namespace

std::expected<JsonPrefix, JsonError> parse_json_prefix(std::string_view text) {
  Reader reader(text);
  JsonPrefix result;
  const bool ok = reader.value(result.value);
  if (!ok) {
    // A failed read leaves its unfinished containers behind.
    scratch.elements.clear();
    scratch.members.clear();
    return std::unexpected(reader.take_error());
  }
  result.end = reader.pos();
  return result;
}

std::expected<void, JsonError> check_json_trailing(std::string_view text,
                                                   std::size_t end) {
  for (std::size_t i = end; i < text.size(); ++i) {
    if (!is_ws(text[i]))
      return std::unexpected(json_error_at(text, i + 1, "trailing characters"));
  }
  return {};
}

std::expected<JsonValue, JsonError> parse_json(std::string_view text) {
  auto prefix = parse_json_prefix(text);
  if (!prefix) return std::unexpected(std::move(prefix).error());
  auto tail = check_json_trailing(text, prefix->end);
  if (!tail) return std::unexpected(std::move(tail).error());
  return std::move(prefix->value);
}

}  // namespace quelp::format
