#include "core/library/rel_path.h"

#include <algorithm>

namespace quelp::core {

RelPath RelPath::from_text(std::string_view text) {
  RelPath path;
  if (text.starts_with('/')) path.joined_ = "/";
  path.joined_.reserve(text.size());
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(pos, end - pos);
    if (!piece.empty() && piece != ".") {
      if (!path.joined_.empty() && path.joined_ != "/") path.joined_.push_back('/');
      path.joined_ += piece;
    }
    pos = end + 1;
  }
  return path;
}

std::strong_ordering operator<=>(const RelPath &a, const RelPath &b) {
  const std::string &x = a.joined_;
  const std::string &y = b.joined_;
  const bool x_rooted = x.starts_with('/');
  const bool y_rooted = y.starts_with('/');
  if (x_rooted != y_rooted) {
    // The component "/" against the other's first component, which holds
    // no "/": the first byte decides, or no component at all comes first.
    const std::string &relative = x_rooted ? y : x;
    if (relative.empty()) return x_rooted ? std::strong_ordering::greater : std::strong_ordering::less;
    const bool slash_first = static_cast<unsigned char>('/') < static_cast<unsigned char>(relative[0]);
    return (slash_first == x_rooted) ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  // Two paths of one kind (two leading "/" match, and each is followed by
  // the start of the next component): where they first differ, a separator
  // ends the shorter component.
  const std::size_t shorter = std::min(x.size(), y.size());
  std::size_t i = 0;
  while (i < shorter && x[i] == y[i]) ++i;
  if (i == shorter) return x.size() <=> y.size();
  if (x[i] == '/') return std::strong_ordering::less;
  if (y[i] == '/') return std::strong_ordering::greater;
  return static_cast<unsigned char>(x[i]) <=> static_cast<unsigned char>(y[i]);
}

}  // namespace quelp::core
