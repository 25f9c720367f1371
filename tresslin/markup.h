// The markup pieces the converter reads XML and XHTML by: a tokenizer that
// keeps every token's place in the text, so a document can be rewritten
// with all bytes but the changed ones as they were, and the attributes of a
// tag with their places.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tresslin::markup {

enum class Kind { Text, Start, End, Comment, CData, Instruction, Doctype };

struct Token {
  Kind kind = Kind::Text;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string name;  // local name of a start or end tag, lower case
  bool self_closing = false;
};

bool is_space(char c);
std::string lower(std::string_view text);
// The local name of a qualified name, lower case.
std::string local_name(std::string_view name);

// Splits `text` into tokens. Fails for a tag, comment or other markup that
// the text ends inside, a tag without a name, and a document type with an
// internal subset (no DTD is ever read).
std::expected<std::vector<Token>, std::string> tokenize(std::string_view text);

struct Attribute {
  std::string name;        // as written
  std::string_view value;  // raw, references not resolved
  bool quoted = false;
  bool has_value = false;
  std::size_t begin = 0;  // where its leading white space starts, in the tag
  std::size_t end = 0;
};

// The attributes of a start tag's text (from '<' to '>').
std::vector<Attribute> attributes(std::string_view tag);

// A value with XML's five named references and numeric references
// resolved; none when it holds any other reference or a bare '&'.
std::optional<std::string> xml_unescape(std::string_view raw);

// The first attribute of the tag named exactly `name` (qualified), its value
// resolved as `xml_unescape` does.
std::optional<std::string> attribute_value(std::string_view tag, std::string_view name);

// The UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t c);

}  // namespace tresslin::markup
