// The JSON writers: compact or indented by two spaces, floats from their
// shortest round-trip digits in one of two layouts.
#include <charconv>
#include <cmath>
#include <cstring>

#include "format/json.h"

namespace quelp::format {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// What each byte is written as: 0 itself, 1 a two-character escape, 2 \u00xx.
constexpr auto escape_kind = [] {
  struct Table {
    unsigned char v[256];
  } t{};
  for (int c = 0; c < 0x20; ++c) t.v[c] = 2;
  for (const char c : {'\b', '\t', '\n', '\f', '\r', '"', '\\'})
    t.v[static_cast<unsigned char>(c)] = 1;
  return t;
}();

char short_escape(char c) {
  switch (c) {
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    default: return c;  // '"' and '\\'
  }
}

template <class Int>
void write_int(std::string& out, Int n) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

void indent(std::string& out, std::size_t depth) {
  out.push_back('\n');
  out.append(depth * 2, ' ');
}

void write_object(std::string& out, const JsonObject& o, JsonWriteOptions opt, std::size_t depth);

void write_value(std::string& out, const JsonValue& v, JsonWriteOptions opt,
                 std::size_t depth) {
  switch (v.type()) {
    case JsonType::Null: out += "null"; return;
    case JsonType::Bool: out += v.as_bool() ? "true" : "false"; return;
    case JsonType::U64: write_int(out, v.as_u64()); return;
    case JsonType::I64: write_int(out, v.as_i64()); return;
    case JsonType::F64: write_json_f64(out, v.as_f64(), opt.floats); return;
    case JsonType::String: write_json_string(out, v.as_string()); return;
    case JsonType::Array: {
      const auto& a = v.as_array();
      out.push_back('[');
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i != 0) out.push_back(',');
        if (opt.pretty) indent(out, depth + 1);
        write_value(out, a[i], opt, depth + 1);
      }
      if (opt.pretty && !a.empty()) indent(out, depth);
      out.push_back(']');
      return;
    }
    case JsonType::Object: write_object(out, v.as_object(), opt, depth); return;
  }
}

void write_object(std::string& out, const JsonObject& o, JsonWriteOptions opt, std::size_t depth) {
  out.push_back('{');
  bool first = true;
  for (const auto& m : o) {
    if (!first) out.push_back(',');
    first = false;
    if (opt.pretty) indent(out, depth + 1);
    write_json_string(out, m.key);
    out += opt.pretty ? ": " : ":";
    write_value(out, m.value, opt, depth + 1);
  }
  if (opt.pretty && !o.empty()) indent(out, depth);
  out.push_back('}');
}

}  // namespace

void write_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char kind = escape_kind.v[static_cast<unsigned char>(text[i])];
    if (kind == 0) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    out.push_back('\\');
    if (kind == 1) {
      out.push_back(short_escape(text[i]));
    } else {
      const auto c = static_cast<unsigned char>(text[i]);
      out += "u00";
      out.push_back(hex_digits[c >> 4]);
      out.push_back(hex_digits[c & 0xF]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void write_json_f64(std::string& out, double value, JsonFloatLayout layout) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)xx
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, value,
                                 std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[24];
  int n = 0;
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  ++p;  // 'e'
  const bool exp_negative = *p == '-';
  ++p;  // sign
  int e = 0;
  for (; p < end; ++p) e = e * 10 + (*p - '0');
  if (exp_negative) e = -e;

  if (e >= -5 && e <= 15) {
    if (n - 1 <= e) {  // whole
      out.append(digits, static_cast<std::size_t>(n));
      out.append(static_cast<std::size_t>(e + 1 - n), '0');
      out += ".0";
    } else if (e >= 0) {
      out.append(digits, static_cast<std::size_t>(e + 1));
      out.push_back('.');
      out.append(digits + e + 1, static_cast<std::size_t>(n - e - 1));
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-e - 1), '0');
      out.append(digits, static_cast<std::size_t>(n));
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits + 1, static_cast<std::size_t>(n - 1));
  }
  out.push_back('e');
  if (e < 0)
    out.push_back('-');
  else if (layout == JsonFloatLayout::Canonical)
    out.push_back('+');
  write_int(out, e < 0 ? -e : e);
}

std::string display_json_f64(double value, JsonFloatLayout layout) {
  std::string out;
  write_json_f64(out, value, layout);
  return out;
}

std::string display_f64_plain(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in fixed notation; whole values have no point.
  char buf[400];
  const auto res =
      std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

void write_json(std::string& out, const JsonValue& value,
                JsonWriteOptions options) {
  write_value(out, value, options, 0);
}

std::string to_json(const JsonValue& value, JsonWriteOptions options) {
  std::string out;
  write_value(out, value, options, 0);
  return out;
}

std::string to_canonical_json(const JsonValue& value) {
  return to_json(value, JsonWriteOptions{JsonFloatLayout::Canonical, false});
}

void write_canonical_json(std::string& out, const JsonObject& object) {
  write_object(out, object, JsonWriteOptions{JsonFloatLayout::Canonical, false}, 0);
}

std::string to_pretty_json(const JsonValue& value) {
  return to_json(value, JsonWriteOptions{JsonFloatLayout::NoPlusExponent, true});
}

// ------------------------------------------------------------ JsonWriter

void JsonWriter::newline_indent(std::size_t depth) { indent(out_, depth); }

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();  // an array
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  if (options_.pretty) newline_indent(levels_.size());
}

JsonWriter& JsonWriter::key(std::string_view key) {
  Level& level = levels_.back();  // an object
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  if (options_.pretty) newline_indent(levels_.size());
  write_json_string(out_, key);
  out_ += options_.pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  levels_.push_back(Level{true, true});
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  const Level level = levels_.back();
  levels_.pop_back();
  if (options_.pretty && !level.empty) newline_indent(levels_.size());
  out_.push_back('}');
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  levels_.push_back(Level{false, true});
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  const Level level = levels_.back();
  levels_.pop_back();
  if (options_.pretty && !level.empty) newline_indent(levels_.size());
  out_.push_back(']');
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::u64(std::uint64_t n) {
  before_value();
  write_int(out_, n);
  return *this;
}

JsonWriter& JsonWriter::i64(std::int64_t n) {
  before_value();
  write_int(out_, n);
  return *this;
}

JsonWriter& JsonWriter::f64(double d) {
  before_value();
  write_json_f64(out_, d, options_.floats);
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  before_value();
  write_json_string(out_, s);
  return *this;
}

JsonWriter& JsonWriter::value(const JsonValue& v) {
  before_value();
  write_value(out_, v, options_, levels_.size());
  return *this;
}

}  // namespace quelp::format
