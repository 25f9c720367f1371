// A pull tokenizer for XML that hands out every event with its exact bytes in
// the input, so a rewrite can copy what it does not change byte for byte.
//
// It reads: start tags, empty-element tags, end tags, text runs, CDATA
// sections, entity and character references within text (each one event),
// the XML declaration, processing instructions, comments and doctypes. It
// never loads a DTD or an external entity, and it does not trim or normalise
// text. In the default (strict) mode end tags must match their start tags and
// the end of input inside an open element is an error; the lenient mode
// leaves end tags unchecked, for chapter text written as loose XHTML.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quelp::format {

enum class XmlEventKind : std::uint8_t {
  Start,        // <name attributes>
  Empty,        // <name attributes/>
  End,          // </name>
  Text,         // a run of character data, up to the next '<' or '&'
  CData,        // <![CDATA[...]]>
  Reference,    // &name; or &#n; or &#xh; within text
  Declaration,  // <?xml ...?>
  Instruction,  // <?target ...?>
  Comment,      // <!--...-->
  DocType,      // <!DOCTYPE ...>
  Eof,
};

struct XmlEvent {
  XmlEventKind kind = XmlEventKind::Eof;
  std::size_t offset = 0;  // where `raw` starts in the input
  std::string_view raw;    // the event's bytes exactly as they stand
  // Tags: the qualified name. Reference: the text between '&' and ';'.
  // Instruction and declaration: the target.
  std::string_view name;
  // Tags: the attribute list (after the name, before '>' or '/>').
  // Text: the same as raw. CData and Comment: the content inside the
  // delimiters. Instruction, declaration and doctype: what follows the
  // target or keyword, up to the closing delimiter.
  std::string_view body;

  bool is_tag() const { return kind == XmlEventKind::Start || kind == XmlEventKind::Empty; }
  // The part of the name after its first ':' (the whole name without one).
  std::string_view local_name() const;
};

// The reader's own text: what went wrong and the byte where it did.
struct XmlError {
  std::size_t offset = 0;
  std::string message;
};

struct XmlReaderOptions {
  bool check_end_tags = true;
};

class XmlReader {
 public:
  explicit XmlReader(std::string_view input, XmlReaderOptions options = {});

  // The next event; Eof at the end, and again after that. After an error
  // every further call gives the same error.
  std::expected<XmlEvent, XmlError> next();

  std::string_view input() const { return input_; }
  std::size_t position() const { return pos_; }
  // Elements open at this point (tracked in strict mode only).
  std::size_t depth() const { return open_.size(); }

 private:
  std::expected<XmlEvent, XmlError> fail(std::size_t offset, std::string message);
  std::expected<XmlEvent, XmlError> read_markup();
  std::expected<XmlEvent, XmlError> read_reference();

  std::string_view input_;
  std::size_t pos_ = 0;
  bool check_end_tags_;
  std::vector<std::string_view> open_;
  std::vector<std::size_t> open_offsets_;
  std::optional<XmlError> error_;
};

struct XmlAttribute {
  std::string_view name;       // the qualified name as written
  std::string_view raw_value;  // between the quotes, still escaped
  std::string_view raw;        // name, '=', quotes and value as written
  char quote = '"';
  std::size_t offset = 0;      // where `raw` starts in the input
  // Where `raw_value` starts in the input.
  std::size_t value_offset() const { return offset + static_cast<std::size_t>(raw_value.data() - raw.data()); }
};

// Walks a tag's attribute list. A malformed attribute or a repeated name is
// an error; the walk can go on after it with the next attribute.
class XmlAttributes {
 public:
  explicit XmlAttributes(const XmlEvent& tag);
  // The next attribute, an error, or nothing at the end of the list.
  std::optional<std::expected<XmlAttribute, XmlError>> next();

 private:
  bool seen(std::string_view name);

  std::string_view list_;
  std::size_t base_;  // input offset of list_[0]
  std::size_t pos_ = 0;
  bool after_value_ = false;
  std::vector<std::string_view> names_;
  std::unordered_set<std::string_view> set_;
};

// All attributes of a tag, or the first error.
std::expected<std::vector<XmlAttribute>, XmlError> xml_attributes(const XmlEvent& tag);

// Text with the five predefined entities and character references resolved.
// Any other entity, a '&' without its ';', or a reference to a character that
// XML does not allow is an error. `offset` places errors in the input.
std::expected<std::string, XmlError> xml_unescape(std::string_view raw, std::size_t offset = 0);

// What a reference stands for, given the text between '&' and ';': a
// character reference naming an allowed character, or one of the five
// predefined entities; nothing otherwise.
std::optional<std::string> xml_reference_text(std::string_view name);

// The HTML5 named character reference `name` (without '&', with its ';' when
// it has one, e.g. "nbsp;"); nothing when the table does not hold it.
std::optional<std::string_view> html_named_reference(std::string_view name);
// The number of names in that table (all of them, with and without ';').
std::size_t html_named_reference_count();

// The part of a qualified name after its first ':'.
std::string_view xml_local_name(std::string_view qualified_name);

}  // namespace quelp::format
