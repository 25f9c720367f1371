// One line of a device's event log: the envelope (time, UTC offset, device,
// sequence) followed by the event's type and payload, as one compact JSON
// object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "format/event.h"
#include "format/format_error.h"
#include "format/id.h"
#include "format/json.h"

namespace quelp::format {

// UTC offsets that a line may carry, in minutes (UTC-12:00 to UTC+14:00).
inline constexpr std::int16_t min_utc_offset = -720;
inline constexpr std::int16_t max_utc_offset = 840;

// The text of a line read from a log, shared by the copies of its record:
// a text of its own, or a part of the whole log's text, which it keeps.
class LineText {
 public:
  LineText() = default;
  LineText(std::nullptr_t) {}  // none, as for a record made in memory
  explicit LineText(std::string text);
  // `part` lies inside `*source`.
  LineText(std::shared_ptr<const std::string> source, std::string_view part)
      : source_(std::move(source)), part_(part) {}
  explicit operator bool() const { return source_ != nullptr; }
  std::string_view operator*() const { return part_; }
  void reset() {
    source_.reset();
    part_ = {};
  }

 private:
  std::shared_ptr<const std::string> source_;
  std::string_view part_;
};

struct EventLine {
  TimeMs timestamp = 0;      // Unix milliseconds
  std::int16_t offset = 0;   // local time minus UTC, in minutes
  DeviceId device;
  std::uint64_t sequence = 0;  // running number among the device's events
  Event event;
  // For a line read from a log: the line as read, trailing white space
  // removed. Shared, never copied, between copies of the record; absent for
  // a record made in memory.
  LineText line;

  // The same envelope and event; the line text is not compared.
  friend bool operator==(const EventLine& a, const EventLine& b) {
    return a.timestamp == b.timestamp && a.offset == b.offset && a.device == b.device &&
           a.sequence == b.sequence && a.event == b.event;
  }
};

// The line's bytes, without a line end: "timestamp", "offset", "device",
// "sequence", "type" and "data" in that order, nothing between the tokens,
// the members of every object inside data in key order. Refused before any
// byte is produced: a payload that cannot be written ("invalid JSON: the
// enum variant EditionKind::Other cannot be serialized"), and any value the
// reader would refuse or read back as another (check_event_line_values).
std::expected<std::string, FormatError> write_event_line(const EventLine& line);

// Refuses what the log reader would not read back as written: an offset
// outside -720 to 840 ("offset"), a device that is not a device ID, an
// edition event of a form the reader turns into an unrecognised one
// (check_edition_form), and the payload values of check_event_values.
std::expected<void, FormatError> check_event_line_values(const EventLine& line);

// Reads one line of a log, valid UTF-8, without its line feed. Nothing for a
// blank line; otherwise the record, or the text of the first fault met: JSON
// syntax, the envelope's members, the offset's range, characters after the
// value. A type none of the 37, a payload that does not decode and an
// edition event of a form that is not allowed all read as an UnknownEvent.
std::expected<std::optional<EventLine>, std::string> parse_event_line(std::string_view text);
// parse_event_line for a line `text` that lies inside `*source` (a whole
// log's text): the record's line text is that part of it, not a copy. The
// line must be valid UTF-8, as the log reader checks it first: its strings
// are not checked again.
std::expected<std::optional<EventLine>, std::string> parse_event_line_in(
    std::string_view text, const std::shared_ptr<const std::string>& source);

// Removes every member whose key begins with "x-" from every object of the
// value, at every depth, except inside the value of a member named
// "locations".
void strip_extension_keys(JsonValue& value);

// An edition's file path relative to its book folder: after one trailing "/"
// is dropped, one or two "/"-separated parts, each non-empty, not beginning
// with ".", holding no "\", NUL, other control character or DEL.
bool is_edition_file_name(std::string_view path);

// Whether an edition.added or edition.updated has a form the reader keeps:
// edition.added has a file (an edition file name) and a hash and no kind, or
// an ebook, audiobook or print kind and neither; edition.updated with a kind
// has neither file nor hash. Every other event passes. Refusals: "invalid
// edition: a file and its hash, or a kind without them", "invalid file name:
// {file}", "invalid edition: a kind with a file or a hash".
std::expected<void, FormatError> check_edition_form(const Event& event);

}  // namespace quelp::format
