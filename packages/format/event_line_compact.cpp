#include "format/event_line_compact.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "format/event_fields.h"
#include "format/json_internal.h"
#include "format/locator_fields.h"
#include "format/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quelp::format {
namespace {

using codec::Rule;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Moves past bytes that are neither '"', '\\' nor a control, many at a time,
// stopping at one of those or near the end; `non_ascii` is set when a byte
// passed over is not ASCII.
const char* skip_plain_run(const char* p, const char* const end, bool& non_ascii) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A byte at most 0x1F is its own minimum with 0x1F (unsigned).
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                      _mm_cmpeq_epi8(_mm_min_epu8(v, space), v));
    const auto stops = static_cast<unsigned>(_mm_movemask_epi8(stop));
    const auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (stops != 0) {
      non_ascii |= (high & ((stops & -stops) - 1)) != 0;
      return p + __builtin_ctz(stops);
    }
    non_ascii |= high != 0;
    p += 16;
  }
#endif
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t high = 0x8080808080808080ull;
  // Eight bytes at a time while none is '"', '\\', a control or non-ASCII.
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t q = w ^ (ones * '"');
    const std::uint64_t b = w ^ (ones * '\\');
    const std::uint64_t special = (((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w) | w) & high;
    // The lowest flagged byte is a true one (borrows only run upwards).
    if (special != 0) return p + __builtin_ctzll(special) / 8;
    p += 8;
  }
  return p;
}

// Whether `key` comes after `previous` in byte order; keys are short, so a
// loop here beats a call to the library's comparison.
bool comes_after(std::string_view previous, std::string_view key) {
  const std::size_t n = std::min(previous.size(), key.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto a = static_cast<unsigned char>(previous[i]), b = static_cast<unsigned char>(key[i]);
    if (a != b) return a < b;
  }
  return previous.size() < key.size();
}

// The device of the line before on this thread: the lines of one log almost
// always name one device, so its check and lookup are done once per run of
// them. A device's text stays at one address for the whole process, so the
// ID held here stays good.
thread_local DeviceId last_device;

std::optional<DeviceId> device_of(std::string_view text) {
  if (!text.empty() && text == last_device.view()) return last_device;
  auto id = parse_device_id(text);
  if (!id) return std::nullopt;
  last_device = *id;
  return *id;
}

// Whether the eight bytes of `w` (in memory order) are all ASCII digits.
bool eight_digits(std::uint64_t w) {
  return (((w + 0x4646464646464646ull) | (w - 0x3030303030303030ull)) & 0x8080808080808080ull) == 0;
}

// The number that eight ASCII digits, first byte lowest, write in decimal:
// pairs, then fours, then the eight combined by multiplications.
std::uint64_t value_of_eight_digits(std::uint64_t w) {
  static_assert(std::endian::native == std::endian::little);
  w -= 0x3030303030303030ull;
  w = w * 10 + (w >> 8);  // each even byte: the two digits from it on
  constexpr std::uint64_t low = 0x000000FF000000FFull;
  return (((w & low) * (100 + (1'000'000ull << 32))) + (((w >> 16) & low) * (1 + (10'000ull << 32)))) >> 32;
}

// Reads the digits from `p` up to the first other byte or `end` onto the
// end of `v` (which wraps past 64 bits), eight at a time where it can; the
// end of the digits. Kept inline: as a call it costs more than most numbers.
[[gnu::always_inline]] inline const char* read_digits(const char* p, const char* const end, std::uint64_t& v) {
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (!eight_digits(w)) break;
    v = v * 100'000'000 + value_of_eight_digits(w);
    p += 8;
  }
  for (; p < end && is_digit(*p); ++p) v = v * 10 + static_cast<std::uint64_t>(*p - '0');
  return p;
}

// A JSON number (already checked against the grammar) whose significant
// digits make a whole number of at most 2^53 and whose power of ten is within
// 10^±22: both are exact doubles, so one multiplication or division gives the
// correctly rounded value, as a full conversion would. False for any other.
bool exact_decimal(std::string_view number, double& out) {
  static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  constexpr std::uint64_t exact_limit = std::uint64_t{1} << 53;
  const char* p = number.data();
  const char* const end = p + number.size();
  const bool negative = *p == '-';
  p += negative;
  // The significant digits (from the first non-zero one) as a whole number;
  // past nineteen of them it has wrapped and is not used.
  std::uint64_t m = 0;
  std::size_t digits = 0;
  auto run = [&] {
    const char* const from = p;
    p = read_digits(p, end, m);
    digits += static_cast<std::size_t>(p - from);
  };
  if (*p == '0') ++p;
  else run();
  std::int64_t scale = 0;
  if (p < end && *p == '.') {
    const char* const fraction = ++p;
    if (m == 0)
      while (p < end && *p == '0') ++p;
    run();
    scale = -(p - fraction);
  }
  if (digits > 19) return false;
  if (p < end) {  // the exponent
    ++p;
    const bool down = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    std::int64_t e = 0;
    for (; p < end; ++p) {
      if (e > 1000) return false;
      e = e * 10 + (*p - '0');
    }
    scale += down ? -e : e;
  }
  if (m > exact_limit || scale < -22 || scale > 22) return false;
  double d = static_cast<double>(m);
  d = scale < 0 ? d / powers[-scale] : d * powers[scale];
  out = negative ? -d : d;
  return true;
}

// The end of the JSON number that begins at `at`, by the JSON grammar (an
// optional minus, a whole part without leading zeros, an optional fraction,
// an optional exponent), with its value as the JSON reader gives it to a
// double member. Every number it reads has one decimal value, and both this
// reading and the JSON reader's give it correctly rounded: the JSON reader
// converts a whole number of 64 bits or less (rounding to nearest) and reads
// any other number with std::from_chars over the same bytes. Nothing when
// the text is no number or from_chars finds its value out of range (the JSON
// reader then decides between refusing it and reading zero).
std::optional<std::size_t> json_number_end(std::string_view s, std::size_t at, double& out) {
  std::size_t i = at;
  const std::size_t n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i == n) return std::nullopt;
  if (s[i] == '0') {
    ++i;
    if (i < n && is_digit(s[i])) return std::nullopt;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && is_digit(s[i])) ++i;
  } else {
    return std::nullopt;
  }
  if (i < n && s[i] == '.') {
    ++i;
    const std::size_t digits = i;
    while (i < n && is_digit(s[i])) ++i;
    if (i == digits) return std::nullopt;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t digits = i;
    while (i < n && is_digit(s[i])) ++i;
    if (i == digits) return std::nullopt;
  }
  if (exact_decimal(s.substr(at, i - at), out)) return i;
  double d = 0;
  const auto [end, ec] = std::from_chars(s.data() + at, s.data() + i, d);
  if (ec != std::errc() || end != s.data() + i) return std::nullopt;
  out = d;
  return i;
}

template <class T>
inline constexpr bool is_optional = codec::IsOptional<T>::value;

// Reads the line from the start; every reading step gives false when the
// text is not in the layout it expects, and the caller gives up on the line.
class CompactLineReader {
 public:
  // `utf8_known`: the whole text is known to be valid UTF-8, so every string
  // in it, which begins and ends at an ASCII quote, is too.
  CompactLineReader(std::string_view text, bool utf8_known) : s_(text), utf8_known_(utf8_known) {}

  std::optional<EventLine> line(const std::shared_ptr<const std::string>* source) {
    EventLine line;
    std::string_view device, type;
    if (!literal("{\"timestamp\":") || !whole(line.timestamp) || !literal(",\"offset\":") ||
        !offset(line.offset) || !literal(",\"device\":") || !plain_string(device))
      return std::nullopt;
    auto id = device_of(device);
    if (!id) return std::nullopt;
    line.device = std::move(*id);
    if (!literal(",\"sequence\":") || !whole(line.sequence) || !literal(",\"type\":") ||
        !plain_string(type) || !literal(",\"data\":"))
      return std::nullopt;
    const auto kind = event_kind_from_name(type);
    if (!kind) return std::nullopt;
    depth_ = 1;  // inside the line's object
    auto event = payload(*kind);
    if (!event || !take('}') || i_ != s_.size() || !check_edition_form(*event)) return std::nullopt;
    line.event = std::move(*event);
    line.line = line_text_of(s_, source);
    return line;
  }

  // A payload record, or a record nested in one, as an object whose keys
  // rise in byte order. Keys of no member are read and passed over, as the
  // decoder passes over them (extension keys among them); a required member
  // must be there. `r` comes with the record's defaults and is filled in
  // place.
  template <class R>
  bool record(R& r) {
    if (!take('{')) return false;
    ++depth_;
    std::uint64_t seen = 0;
    if (!take('}')) {
      std::string_view previous;
      bool first = true;
      do {
        std::string_view key;
        if (!plain_string(key) || (!first && !comes_after(previous, key)) || !take(':')) return false;
        first = false;
        previous = key;
        MemberReader reader{*this, key};
        visit_fields(reader, r);
        if (!reader.ok) return false;
        if (reader.matched == no_member) {
          if (!tree_value(true)) return false;
        } else {
          seen |= std::uint64_t{1} << reader.matched;
        }
      } while (take(','));
      if (!take('}')) return false;
    }
    --depth_;
    RequiredCheck check{seen};
    visit_fields(check, r);
    return !check.missing;
  }

 private:
  static constexpr std::size_t no_member = static_cast<std::size_t>(-1);

  struct MemberReader {
    CompactLineReader& reader;
    std::string_view key;
    std::size_t index = 0;
    std::size_t matched = no_member;
    bool ok = true;
    template <class T>
    void operator()(std::string_view name, T& field, Rule rule) {
      const std::size_t i = index++;
      // The first bytes are compared before the call that compares the rest:
      // most names of a record that have the key's length differ there.
      if (matched != no_member || name.size() != key.size() ||
          (!name.empty() && (name[0] != key[0] || std::memcmp(name.data() + 1, key.data() + 1, name.size() - 1) != 0)))
        return;
      matched = i;
      ok = reader.member(field, rule, name != "locations");
    }
  };

  struct RequiredCheck {
    std::uint64_t seen;
    std::size_t index = 0;
    bool missing = false;
    template <class T>
    void operator()(std::string_view, T&, Rule rule) {
      const std::size_t i = index++;
      if (rule == Rule::Required && !(seen >> i & 1)) missing = true;
    }
  };

  template <std::size_t... I>
  std::optional<Event> payload_of(std::size_t kind, std::index_sequence<I...>) {
    std::optional<Event> event;
    ((kind == I ? (void)(event = payload_as<I>()) : (void)0), ...);
    return event;
  }
  template <std::size_t I>
  std::optional<Event> payload_as() {
    std::variant_alternative_t<I, Event> r{};
    if (!record(r)) return std::nullopt;
    return Event(std::in_place_index<I>, std::move(r));
  }
  std::optional<Event> payload(EventKind kind) {
    return payload_of(static_cast<std::size_t>(kind), std::make_index_sequence<event_type_count>{});
  }

  // One member's value, read directly where its form allows, otherwise by
  // the JSON reader and the member's decoder, as the tree reading does it.
  // `strip`: extension keys inside the value are removed first.
  template <class T>
  bool member(T& field, Rule rule, bool strip) {
    const std::size_t start = i_;
    if (rule != Rule::Lenient) {
      if constexpr (is_optional<T>) {
        if (literal("null")) {
          field.reset();
          return true;
        }
        // A value left half read is replaced below or the line is given up.
        if (direct(field.emplace())) return true;
      } else {
        if (direct(field)) return true;
      }
      i_ = start;
    }
    auto value = string_or_tree_value(strip);
    if (!value) return false;
    // A JSON object or value is taken as read rather than copied, as its
    // decoder would copy it.
    if constexpr (std::is_same_v<T, JsonValue>) {
      field = std::move(*value);
      return true;
    } else if constexpr (std::is_same_v<T, JsonObject>) {
      if (JsonObject* object = value->if_object()) {
        field = std::move(*object);
        return true;
      }
    }
    return codec::read_member(field, *value, rule).has_value();
  }

  // A string without escapes (a value word, mostly) taken straight from the
  // text as the JSON reader would give it; any other value by that reader.
  std::optional<JsonValue> string_or_tree_value(bool strip) {
    const std::size_t start = i_;
    if (std::string_view text; i_ < s_.size() && s_[i_] == '"' && plain_string(text)) return JsonValue(text);
    i_ = start;
    return tree_value(strip);
  }

  std::optional<JsonValue> tree_value(bool strip) {
    auto prefix = parse_json_prefix(s_.substr(i_), depth_);
    if (!prefix) return std::nullopt;
    if (strip) strip_extension_keys(prefix->value);
    i_ += prefix->end;
    return std::move(prefix->value);
  }

  // Values read straight from the text; any other type goes to the tree.
  template <class T>
  bool direct(T&) {
    return false;
  }
  bool direct(std::string& out) {
    std::string_view text;
    if (!plain_string(text)) return false;
    out.assign(text);
    return true;
  }
  bool direct(std::uint64_t& out) { return whole(out); }
  bool direct(double& out) {
    auto end = json_number_end(s_, i_, out);
    if (!end) return false;
    i_ = *end;
    return true;
  }
  bool direct(std::uint32_t& out) {
    std::uint64_t n = 0;
    if (!whole(n) || n > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
  }
  bool direct(bool& out) {
    if (literal("true")) out = true;
    else if (literal("false")) out = false;
    else return false;
    return true;
  }
  template <class Tag>
  bool direct(Id<Tag>& out) {
    std::string_view text;
    if (!plain_string(text)) return false;
    auto v = parse_ulid_text(text);
    if (!v) return false;
    out = Id<Tag>{*v};
    return true;
  }
  bool direct(Locator& out) { return record(out); }
  bool direct(Text& out) { return record(out); }
  bool direct(ProgressPoint& out) { return record(out); }

  // Locations keep every key they do not know, extension keys too, and
  // nothing inside them loses its extension keys.
  bool direct(Locations& out) {
    if (!take('{')) return false;
    ++depth_;
    Locations l;
    if (!take('}')) {
      std::string_view previous;
      bool first = true;
      do {
        std::string_view key;
        if (!plain_string(key) || (!first && !comes_after(previous, key)) || !take(':')) return false;
        first = false;
        previous = key;
        bool ok;
        if (key == "progression") ok = member(l.progression, Rule::Required, false);
        else if (key == "totalProgression") ok = member(l.total_progression, Rule::Optional, false);
        else if (key == "position") ok = member(l.position, Rule::Optional, false);
        else if (key == "fragments") ok = member(l.fragments, Rule::NotEmpty, false);
        else if (key == "partialCfi") ok = member(l.partial_cfi, Rule::Optional, false);
        else {
          auto value = tree_value(false);
          ok = value.has_value();
          if (ok) l.other_keys.insert_or_assign(std::string(key), std::move(*value));
        }
        if (!ok) return false;
      } while (take(','));
      if (!take('}')) return false;
    }
    --depth_;
    out = std::move(l);
    return true;
  }

  // A text known when compiled, so its comparison is a few loads.
  template <std::size_t N>
  bool literal(const char (&text)[N]) {
    constexpr std::size_t n = N - 1;
    if (s_.size() - i_ < n || std::memcmp(s_.data() + i_, text, n) != 0) return false;
    i_ += n;
    return true;
  }
  bool take(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }

  // A string without escapes: its bytes, UTF-8 without control characters.
  bool plain_string(std::string_view& out) {
    // Local copies: the text's bytes could alias the reader's own members.
    const char* const base = s_.data();
    const char* const end = base + s_.size();
    const char* p = base + i_;
    if (p == end || *p != '"') return false;
    const char* const start = ++p;
    bool non_ascii = false;
    while (true) {
      p = skip_plain_run(p, end, non_ascii);
      if (p == end) return false;
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') break;
      if (c == '\\' || c < 0x20) return false;
      non_ascii |= c >= 0x80;
      ++p;
    }
    out = std::string_view(start, static_cast<std::size_t>(p - start));
    i_ = static_cast<std::size_t>(p + 1 - base);
    return !non_ascii || utf8_known_ || is_valid_utf8(out);
  }

  // Digits without a leading zero (but "0"), within 64 bits, no fraction or
  // exponent after them: what the JSON reader reads as an unsigned integer.
  bool whole(std::uint64_t& out) {
    // Local copies: the text's bytes could alias the reader's own members.
    const char* const begin = s_.data() + i_;
    const char* const end = s_.data() + s_.size();
    const char* p = begin;
    // Nineteen digits always fit in 64 bits; a twentieth is checked.
    const char* const sure = begin + std::min<std::size_t>(end - begin, 19);
    std::uint64_t v = 0;
    p = read_digits(p, sure, v);
    if (p == begin || (*begin == '0' && p - begin > 1)) return false;
    if (p < end && is_digit(*p)) {
      const auto digit = static_cast<std::uint64_t>(*p - '0');
      if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
      v = v * 10 + digit;
      ++p;
      if (p < end && is_digit(*p)) return false;
    }
    if (p < end && (*p == '.' || *p == 'e' || *p == 'E')) return false;
    i_ = static_cast<std::size_t>(p - s_.data());
    out = v;
    return true;
  }

  // A UTC offset within its range; "-0" is no integer to the JSON reader.
  bool offset(std::int16_t& out) {
    const bool negative = take('-');
    std::uint64_t n = 0;
    if (!whole(n)) return false;
    if (negative ? (n == 0 || n > static_cast<std::uint64_t>(-min_utc_offset))
                 : n > static_cast<std::uint64_t>(max_utc_offset))
      return false;
    out = static_cast<std::int16_t>(negative ? -static_cast<int>(n) : static_cast<int>(n));
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;  // arrays and objects open at i_, as the JSON reader counts them
  bool utf8_known_ = false;
};

}  // namespace

std::optional<std::pair<double, std::size_t>> read_json_double_directly(std::string_view text) {
  double value = 0;
  auto end = json_number_end(text, 0, value);
  if (!end) return std::nullopt;
  return std::pair{value, *end};
}

std::optional<EventLine> read_compact_event_line(std::string_view text,
                                                 const std::shared_ptr<const std::string>* source) {
  return CompactLineReader(text, false).line(source);
}

std::optional<EventLine> read_compact_utf8_event_line(std::string_view text,
                                                      const std::shared_ptr<const std::string>* source) {
  return CompactLineReader(text, true).line(source);
}

}  // namespace quelp::format
