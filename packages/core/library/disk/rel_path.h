// A path inside a library as a list of components, for the maps that are
// keyed by folders (folder records, the launch cache's listings, missing
// files): "A/B", "A/B/" and "A/./B" are one key, and keys sort component by
// component, each compared as bytes.
#pragma once

#include <compare>
#include <string>
#include <string_view>

namespace quelp::core {

struct RelPath {
  // Split at "/"; empty and "." components are dropped, ".." is kept. A
  // path that is not relative after all keeps its leading "/" as the first
  // component.
  static RelPath from_text(std::string_view text);
  // The components joined with "/" (the leading "/" of a path that is not
  // relative joined to the next without another); "" for no components.
  std::string text() const { return joined_; }
  // The same text, kept with the path.
  std::string_view view() const { return joined_; }
  bool empty() const { return joined_.empty(); }

  // The joined text stands for the components one to one: a component
  // holds no "/", and only the first may be "/".
  friend bool operator==(const RelPath &a, const RelPath &b) { return a.joined_ == b.joined_; }
  // Component by component: in the joined text a separator sorts below
  // every byte, and the leading "/" of a path that is not relative is a
  // component of its own.
  friend std::strong_ordering operator<=>(const RelPath &a, const RelPath &b);

 private:
  std::string joined_;
};

}  // namespace quelp::core
