// Finding the ISBNs a book names in its own pages: in a text, with the
// format the words around each one say, and in an EPUB's content documents.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/isbn.h"
#include "format/format_error.h"

namespace quelp::core {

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

// The order in which a book of `count` content documents is searched for
// ISBNs, as 0-based indexes: the first pages, the last pages backwards, then
// those in between, since imprint pages sit at either end.
std::vector<std::size_t> isbn_reading_order(std::size_t count);

// The ISBNs of the first content document, in that order, that names any;
// an error when the EPUB can't be opened (DRM-protected or unreadable).
std::expected<std::vector<std::pair<std::string, FormatClass>>, format::FormatError> isbns_in_edition_file(
    const std::string& path);

}  // namespace quelp::core
