#include "format/json.h"

namespace quelp::format {

std::expected<JsonPrefix, JsonError> parse_json_prefix(std::string_view text) {
  return std::unexpected(json_error_at(text, 0, "expected value"));
}

std::expected<void, JsonError> check_json_trailing(std::string_view text,
                                                   std::size_t end) {
  for (std::size_t i = end; i < text.size(); ++i) {
    const char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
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
