#include "tresslin.h"

#include <cstdlib>
#include <cstring>

extern "C" char *tresslin_version(void) {
  static const char kVersion[] = "5.0.0";
  char *out = static_cast<char *>(std::malloc(sizeof kVersion));
  if (out != nullptr) std::memcpy(out, kVersion, sizeof kVersion);
  return out;
}
