#include "format/metadata.h"

#include "format/unicode.h"

namespace quelp::format {

bool is_wikidata_item(std::string_view text) {
  if (text.size() < 2 || text[0] != 'Q') return false;
  for (char c : text.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<Location> make_location(std::string_view name, std::optional<std::string_view> wikidata) {
  const std::string_view trimmed = trim_white_space(name);
  if (trimmed.empty()) return std::nullopt;
  Location location;
  location.name = std::string(trimmed);
  if (wikidata) {
    const std::string_view id = trim_white_space(*wikidata);
    if (is_wikidata_item(id)) location.wikidata = std::string(id);
  }
  return location;
}

}  // namespace quelp::format
