#include "core/tidy/mod.h"

#include <algorithm>

#include "core/description.h"
#include "format/unicode.h"
#include "format/utf8.h"

namespace quelp::core {
namespace {

using format::JsonArray;
using format::JsonObject;
using format::JsonValue;

constexpr std::size_t kDescriptionChars = 200;

std::string list_item_text(const JsonValue &item) {
  if (!item.is_object()) return json_display_text(item);
  const JsonObject &object = item.as_object();
  const JsonValue *name = object.find("name");
  const std::string name_text = name ? json_display_text(*name) : std::string();
  const JsonValue *position = object.find("position");
  if (position == nullptr || position->is_null()) return name ? name_text : json_display_text(item);
  std::string position_text;
  if (position->is_f64()) position_text = format::display_f64_plain(position->as_f64());
  else position_text = json_display_text(*position);
  return name_text + " #" + position_text;
}

// The description's paragraphs as one line of single-spaced words, cut to
// 200 characters with "…".
std::string description_line(std::string_view description) {
  std::string joined;
  for (const std::string &paragraph : description_paragraph_texts(description_to_text(description))) {
    if (format::trim_white_space(paragraph).empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += paragraph;
  }
  std::string line;
  for (std::string_view word : format::split_white_space(joined)) {
    if (!line.empty()) line += ' ';
    line += word;
  }
  std::size_t chars = 0;
  std::size_t cut = std::string::npos;
  for (std::size_t i = 0; i < line.size();) {
    if (chars == kDescriptionChars) {
      cut = i;
      break;
    }
    const auto decoded = format::decode_utf8(line, i);
    i += decoded ? decoded->length : 1;
    ++chars;
  }
  if (cut == std::string::npos) return line;
  std::string shown(format::trim_end_white_space(std::string_view(line).substr(0, cut)));
  shown += "\u2026";
  return shown;
}

}  // namespace

JsonValue changed_json_fields(const JsonObject &a, const JsonObject &b) {
  JsonObject out;
  for (const auto &member : a) {
    const JsonValue *other = b.find(member.key);
    if (other == nullptr || !(*other == member.value)) out.insert_or_assign(member.key, member.value);
  }
  return JsonValue(std::move(out));
}

JsonValue json_values_missing_from(const JsonArray &a, const JsonArray &b) {
  JsonArray out;
  for (const JsonValue &item : a)
    if (std::find(b.begin(), b.end(), item) == b.end()) out.push_back(item);
  return JsonValue(std::move(out));
}

JsonValue json_values_at(const JsonArray &list, const std::vector<std::size_t> &positions) {
  JsonArray out;
  out.reserve(positions.size());
  for (std::size_t position : positions) out.push_back(list.at(position));
  return JsonValue(std::move(out));
}

std::string json_display_text(const JsonValue &value) {
  switch (value.type()) {
    case format::JsonType::Null: return {};
    case format::JsonType::String: return value.as_string();
    case format::JsonType::Array: {
      std::string out;
      bool first = true;
      for (const JsonValue &item : value.as_array()) {
        if (!first) out += "; ";
        first = false;
        out += list_item_text(item);
      }
      return out;
    }
    case format::JsonType::Object: {
      const JsonObject &object = value.as_object();
      if (object.size() == 1) return json_display_text(object.begin()->value);
      std::string out;
      bool first = true;
      for (const auto &member : object) {
        if (!first) out += ", ";
        first = false;
        out += member.key;
        out += ": ";
        out += json_display_text(member.value);
      }
      return out;
    }
    default: return format::to_canonical_json(value);
  }
}

std::string describe_tidy_change(const JsonValue &side, const std::vector<std::string> &fields) {
  static const JsonValue kNull;
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string &field = fields[i];
    const JsonValue *value = side.is_object() ? side.as_object().find(field) : nullptr;
    if (value == nullptr) value = &kNull;
    const std::string text =
        field == "description" && value->is_string() ? description_line(value->as_string()) : json_display_text(*value);
    if (i == 0) {
      parts.push_back(text.empty() ? std::string("none") : text);
    } else if (!text.empty()) {
      parts.push_back(field == "creators" ? "by " + text : field + " \u201C" + text + "\u201D");
    }
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ", ";
    out += parts[i];
  }
  return out;
}

}  // namespace quelp::core
