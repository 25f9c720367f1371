// The one normal form in which ISBNs are stored and compared: 13 ASCII
// digits, an ISBN-10 carried over to its ISBN-13.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelp::core {

// Drops spaces, '-', U+2010 and U+2013 and upper-cases a-z; then accepts
// ten characters (nine digits and a digit or X, ISBN-10 check) or thirteen
// digits (ISBN-13 check). Nothing for anything else.
std::optional<std::string> normalize_isbn(std::string_view text);

// What the words beside an ISBN in a book's own pages say of its format.
enum class FormatClass : std::uint8_t { digital, other_format, unmarked };

// An e-book word makes `digital`, else a print or audio word `other_format`,
// else `unmarked`; on lower-case text.
FormatClass format_class(std::string_view lower_text);

// The ISBNs named after the word "ISBN" in a text, each once, in the order
// of their first appearance, each with the class of the words around it: a
// word in brackets after it first, else the words before it ("eISBN" is
// digital).
std::vector<std::pair<std::string, FormatClass>> isbns_in_text(std::string_view text);

}  // namespace quelp::core
