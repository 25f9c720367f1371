#include "core/platform/path.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

namespace quelp::core {

std::string join_path(std::string_view folder, std::string_view name) {
  if (folder.empty() || (!name.empty() && name.front() == '/')) return std::string(name);
  std::string out(folder);
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') out.push_back(path.substr(0, 1));
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    std::string_view piece = path.substr(start, i - start);
    if (!piece.empty() && piece != ".") out.push_back(piece);
  }
  return out;
}

namespace {

// The components of a path one at a time, as path_components gives them,
// without making a list.
class Components {
 public:
  explicit Components(std::string_view path) : p_(path), root_(!path.empty() && path.front() == '/') {}
  std::optional<std::string_view> next() {
    if (root_) {
      root_ = false;
      return p_.substr(0, 1);
    }
    while (i_ < p_.size()) {
      while (i_ < p_.size() && p_[i_] == '/') ++i_;
      const std::size_t start = i_;
      while (i_ < p_.size() && p_[i_] != '/') ++i_;
      const std::string_view piece = p_.substr(start, i_ - start);
      if (!piece.empty() && piece != ".") return piece;
    }
    return std::nullopt;
  }

 private:
  std::string_view p_;
  std::size_t i_ = 0;
  bool root_;
};

}  // namespace

bool path_at_or_below(std::string_view path, std::string_view root) {
  Components p(path), r(root);
  while (std::optional<std::string_view> piece = r.next()) {
    std::optional<std::string_view> own = p.next();
    if (!own || *own != *piece) return false;
  }
  return true;
}

bool path_less(std::string_view a, std::string_view b) {
  Components ca(a), cb(b);
  while (true) {
    const std::optional<std::string_view> x = ca.next(), y = cb.next();
    if (!y) return false;
    if (!x) return true;
    if (const int order = x->compare(*y); order != 0) return order < 0;
  }
}

std::optional<std::string_view> path_file_name(std::string_view path) {
  Components parts(path);
  std::optional<std::string_view> last;
  while (std::optional<std::string_view> piece = parts.next()) last = piece;
  if (!last || *last == "/" || *last == "..") return std::nullopt;
  return last;
}

std::optional<std::string> path_parent(std::string_view path) {
  // Every component but the last joined as join_path joins them, made in one
  // text: each is appended once the next one is seen.
  Components parts(path);
  std::optional<std::string_view> pending = parts.next();
  if (!pending) return std::nullopt;
  std::string out;
  bool any = false;
  while (std::optional<std::string_view> piece = parts.next()) {
    if (!any) out.reserve(path.size());
    any = true;
    if (out.empty() || pending->front() == '/') {
      out.assign(*pending);
    } else {
      if (out.back() != '/') out.push_back('/');
      out.append(*pending);
    }
    pending = piece;
  }
  if (!any && *pending == "/") return std::nullopt;
  return out;
}

std::string absolute_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  char buffer[PATH_MAX];
  if (getcwd(buffer, sizeof buffer) == nullptr) return std::string(path);
  return join_path(buffer, path);
}

}  // namespace quelp::core
