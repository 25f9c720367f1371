#include "format/event_line.h"

#include <charconv>

#include "format/event_decode.h"
#include "format/event_line_compact.h"
#include "format/result.h"
#include "format/unicode.h"

namespace quelp::format {
namespace {

// The envelope as a line gives it, before its type is looked at.
struct RawEnvelope {
  std::optional<TimeMs> timestamp;
  std::optional<std::int16_t> offset;
  std::optional<DeviceId> device;
  std::optional<std::uint64_t> sequence;
  std::optional<std::string> type;
  JsonValue data;
};

std::expected<std::uint64_t, JsonError> read_u64(const JsonValue& v) {
  if (const std::uint64_t* n = v.if_u64()) return *n;
  if (v.is_i64()) return std::unexpected(json_invalid_value(v, "u64"));
  return std::unexpected(json_invalid_type(v, "u64"));
}

std::expected<std::int16_t, JsonError> read_i16(const JsonValue& v) {
  if (const std::uint64_t* n = v.if_u64()) {
    if (*n <= 32767) return static_cast<std::int16_t>(*n);
    return std::unexpected(json_invalid_value(v, "i16"));
  }
  if (const std::int64_t* n = v.if_i64()) {
    if (*n >= -32768) return static_cast<std::int16_t>(*n);
    return std::unexpected(json_invalid_value(v, "i16"));
  }
  return std::unexpected(json_invalid_type(v, "i16"));
}

std::expected<std::string, JsonError> read_string(JsonValue& v) {
  if (!v.is_string()) return std::unexpected(json_invalid_type(v, "a string"));
  return std::move(v.as_string());
}

enum class EnvelopeMember { Timestamp, Offset, Device, Sequence, Type, Data };

std::expected<void, JsonError> read_envelope_member(RawEnvelope& env, EnvelopeMember member,
                                                    JsonValue& v) {
  switch (member) {
    case EnvelopeMember::Timestamp: {
      auto n = read_u64(v);
      if (!n) return std::unexpected(std::move(n).error());
      env.timestamp = *n;
      return {};
    }
    case EnvelopeMember::Offset: {
      auto n = read_i16(v);
      if (!n) return std::unexpected(std::move(n).error());
      env.offset = *n;
      return {};
    }
    case EnvelopeMember::Device: {
      auto id = decode_device_id(v);
      if (!id) return std::unexpected(std::move(id).error());
      env.device = std::move(*id);
      return {};
    }
    case EnvelopeMember::Sequence: {
      auto n = read_u64(v);
      if (!n) return std::unexpected(std::move(n).error());
      env.sequence = *n;
      return {};
    }
    case EnvelopeMember::Type: {
      auto s = read_string(v);
      if (!s) return std::unexpected(std::move(s).error());
      env.type = std::move(*s);
      return {};
    }
    case EnvelopeMember::Data:
      env.data = std::move(v);
      return {};
  }
  return {};
}

std::optional<EnvelopeMember> envelope_member(std::string_view key) {
  if (key == "timestamp") return EnvelopeMember::Timestamp;
  if (key == "offset") return EnvelopeMember::Offset;
  if (key == "device") return EnvelopeMember::Device;
  if (key == "sequence") return EnvelopeMember::Sequence;
  if (key == "type") return EnvelopeMember::Type;
  if (key == "data") return EnvelopeMember::Data;
  return std::nullopt;
}

// An object's members are met in ascending byte order of their keys; an
// array holds the members by position, data optional.
std::expected<RawEnvelope, JsonError> read_envelope(JsonValue& value) {
  RawEnvelope env;
  if (JsonObject* object = value.if_object()) {
    for (JsonMember& m : *object) {
      auto member = envelope_member(m.key);
      if (!member) continue;
      auto r = read_envelope_member(env, *member, m.value);
      if (!r) return std::unexpected(std::move(r).error());
    }
    if (!env.timestamp) return std::unexpected(json_missing_field("timestamp"));
    if (!env.offset) return std::unexpected(json_missing_field("offset"));
    if (!env.device) return std::unexpected(json_missing_field("device"));
    if (!env.sequence) return std::unexpected(json_missing_field("sequence"));
    if (!env.type) return std::unexpected(json_missing_field("type"));
    return env;
  }
  if (JsonArray* array = value.if_array()) {
    constexpr EnvelopeMember order[] = {EnvelopeMember::Timestamp, EnvelopeMember::Offset,
                                        EnvelopeMember::Device,    EnvelopeMember::Sequence,
                                        EnvelopeMember::Type,      EnvelopeMember::Data};
    for (std::size_t i = 0; i < 6 && i < array->size(); ++i) {
      auto r = read_envelope_member(env, order[i], (*array)[i]);
      if (!r) return std::unexpected(std::move(r).error());
    }
    if (array->size() < 5)
      return std::unexpected(
          json_invalid_length(array->size(), "struct RawEnvelope with 6 elements"));
    if (array->size() > 6)
      return std::unexpected(json_invalid_length(array->size(), "fewer elements in array"));
    return env;
  }
  return std::unexpected(json_invalid_type(value, "struct RawEnvelope"));
}

Event decide_event(std::string type, JsonValue data) {
  if (auto kind = event_kind_from_name(type)) {
    auto decoded = decode_event_payload(*kind, data);
    if (decoded && check_edition_form(*decoded)) return std::move(*decoded);
  }
  return Event(std::in_place_index<static_cast<std::size_t>(EventKind::Unknown)>,
               UnknownEvent{std::move(type), std::move(data)});
}

void append_decimal(std::string& out, auto n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

std::expected<void, FormatError> check_envelope(const EventLine& line) {
  if (line.offset < min_utc_offset || line.offset > max_utc_offset)
    return std::unexpected(FormatError::invalid("offset", std::to_string(line.offset)));
  if (!is_valid_device_id(line.device.view()))
    return std::unexpected(FormatError::invalid_input("device ID", line.device.view()));
  return check_edition_form(line.event);
}

template <class R>
std::expected<void, FormatError> check_edition_record(const R& r, bool added) {
  const bool known_kind = r.kind && *r.kind != EditionKind::Other;
  if (added) {
    const bool with_file = r.file && r.hash && !r.kind;
    const bool without_file = !r.file && !r.hash && known_kind;
    if (!with_file && !without_file)
      return std::unexpected(
          FormatError::invalid("edition", "a file and its hash, or a kind without them"));
    if (with_file && !is_edition_file_name(*r.file))
      return std::unexpected(FormatError::invalid("file name", *r.file));
    return {};
  }
  if (r.kind && (!known_kind || r.file || r.hash))
    return std::unexpected(FormatError::invalid("edition", "a kind with a file or a hash"));
  return {};
}

}  // namespace

std::expected<void, FormatError> check_edition_form(const Event& event) {
  if (auto* added = event_if<EventKind::EditionAdded>(event))
    return check_edition_record(*added, true);
  if (auto* updated = event_if<EventKind::EditionUpdated>(event))
    return check_edition_record(*updated, false);
  return {};
}

std::expected<void, FormatError> check_event_line_values(const EventLine& line) {
  TRY_VOID(check_envelope(line));
  return check_event_values(line.event);
}

std::expected<std::string, FormatError> write_event_line(const EventLine& line) {
  std::string_view type;
  JsonValue built;
  const JsonValue* data = &built;
  if (auto* unknown = std::get_if<UnknownEvent>(&line.event)) {
    type = unknown->type;
    data = &unknown->data;
  } else {
    auto parts = event_type_and_data(line.event);
    if (!parts) return std::unexpected(FormatError::json(std::move(parts).error()));
    type = parts->first;
    built = std::move(parts->second);
  }
  TRY_VOID(check_envelope(line));
  if (std::holds_alternative<UnknownEvent>(line.event)) TRY_VOID(check_event_values(line.event));
  else TRY_VOID(check_event_values(line.event, *data));

  std::string out;
  out.reserve(160);
  out += "{\"timestamp\":";
  append_decimal(out, line.timestamp);
  out += ",\"offset\":";
  append_decimal(out, line.offset);
  out += ",\"device\":";
  write_json_string(out, line.device.view());
  out += ",\"sequence\":";
  append_decimal(out, line.sequence);
  out += ",\"type\":";
  write_json_string(out, type);
  if (!data->is_null()) {
    out += ",\"data\":";
    write_json(out, *data);
  }
  out += '}';
  return out;
}

LineText::LineText(std::string text) {
  auto own = std::make_shared<const std::string>(std::move(text));
  part_ = *own;
  source_ = std::move(own);
}

LineText line_text_of(std::string_view text, const std::shared_ptr<const std::string>* source) {
  if (source != nullptr) return LineText(*source, text);
  return LineText(std::string(text));
}

std::expected<std::optional<EventLine>, std::string> parse_event_line(std::string_view text) {
  if (auto line = read_compact_event_line(text)) return std::move(*line);
  return parse_event_line_tree(text);
}

std::expected<std::optional<EventLine>, std::string> parse_event_line_in(
    std::string_view text, const std::shared_ptr<const std::string>& source) {
  if (auto line = read_compact_utf8_event_line(text, &source)) return std::move(*line);
  return parse_event_line_tree(text, &source);
}

std::expected<std::optional<EventLine>, std::string> parse_event_line_tree(
    std::string_view text, const std::shared_ptr<const std::string>* source) {
  if (trim_white_space(text).empty()) return std::nullopt;
  auto prefix = parse_json_prefix(text);
  if (!prefix) return std::unexpected(display_json_error(prefix.error()));
  strip_extension_keys(prefix->value);
  auto env = read_envelope(prefix->value);
  if (!env) return std::unexpected(display_json_error(env.error()));
  if (*env->offset < min_utc_offset || *env->offset > max_utc_offset)
    return std::unexpected(std::string("offset out of range"));
  if (auto tail = check_json_trailing(text, prefix->end); !tail)
    return std::unexpected(display_json_error(tail.error()));

  EventLine line;
  line.timestamp = *env->timestamp;
  line.offset = *env->offset;
  line.device = std::move(*env->device);
  line.sequence = *env->sequence;
  line.event = decide_event(std::move(*env->type), std::move(env->data));
  line.line = line_text_of(trim_end_white_space(text), source);
  return line;
}

void strip_extension_keys(JsonValue& value) {
  if (JsonObject* object = value.if_object()) {
    object->erase_if([](const JsonMember& m) { return m.key.starts_with("x-"); });
    for (JsonMember& m : *object)
      if (m.key != "locations") strip_extension_keys(m.value);
  } else if (JsonArray* array = value.if_array()) {
    for (JsonValue& item : *array) strip_extension_keys(item);
  }
}

bool is_edition_file_name(std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  auto plain = [](std::string_view part) {
    if (part.empty() || part.front() == '.') return false;
    for (unsigned char c : part)
      if (c == '\\' || c < 0x20 || c == 0x7F) return false;
    return true;
  };
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return plain(path);
  return plain(path.substr(0, slash)) && plain(path.substr(slash + 1)) &&
         path.find('/', slash + 1) == std::string_view::npos;
}

}  // namespace quelp::format
