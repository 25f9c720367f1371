#include "core/library/disk/rel_path.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace quelp::core {

namespace {

// Where two runs of `size` bytes first differ (`size` where they do not),
// eight bytes compared at a time: keys of one folder share long starts.
std::size_t first_difference(const char *x, const char *y, std::size_t size) {
  std::size_t i = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  for (; i + 8 <= size; i += 8) {
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, x + i, 8);
    std::memcpy(&b, y + i, 8);
    if (a != b) return i + static_cast<std::size_t>(__builtin_ctzll(a ^ b)) / 8;
  }
#endif
  while (i < size && x[i] == y[i]) ++i;
  return i;
}

}  // namespace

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
  const std::size_t i = first_difference(x.data(), y.data(), shorter);
  if (i == shorter) return x.size() <=> y.size();
  if (x[i] == '/') return std::strong_ordering::less;
  if (y[i] == '/') return std::strong_ordering::greater;
  return static_cast<unsigned char>(x[i]) <=> static_cast<unsigned char>(y[i]);
}

}  // namespace quelp::core
