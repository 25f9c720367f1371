#include "core/kobo/addon_records.h"

#include "core/kobo/device_state.h"
#include "core/kobo/drive_fs.h"
#include "core/platform/file.h"
#include "core/platform/path.h"
#include "format/json.h"
#include "format/json_repeats.h"
#include "format/utf8.h"

namespace quelp::core {

namespace {

std::optional<format::JsonValue> read_json_file(const std::string &path) {
  auto bytes = read_regular_file(path, small_file_cap);
  if (!bytes || !format::is_valid_utf8(*bytes)) return std::nullopt;
  auto value = format::parse_json(*bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::map<std::string, std::uint64_t> read_renewed(const std::string &addon_folder) {
  std::map<std::string, std::uint64_t> renewed;
  auto value = read_json_file(join_path(addon_folder, "renewed.json"));
  if (!value || !value->is_object()) return renewed;
  for (const format::JsonMember &member : value->as_object()) {
    if (!member.value.is_u64()) return {};
    renewed[member.key] = member.value.as_u64();
  }
  return renewed;
}

std::string renewed_json_text(const std::map<std::string, std::uint64_t> &renewed) {
  std::string out;
  format::JsonWriter writer(out, {.pretty = true});
  writer.begin_object();
  for (const auto &[path, millis] : renewed) writer.key(path).u64(millis);
  writer.end_object();
  out += '\n';
  return out;
}

std::expected<void, format::FormatError> write_renewed(const std::string &drive,
                                                       const std::map<std::string, std::uint64_t> &renewed) {
  return write_drive_file(drive, std::string(kKoboAddonFolder) + "/renewed.json", renewed_json_text(renewed));
}

namespace {

// The texts of `Details` in their written order.
constexpr std::pair<std::string_view, std::optional<std::string> Details::*> kDetailTexts[] = {
    {"title", &Details::title},         {"attribution", &Details::attribution},
    {"description", &Details::description}, {"publisher", &Details::publisher},
    {"series", &Details::series},       {"number", &Details::number},
    {"subtitle", &Details::subtitle},
};

constexpr format::JsonShapeField kDetailsFields[] = {{"title"},  {"attribution"}, {"description"}, {"publisher"},
                                                     {"series"}, {"number"},      {"subtitle"}};
constexpr format::JsonShape kDetailsShape{kDetailsFields};
constexpr format::JsonShapeField kSentFields[] = {{"key"}, {"details", &kDetailsShape}};
constexpr format::JsonShape kSentShape{kSentFields};
constexpr format::JsonShape kDetailsFileShape{{}, &kSentShape};

std::optional<Sent> read_sent(const format::JsonValue &value) {
  if (!value.is_object()) return std::nullopt;
  const format::JsonObject &object = value.as_object();
  const format::JsonValue *key = object.find("key");
  if (key == nullptr || !key->is_string()) return std::nullopt;
  Sent sent{key->as_string(), std::nullopt};
  const format::JsonValue *details = object.find("details");
  if (details == nullptr || details->is_null()) return sent;
  if (!details->is_object()) return std::nullopt;
  Details read;
  for (const auto &[name, field] : kDetailTexts) {
    const format::JsonValue *text = details->as_object().find(name);
    if (text == nullptr || text->is_null()) continue;
    if (!text->is_string()) return std::nullopt;
    read.*field = text->as_string();
  }
  sent.details = std::move(read);
  return sent;
}

}  // namespace

std::map<std::string, Sent> read_details(const std::string &addon_folder) {
  std::map<std::string, Sent> details;
  auto bytes = read_regular_file(join_path(addon_folder, "details.json"), small_file_cap);
  if (!bytes || !format::is_valid_utf8(*bytes)) return details;
  auto value = format::parse_json(*bytes);
  if (!value || !value->is_object()) return details;
  if (format::json_record_key_repeated(*bytes, kDetailsFileShape)) return details;
  for (const format::JsonMember &member : value->as_object()) {
    std::optional<Sent> sent = read_sent(member.value);
    if (!sent) return {};
    details[member.key] = std::move(*sent);
  }
  return details;
}

std::string details_json_text(const std::map<std::string, Sent> &details) {
  std::string out;
  format::JsonWriter writer(out, {.pretty = true});
  writer.begin_object();
  for (const auto &[path, sent] : details) {
    writer.key(path).begin_object();
    writer.key("key").string(sent.key);
    if (sent.details) {
      writer.key("details").begin_object();
      for (const auto &[name, field] : kDetailTexts)
        if (const std::optional<std::string> &text = (*sent.details).*field) writer.key(name).string(*text);
      writer.end_object();
    }
    writer.end_object();
  }
  writer.end_object();
  out += '\n';
  return out;
}

GivenHighlights read_given_highlights(const std::string &path) {
  GivenHighlights given;
  auto value = read_json_file(path);
  if (!value || !value->is_array()) return given;
  for (const format::JsonValue &element : value->as_array()) {
    if (!element.is_string()) return {};
    if (auto id = format::parse_annotation_id(element.as_string())) given.insert(*id);
  }
  return given;
}

std::string annotation_bookmark_id(format::AnnotationId id) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(32);
  for (int shift = 60; shift >= 0; shift -= 4) hex += digits[(id.value.hi >> shift) & 0xF];
  for (int shift = 60; shift >= 0; shift -= 4) hex += digits[(id.value.lo >> shift) & 0xF];
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::optional<format::AnnotationId> parse_bookmark_id(std::string_view text) {
  format::Id128 value;
  std::size_t count = 0;
  for (char c : text) {
    if (c == '-') continue;
    int digit = hex_value(c);
    if (digit < 0 || count == 32) return std::nullopt;
    std::uint64_t &half = count < 16 ? value.hi : value.lo;
    half = (half << 4) | static_cast<std::uint64_t>(digit);
    ++count;
  }
  if (count != 32) return std::nullopt;
  return format::AnnotationId{value};
}

std::string bookmark_read_columns(bool has_color) {
  return std::string("BookmarkID, VolumeID, ContentID, StartContainerPath, StartOffset, EndContainerPath, EndOffset, "
                     "Annotation, Type, ") +
         (has_color ? "Color" : "NULL AS Color") + ", Hidden, DateCreated, DateModified";
}

}  // namespace quelp::core
