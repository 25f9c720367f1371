// Internal: reading an event line in the layout the writer gives it without
// building a JSON tree of the whole line first.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "format/event_line.h"

namespace quelp::format {

// The line when it has the writer's layout (write_event_line): the envelope's
// members in the writer's order with nothing between the tokens, then a data
// object whose keys rise in byte order and whose payload decodes as the
// type's record, and nothing after the closing brace. Values of other forms
// inside the payload (escaped strings, numbers, words, nested values kept as
// JSON) are read by the JSON reader one member at a time. The result is the
// record parse_event_line_tree gives for the same text; for any other text
// nothing, and parse_event_line_tree decides.
// With `source` (the whole text that `text` lies inside), the record's line
// text is that part of it; without, a copy.
std::optional<EventLine> read_compact_event_line(std::string_view text,
                                                 const std::shared_ptr<const std::string>* source = nullptr);

// read_compact_event_line for a text known to be valid UTF-8, which it does
// not check again: for such a text, the same result.
std::optional<EventLine> read_compact_utf8_event_line(std::string_view text,
                                                      const std::shared_ptr<const std::string>* source = nullptr);

// The JSON number at the start of `text` read into a double as the JSON
// reader reads it into a double member, with the number of bytes it takes;
// nothing for what the JSON reader refuses or reads as zero from a number
// too small to hold (it is left to that reader).
std::optional<std::pair<double, std::size_t>> read_json_double_directly(std::string_view text);

// The general reading: the line as a JSON tree, extension keys removed, then
// the envelope and the payload decoded from the tree (parse_event_line's
// contract).
// `source` as for read_compact_event_line.
std::expected<std::optional<EventLine>, std::string> parse_event_line_tree(
    std::string_view text, const std::shared_ptr<const std::string>* source = nullptr);
// The line text of a record read from `text`: a part of `*source`, or a copy.
LineText line_text_of(std::string_view text, const std::shared_ptr<const std::string>* source);

}  // namespace quelp::format
