#include "format/identifier_scheme.h"

#include "format/unicode.h"

namespace quelp::format {

std::string normalize_identifier_scheme(std::string_view scheme) {
  std::string lower = to_lowercase(scheme);
  if (lower == "amazon" || lower.starts_with("amazon_") || lower == "mobi-asin") return "asin";
  return lower;
}

}  // namespace quelp::format
