// The spelling under which the library stores an identifier's scheme, so one
// identifier is not kept twice under two spellings.
#pragma once

#include <string>
#include <string_view>

namespace quelp::format {

// Lowercased (full Unicode mapping, not trimmed); Amazon's spellings
// ("amazon", "amazon_…", "mobi-asin") become "asin".
std::string normalize_identifier_scheme(std::string_view scheme);

}  // namespace quelp::format
