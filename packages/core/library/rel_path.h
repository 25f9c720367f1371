// A path inside a library as a list of components, for the maps that are
// keyed by folders (folder records, the launch cache's listings, missing
// files): "A/B", "A/B/" and "A/./B" are one key, and keys sort component by
// component, each compared as bytes.
#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <vector>

namespace quelp::core {

struct RelPath {
  std::vector<std::string> parts;

  // Split at "/"; empty and "." components are dropped, ".." is kept. A
  // path that is not relative after all keeps its leading "/" as the first
  // component.
  static RelPath from_text(std::string_view text);
  // The components joined with "/"; "" for no components.
  std::string text() const;
  bool empty() const { return parts.empty(); }

  friend bool operator==(const RelPath &, const RelPath &) = default;
  friend std::strong_ordering operator<=>(const RelPath &, const RelPath &) = default;
};

}  // namespace quelp::core
