// Loading a shared library when it is first needed instead of when the
// program starts, for libraries that only a few commands use.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace quelp::core {

// Loads the library called `soname` for the rest of the process, with all
// its symbols bound at once. The error names the library and gives the
// system loader's answer.
std::expected<void *, std::string> open_shared_library(const char *soname);

// The address of the library's symbol `name`, or null when it has none.
void *shared_library_symbol(void *library, const char *name);

// Sets `function` to the library's function `name`; a name the library
// lacks is added to `missing` and leaves `function` null.
template <class Function>
void take_shared_function(void *library, const char *name, Function *&function, std::vector<std::string> &missing) {
  function = reinterpret_cast<Function *>(shared_library_symbol(library, name));
  if (function == nullptr) missing.emplace_back(name);
}

// "libx.so.1 lacks a, b", for the names take_shared_function found missing.
std::string missing_functions_text(const char *soname, const std::vector<std::string> &missing);

}  // namespace quelp::core
