// Identifiers: 128-bit values, the upper 48 bits the Unix milliseconds of
// their making, the lower 80 random, written as 26 lower-case characters of
// Crockford's Base32. Five kinds share the value but not the type.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "format/format_error.h"
#include "format/json_error.h"

namespace quelp::format {

class JsonValue;

// The bare 128-bit value; compares as an unsigned 128-bit number.
struct Id128 {
  std::uint64_t hi = 0;  // bits 127..64
  std::uint64_t lo = 0;  // bits 63..0
  friend auto operator<=>(const Id128&, const Id128&) = default;
};

inline constexpr std::size_t id_text_length = 26;

// time_ms keeps its low 48 bits; random80 is taken from the low 16 bits of
// random_hi and all of random_lo.
constexpr Id128 make_id128(std::uint64_t time_ms, std::uint16_t random_hi,
                           std::uint64_t random_lo) {
  return Id128{((time_ms & 0xFFFF'FFFF'FFFFull) << 16) | random_hi, random_lo};
}
constexpr std::uint64_t id128_time_ms(Id128 v) { return v.hi >> 16; }

// The time part for a real-time clock reading: seconds * 1000 + nanoseconds
// / 1,000,000, and 0 for a reading before 1970.
std::uint64_t id_time_from_clock(std::int64_t seconds, std::int64_t nanoseconds);

// A new value from the real-time clock and the system random source. When
// the random source fails the process stops: there is no weaker fallback.
Id128 new_id128();
// The same from a given clock reading (milliseconds, 0 before 1970) and 16
// random bytes of which bytes 6 to 15 are used.
Id128 id128_from_parts(std::uint64_t time_ms, const unsigned char (&random)[16]);

// 26 lower-case characters, most significant first.
void write_id128(std::string& out, Id128 v);
std::string display_id128(Id128 v);
// Exactly 26 characters of the alphabet in either case; nothing trimmed. Of
// a first character above '7' the two surplus top bits are dropped.
std::optional<Id128> parse_ulid_text(std::string_view text);

template <class Tag>
struct Id {
  Id128 value;
  static constexpr std::string_view kind_name = Tag::name;
  friend auto operator<=>(const Id&, const Id&) = default;
};

struct BookIdTag { static constexpr std::string_view name = "BookId"; };
struct EditionIdTag { static constexpr std::string_view name = "EditionId"; };
struct AnnotationIdTag { static constexpr std::string_view name = "AnnotationId"; };
struct SessionIdTag { static constexpr std::string_view name = "SessionId"; };
struct ReadthroughIdTag { static constexpr std::string_view name = "ReadthroughId"; };

using BookId = Id<BookIdTag>;
using EditionId = Id<EditionIdTag>;
using AnnotationId = Id<AnnotationIdTag>;
using SessionId = Id<SessionIdTag>;
using ReadthroughId = Id<ReadthroughIdTag>;

template <class K>
K new_id() {
  return K{new_id128()};
}

template <class Tag>
std::string display_id(Id<Tag> id) {
  return display_id128(id.value);
}
template <class Tag>
void write_id_lowercase(std::string& out, Id<Tag> id) {
  write_id128(out, id.value);
}
template <class Tag>
std::uint64_t id_time_ms(Id<Tag> id) {
  return id128_time_ms(id.value);
}

// The identifier, or Invalid with the kind's name and the text as given.
template <class K>
std::expected<K, FormatError> parse_id(std::string_view text) {
  if (auto v = parse_ulid_text(text)) return K{*v};
  return std::unexpected(FormatError::invalid_input(K::kind_name, text));
}

inline std::expected<BookId, FormatError> parse_book_id(std::string_view t) {
  return parse_id<BookId>(t);
}
inline std::expected<EditionId, FormatError> parse_edition_id(std::string_view t) {
  return parse_id<EditionId>(t);
}
inline std::expected<AnnotationId, FormatError> parse_annotation_id(std::string_view t) {
  return parse_id<AnnotationId>(t);
}
inline std::expected<SessionId, FormatError> parse_session_id(std::string_view t) {
  return parse_id<SessionId>(t);
}
inline std::expected<ReadthroughId, FormatError> parse_readthrough_id(std::string_view t) {
  return parse_id<ReadthroughId>(t);
}

// A device identifier: 1 to 64 bytes of lower-case ASCII letters and digits
// in non-empty parts joined by single hyphens. Only parse_device_id makes one.
// A library's books name a handful of devices hundreds of thousands of times,
// so each text is kept once for the process and an identifier is its address:
// copying and comparing for equality cost a pointer, and the order is the
// texts' byte order.
class DeviceId {
 public:
  DeviceId() = default;  // empty; only as a placeholder before assignment
  const std::string& text() const { return text_ != nullptr ? *text_ : empty_text(); }
  std::string_view view() const { return text(); }
  friend std::strong_ordering operator<=>(const DeviceId& a, const DeviceId& b) {
    if (a.text_ == b.text_) return std::strong_ordering::equal;
    return a.text().compare(b.text()) <=> 0;
  }
  // One text is kept at one address, so the same text is the same address.
  friend bool operator==(const DeviceId& a, const DeviceId& b) { return a.text_ == b.text_; }

 private:
  friend std::expected<DeviceId, FormatError> parse_device_id(std::string_view);
  explicit DeviceId(const std::string* text) : text_(text) {}
  static const std::string& empty_text();
  const std::string* text_ = nullptr;  // none for the empty placeholder
};

bool is_valid_device_id(std::string_view text);
// The text unchanged, or Invalid with "device ID" and the text as given.
std::expected<DeviceId, FormatError> parse_device_id(std::string_view text);

// Reading from a JSON value: a string read as above; any other value is
// "invalid type: ..., expected a string"; a bad text gives the FormatError's
// message as the description.
std::expected<Id128, JsonError> decode_id128(const JsonValue& value,
                                             std::string_view kind_name);
template <class K>
std::expected<K, JsonError> decode_id(const JsonValue& value) {
  auto v = decode_id128(value, K::kind_name);
  if (!v) return std::unexpected(std::move(v).error());
  return K{*v};
}
std::expected<DeviceId, JsonError> decode_device_id(const JsonValue& value);

}  // namespace quelp::format
