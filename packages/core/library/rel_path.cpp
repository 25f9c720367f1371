#include "core/library/rel_path.h"

namespace quelp::core {

RelPath RelPath::from_text(std::string_view text) {
  RelPath path;
  if (text.starts_with('/')) path.parts.emplace_back("/");
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(pos, end - pos);
    if (!piece.empty() && piece != ".") path.parts.emplace_back(piece);
    pos = end + 1;
  }
  return path;
}

std::string RelPath::text() const {
  std::string out;
  for (const std::string &part : parts) {
    if (!out.empty() && out != "/") out.push_back('/');
    out += part;
  }
  return out;
}

}  // namespace quelp::core
