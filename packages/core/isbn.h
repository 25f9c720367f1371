// The one normal form in which ISBNs are stored and compared: 13 ASCII
// digits, an ISBN-10 carried over to its ISBN-13.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quelp::core {

// Drops spaces, '-', U+2010 and U+2013 and upper-cases a-z; then accepts
// ten characters (nine digits and a digit or X, ISBN-10 check) or thirteen
// digits (ISBN-13 check). Nothing for anything else.
std::optional<std::string> normalize_isbn(std::string_view text);

}  // namespace quelp::core
