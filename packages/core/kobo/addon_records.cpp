#include "core/kobo/addon_records.h"

#include "core/platform/file.h"
#include "core/platform/path.h"
#include "format/json.h"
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
