// Writing new XML into a package document that is otherwise copied as read:
// the element to write, the escaping of new text and attribute values, and
// the builders of the package metadata elements the writers share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelp::core {

// An element to write: its qualified name, its attributes in writing order,
// and its text (none: an empty-element tag; an empty text still gives a
// start and an end tag).
struct NewElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::optional<std::string> text;
  friend bool operator==(const NewElement&, const NewElement&) = default;
};

// "&", "<", ">", both quotes and the carriage return as references.
std::string escape_xml_text(std::string_view text);
// The same, and tab and line feed too.
std::string escape_xml_attribute(std::string_view value);

// Appends `indentation` unchanged, then the element.
void write_new_element(std::string& out, const NewElement& element, std::string_view indentation);

void add_attribute(NewElement& element, std::string name, std::string value);
// `meta` refining "#id" with the property and the text.
NewElement refinement_element(std::string_view id, std::string_view property, std::string text);
// `meta` with `name` and `content` and no text.
NewElement meta_name_content_element(std::string_view name, std::string content);
// An EPUB 3 identifier's text: the value for "url", "urn:{scheme}:{value}"
// for "isbn" and "uuid", "{scheme}:{value}" otherwise.
std::string identifier_text(std::string_view scheme, std::string_view value);
// A series position as the shortest decimal that reads back the same,
// without exponent, and without a fraction when whole.
std::string series_position_text(double position);

}  // namespace quelp::core
