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

bool path_at_or_below(std::string_view path, std::string_view root) {
  auto p = path_components(path);
  auto r = path_components(root);
  return r.size() <= p.size() && std::equal(r.begin(), r.end(), p.begin());
}

bool path_less(std::string_view a, std::string_view b) {
  auto pa = path_components(a);
  auto pb = path_components(b);
  return std::lexicographical_compare(pa.begin(), pa.end(), pb.begin(), pb.end());
}

std::optional<std::string_view> path_file_name(std::string_view path) {
  auto parts = path_components(path);
  if (parts.empty() || parts.back() == "/" || parts.back() == "..") return std::nullopt;
  return parts.back();
}

std::optional<std::string> path_parent(std::string_view path) {
  auto parts = path_components(path);
  if (parts.empty() || (parts.size() == 1 && parts[0] == "/")) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) out = join_path(out, parts[i]);
  return out;
}

std::string absolute_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  char buffer[PATH_MAX];
  if (getcwd(buffer, sizeof buffer) == nullptr) return std::string(path);
  return join_path(buffer, path);
}

}  // namespace quelp::core
