// Lexical path helpers over byte strings ("/" as the only separator).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelp::core {

// `folder` joined with `name`: one "/" between them, `name` alone when the
// folder is empty, and an absolute `name` replacing the folder.
std::string join_path(std::string_view folder, std::string_view name);

// The components of a path: repeated and trailing separators and "."
// components make no difference; ".." is kept as written. An absolute path
// starts with the component "/".
std::vector<std::string_view> path_components(std::string_view path);

// True when the components of `path` begin with all components of `root`
// (/lib/A lies below /lib, /lib2/A does not); nothing is resolved.
bool path_at_or_below(std::string_view path, std::string_view root);

// Orders paths component by component, each component compared as bytes, so
// "a/x" comes before "a b/x".
bool path_less(std::string_view a, std::string_view b);

// The last component, when it names something: none for "/", "", or a path
// ending in "..".
std::optional<std::string_view> path_file_name(std::string_view path);

// The path without its last component ("" for a bare name, "/" for "/x"),
// none for "/" and "".
std::optional<std::string> path_parent(std::string_view path);

// The path made absolute against the current folder, lexically.
std::string absolute_path(std::string_view path);

}  // namespace quelp::core
