// A chapter made ready for spans: well-formed UTF-8 XHTML with the same text.
//
// The bytes are decoded from the chapter's charset (a byte-order mark, else
// the XML declaration's encoding, else a meta charset, else UTF-8; ISO-8859-1
// and ASCII read as windows-1252, as browsers do). A chapter that is XML
// keeps its markup byte for byte; only HTML's named references other than
// XML's five become their characters. A chapter that isn't XML is read as
// HTML (void elements, optional end tags, unquoted attributes, references
// without a semicolon) and written again as XHTML. Either way the XML
// declaration and any meta charset then name UTF-8.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tresslin {

// Fails for a charset ICU doesn't know, and for a document type with an
// internal subset, whose entities would have to be read from it.
std::expected<std::string, std::string> chapter_as_xhtml(std::string_view bytes);

}  // namespace tresslin
