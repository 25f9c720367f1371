// The JSON reader. It reads one value from the start of a text and reports
// where the value ended. Error positions follow one rule: for a fault at the
// byte the reader was looking at, the point lies just after that byte (at
// the end of the text, the text's length); for a fault inside a literal or
// an escape, the point is where reading stopped.
#include <algorithm>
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

// Four hexadecimal digits of a \u escape; at the end of the text `i` is `n`.
JsonEscape hex4(const char* s, std::size_t& i, std::size_t n, unsigned& out) {
  if (n - i < 4) {
    i = n;
    return JsonEscape::end_of_text;
  }
  unsigned v = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(s[i++]);
    if (h < 0) return JsonEscape::invalid;
    v = (v << 4) | static_cast<unsigned>(h);
  }
  out = v;
  return JsonEscape::decoded;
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
  Reader(std::string_view text, std::size_t depth)
      : s_(text.data()), n_(text.size()), text_(text), depth_(depth) {}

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

  void skip_plain(bool& non_ascii);
  void skip_ws() {
    while (i_ < n_ && is_ws(s_[i_])) ++i_;
  }
  bool literal(const char* rest);
  bool number(bool positive, JsonValue& out);
  bool string(std::string& out);
  bool escape(std::string& out);
  bool array(JsonValue& out);
  bool object(JsonValue& out);

  const char* s_;
  std::size_t n_;
  std::string_view text_;
  std::size_t i_ = 0;
  std::size_t depth_;
  JsonError error_;
};

bool Reader::value(JsonValue& out) {
  skip_ws();
  if (i_ == n_) return fail_peek("EOF while parsing a value");
  switch (s_[i_]) {
    case 'n':
      ++i_;
      if (!literal("ull")) return false;
      JsonValueAccess::set_null(out);
      return true;
    case 't':
      ++i_;
      if (!literal("rue")) return false;
      JsonValueAccess::set_bool(out, true);
      return true;
    case 'f':
      ++i_;
      if (!literal("alse")) return false;
      JsonValueAccess::set_bool(out, false);
      return true;
    case '-':
      ++i_;
      return number(false, out);
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return number(true, out);
    case '"':
      ++i_;
      return string(JsonValueAccess::make_string(out));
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
      JsonValueAccess::set_u64(out, significand);
    } else if (significand == 0) {
      JsonValueAccess::set_f64(out, -0.0);  // neither kind of integer
    } else if (significand <= (std::uint64_t{1} << 63)) {
      JsonValueAccess::set_i64(out, static_cast<std::int64_t>(0 - significand));
    } else {
      JsonValueAccess::set_f64(out, -static_cast<double>(significand));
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
  JsonValueAccess::set_f64(out, d);
  return true;
}

void Reader::skip_plain(bool& non_ascii) {
  while (true) {
    i_ = json_plain_ascii_end(s_, i_, n_);
    if (i_ == n_) return;
    const auto c = static_cast<unsigned char>(s_[i_]);
    if (c == '"' || c == '\\' || c < 0x20) return;
    non_ascii = true;
    ++i_;
  }
}

bool Reader::string(std::string& out) {
  const std::size_t start = i_;
  bool non_ascii = false;
  skip_plain(non_ascii);
  if (i_ == n_) return fail_here("EOF while parsing a string");
  out.assign(s_ + start, i_ - start);
  while (true) {
    const char c = s_[i_++];
    if (c == '"') break;
    if (c == '\\') {
      if (!escape(out)) return false;
    } else {
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    const std::size_t run = i_;
    skip_plain(non_ascii);
    if (i_ == n_) return fail_here("EOF while parsing a string");
    out.append(s_ + run, i_ - run);
  }
  if (non_ascii && !is_valid_utf8(out))
    return fail_here("invalid unicode code point");
  return true;
}

bool Reader::escape(std::string& out) {
  switch (decode_json_escape(s_, i_, n_, out)) {
    case JsonEscape::decoded: return true;
    case JsonEscape::end_of_text: return fail_here("EOF while parsing a string");
    case JsonEscape::invalid: return fail_here("invalid escape");
    case JsonEscape::lone_surrogate: return fail_here("lone leading surrogate in hex escape");
    case JsonEscape::unexpected_end: return fail_here("unexpected end of hex escape");
  }
  return false;
}

bool Reader::array(JsonValue& out) {
  auto& stack = scratch.elements;
  const std::size_t base = stack.size();
  skip_ws();
  if (i_ == n_) return fail_peek("EOF while parsing a list");
  if (s_[i_] != ']') {
    while (true) {
      skip_ws();
      if (i_ < n_ && s_[i_] != '[' && s_[i_] != '{') {
        // A scalar pushes nothing else onto the stack: read it in place.
        if (!value(stack.emplace_back())) return false;
      } else {
        JsonValue element;
        if (!value(element)) return false;
        stack.push_back(std::move(element));
      }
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
  JsonValueAccess::make_array(out, std::make_move_iterator(first),
                              std::make_move_iterator(stack.end()));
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
      const std::size_t slot = stack.size();
      if (!string(stack.emplace_back().key)) return false;
      skip_ws();
      if (i_ == n_) return fail_peek("EOF while parsing an object");
      if (s_[i_] != ':') return fail_peek("expected `:`");
      ++i_;
      skip_ws();
      if (i_ < n_ && s_[i_] != '[' && s_[i_] != '{') {
        // A scalar pushes nothing else onto the stack: read it in place.
        if (!value(stack[slot].value)) return false;
      } else {
        JsonValue member;
        if (!value(member)) return false;
        stack[slot].value = std::move(member);
      }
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
  const std::size_t count = stack.size() - base;
  JsonMember* m = stack.data() + base;
  std::vector<JsonMember> members;
  members.reserve(count);
  bool ordered = true;
  for (std::size_t k = 1; k < count && ordered; ++k)
    ordered = json_key_less(m[k - 1].key, m[k].key);
  if (ordered) {
    for (std::size_t k = 0; k < count; ++k) members.push_back(std::move(m[k]));
  } else {
    // Sort positions rather than members, then move each member once; of
    // equal keys the later member wins.
    std::uint32_t small[32];
    std::vector<std::uint32_t> large;
    std::uint32_t* order = small;
    if (count > 32) {
      large.resize(count);
      order = large.data();
    }
    for (std::size_t k = 0; k < count; ++k) order[k] = static_cast<std::uint32_t>(k);
    const auto less = [m](std::uint32_t a, std::uint32_t b) {
      return json_key_less(m[a].key, m[b].key);
    };
    if (count <= 32) {
      for (std::size_t k = 1; k < count; ++k) {
        const std::uint32_t x = order[k];
        std::size_t j = k;
        while (j > 0 && less(x, order[j - 1])) {
          order[j] = order[j - 1];
          --j;
        }
        order[j] = x;
      }
    } else {
      std::stable_sort(order, order + count, less);
    }
    for (std::size_t k = 0; k < count; ++k) {
      if (k + 1 < count && m[order[k]].key == m[order[k + 1]].key) continue;
      members.push_back(std::move(m[order[k]]));
    }
  }
  stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(base), stack.end());
  JsonValueAccess::make_object(out, JsonObjectAccess::adopt(std::move(members)));
  return true;
}

}  // namespace

JsonEscape decode_json_escape(const char* s, std::size_t& i, std::size_t n, std::string& out) {
  if (i == n) return JsonEscape::end_of_text;
  switch (s[i++]) {
    case '"': out.push_back('"'); return JsonEscape::decoded;
    case '\\': out.push_back('\\'); return JsonEscape::decoded;
    case '/': out.push_back('/'); return JsonEscape::decoded;
    case 'b': out.push_back('\b'); return JsonEscape::decoded;
    case 'f': out.push_back('\f'); return JsonEscape::decoded;
    case 'n': out.push_back('\n'); return JsonEscape::decoded;
    case 'r': out.push_back('\r'); return JsonEscape::decoded;
    case 't': out.push_back('\t'); return JsonEscape::decoded;
    case 'u': break;
    default: return JsonEscape::invalid;
  }
  unsigned first;
  if (JsonEscape got = hex4(s, i, n, first); got != JsonEscape::decoded) return got;
  if (first >= 0xDC00 && first <= 0xDFFF) return JsonEscape::lone_surrogate;
  if (first < 0xD800 || first > 0xDBFF) {
    append_utf8(out, static_cast<char32_t>(first));
    return JsonEscape::decoded;
  }
  // A leading surrogate must be followed by the escape of a trailing one.
  for (const char expected : {'\\', 'u'}) {
    if (i == n) return JsonEscape::end_of_text;
    if (s[i++] != expected) return JsonEscape::unexpected_end;
  }
  unsigned second;
  if (JsonEscape got = hex4(s, i, n, second); got != JsonEscape::decoded) return got;
  if (second < 0xDC00 || second > 0xDFFF) return JsonEscape::lone_surrogate;
  append_utf8(out, 0x10000 + (((first - 0xD800) << 10) | (second - 0xDC00)));
  return JsonEscape::decoded;
}

std::expected<JsonPrefix, JsonError> parse_json_prefix(std::string_view text) {
  return parse_json_prefix(text, 0);
}

std::expected<JsonPrefix, JsonError> parse_json_prefix(std::string_view text, std::size_t depth) {
  Reader reader(text, depth);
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
