// The text model that every place in an ebook is counted in: how an XHTML
// chapter becomes plain text, which spine items have a text, how an edition
// is divided into numbered positions, and the href form of a locator.
//
// A chapter's text is the cleaned form of what read_xhtml_text gives
// (format/edition_file.h: clean_and_trim_text): single spaces between other
// characters, none at the ends. Every offset into it counts characters
// (Unicode scalar values), never bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/locator.h"

namespace quelp::format {
struct XmlEvent;
}

namespace quelp::core {

struct OpenedEpub;
struct SpineItem;

// ---- Characters ----
// The characters of a UTF-8 text; an invalid sequence is one U+FFFD.
std::u32string text_chars(std::string_view text);
std::string chars_text(std::u32string_view chars);
std::size_t char_count(std::string_view text);

// ---- Chapter text ----
// The characters of an XHTML document's body as they stand, script and style
// content left out, references resolved (the HTML5 names included), nothing
// inserted between elements. End tags need not match. Malformed markup ends
// the reading; what was read before it is the text. Never fails.
std::string read_xhtml_text(std::string_view xhtml);
// The same, calling `at_element` at every start tag and empty-element tag
// inside the body, and at the body's start tag, with the text read so far.
using ElementVisitor = std::function<void(const format::XmlEvent& tag, std::string_view text_so_far)>;
std::string read_xhtml_text(std::string_view xhtml, const ElementVisitor& at_element);

// The cleaned text of one spine item: none when its media type does not
// contain "html" or its entry cannot be read as an XML part.
std::optional<std::string> chapter_text(const OpenedEpub& epub, const SpineItem& item);
// One per spine item, index for index.
std::vector<std::optional<std::string>> chapter_texts(const OpenedEpub& epub);

// Where, in the cleaned form of `raw`, the text that follows the first
// `count` characters of `raw` begins.
std::size_t cleaned_text_offset(std::string_view raw, std::size_t count);
// cleaned_text_offset of every count from 0 to the number of characters of
// `raw`, found in one pass; never decreasing.
std::vector<std::size_t> cleaned_text_offsets(std::string_view raw);

// ---- Positions ----
// The edition's numbered positions in reading order: one per 1024 bytes
// that a spine item's entry takes in the archive (at least 1, at most
// 100,000), or one per item in a fixed-layout book. Each carries the item's
// archive path in locator href form (format::encode_href_path), its media
// type, the position number, the progression within the item and the total
// progression.
std::vector<format::Locator> edition_positions(const OpenedEpub& epub);

// The first spine item whose archive path equals the href with its leading
// "/" characters dropped, its fragment cut off and its escapes decoded.
std::optional<std::size_t> spine_index_of_href(const std::vector<SpineItem>& spine, std::string_view href);

}  // namespace quelp::core
