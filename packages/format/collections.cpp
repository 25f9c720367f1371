#include "format/collections.h"

#include "format/unicode.h"

namespace quelp::format {

std::string collection_key(std::string_view name) { return to_nfc(trim_white_space(name)); }

std::map<std::string, std::string> current_collections(const CollectionEntries& entries) {
  std::map<std::string, std::string> result;
  for (const auto& [key, entry] : entries)
    if (entry.member) result.emplace_hint(result.end(), key, trim_white_space(entry.name));
  return result;
}

}  // namespace quelp::format
