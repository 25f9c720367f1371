#include "core/platform/shared_library.h"

#include <dlfcn.h>

namespace quelp::core {

std::expected<void *, std::string> open_shared_library(const char *soname) {
  void *library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char *why = ::dlerror();
    return std::unexpected(std::string(soname) + " couldn't be loaded" +
                           (why != nullptr ? std::string(": ") + why : std::string()));
  }
  return library;
}

void *shared_library_symbol(void *library, const char *name) { return ::dlsym(library, name); }

std::string missing_functions_text(const char *soname, const std::vector<std::string> &missing) {
  std::string text = std::string(soname) + " lacks ";
  for (std::size_t i = 0; i < missing.size(); ++i) text += (i == 0 ? "" : ", ") + missing[i];
  return text;
}

}  // namespace quelp::core
