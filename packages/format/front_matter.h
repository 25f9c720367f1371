// The YAML that a front matter holds, read into a small tree of nodes.
//
// Scalars are resolved by the core schema, not by the YAML 1.1 rules of the
// parser underneath: "yes" and "on" are texts, "2019-05-12" is a text, and a
// number keeps the spelling it was written with. Every node keeps the text
// the reader gave for it, so values can be reported as the user wrote them.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelp::format {

// What a scalar resolves to. A plain scalar follows the core schema; a
// quoted or block scalar is always a text.
enum class YamlScalarKind : std::uint8_t { Null, Bool, Int, Float, String };

struct YamlNode;
// Nodes are shared so that an alias is the node its anchor named, never a
// copy of it: a text of aliases cannot grow into a huge tree.
using YamlNodePtr = std::shared_ptr<const YamlNode>;

struct YamlPair {
  YamlNodePtr key;
  YamlNodePtr value;
};

struct YamlNode {
  enum class Type : std::uint8_t { Scalar, Sequence, Mapping };
  Type type = Type::Scalar;
  YamlScalarKind kind = YamlScalarKind::Null;  // scalars only
  // A scalar's value as read: plain text as written, quoted text unescaped.
  std::string text;
  std::vector<YamlNodePtr> items;  // a sequence's items, in order
  std::vector<YamlPair> pairs;     // a mapping's pairs, in file order, repeats kept
};

// Nesting deeper than this is refused as invalid YAML.
inline constexpr std::size_t yaml_max_depth = 64;

// Every document of the text, in order; a document without content is a
// null scalar. The error is a description of where the text went wrong:
// the reader's problem, then " at byte {} line {} column {}" (the line and
// column counted from 1). An alias must name an anchor of a node that is
// complete already, so the tree never holds a cycle.
std::expected<std::vector<YamlNodePtr>, std::string> read_yaml_documents(std::string_view text);

// The core schema's reading of a plain scalar: null is empty, "~", "null",
// "Null" or "NULL"; booleans are true/True/TRUE/false/False/FALSE; integers
// are decimal with an optional sign, "0o" octal or "0x" hexadecimal; floats
// are decimal fractions and exponents, ".inf" and ".nan" in their three
// spellings; anything else is a text.
YamlScalarKind resolve_plain_scalar(std::string_view text);

bool yaml_is_null(const YamlNode &node);

// A value's text form: a scalar that is not null gives its text as read
// (booleans and numbers keep their spelling: "0x1F", "4.0"); null, a
// sequence and a mapping have none.
std::optional<std::string_view> yaml_scalar_text(const YamlNode &node);

}  // namespace quelp::format
