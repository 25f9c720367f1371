#include "core/audiobookshelf/json_fields.h"

#include <cmath>

#include "format/unicode.h"

namespace quelp::core {

std::optional<std::string> json_text(const format::JsonValue* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string text(format::trim_white_space(value->as_string()));
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<double> json_number(const format::JsonValue* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const double number = value->number_as_f64();
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

std::optional<format::TimeMs> json_time(const format::JsonValue* value) {
  std::optional<double> number = json_number(value);
  if (!number || *number < 0 || *number > 1e15) return std::nullopt;
  return static_cast<format::TimeMs>(std::llround(*number));
}

std::vector<std::string> json_texts(const format::JsonValue* value) {
  std::vector<std::string> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const format::JsonValue& entry : value->as_array())
    if (std::optional<std::string> text = json_text(&entry)) out.push_back(std::move(*text));
  return out;
}


}  // namespace quelp::core
