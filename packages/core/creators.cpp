#include "core/creators.h"

#include "format/unicode.h"

namespace quelp::core {

void creators_from_names(const std::vector<std::string>& names, std::string_view role,
                         const std::vector<format::Creator>& current, std::vector<format::Creator>& out) {
  for (const std::string& given : names) {
    format::Creator creator;
    creator.name = std::string(format::trim_white_space(given));
    creator.roles = {std::string(role)};
    const std::string key = format::to_lowercase(creator.name);
    for (const format::Creator& known : current) {
      if (format::to_lowercase(format::trim_white_space(known.name)) != key) continue;
      creator.file_as = known.file_as;
      break;
    }
    out.push_back(std::move(creator));
  }
}

std::vector<format::Creator> creators_from_name_list(std::span<const std::string> names, std::string_view role) {
  std::vector<format::Creator> creators;
  creators.reserve(names.size());
  for (const std::string& name : names) {
    format::Creator creator;
    creator.name = name;
    creator.roles = {std::string(role)};
    creators.push_back(std::move(creator));
  }
  return creators;
}

std::optional<format::Creator> first_author_creator(std::span<const format::Creator> creators,
                                                    std::size_t& position) {
  while (position < creators.size()) {
    const format::Creator& creator = creators[position++];
    if (creator.roles.empty() || (creator.roles.size() == 1 && creator.roles[0] == "aut")) return creator;
  }
  return std::nullopt;
}

}  // namespace quelp::core
