#include "format/front_matter.h"

#include <yaml.h>

#include <map>
#include <utility>

#include <fmt/format.h>

namespace quelp::format {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }
bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

template <class Pred>
bool all_of_nonempty(std::string_view text, Pred pred) {
  if (text.empty()) return false;
  for (char c : text)
    if (!pred(c)) return false;
  return true;
}

bool is_core_int(std::string_view t) {
  if (t.starts_with("0o")) return all_of_nonempty(t.substr(2), is_octal_digit);
  if (t.starts_with("0x")) return all_of_nonempty(t.substr(2), is_hex_digit);
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  return all_of_nonempty(t, is_digit);
}

std::size_t count_digits(std::string_view t, std::size_t pos) {
  std::size_t n = 0;
  while (pos + n < t.size() && is_digit(t[pos + n])) ++n;
  return n;
}

bool is_core_float(std::string_view t) {
  if (t == ".nan" || t == ".NaN" || t == ".NAN") return true;
  std::size_t pos = 0;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) pos = 1;
  std::string_view rest = t.substr(pos);
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return true;
  // [0-9]+ (. [0-9]*)?  or  . [0-9]+
  std::size_t whole = count_digits(t, pos);
  pos += whole;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    std::size_t fraction = count_digits(t, pos);
    if (whole == 0 && fraction == 0) return false;
    pos += fraction;
  } else if (whole == 0) {
    return false;
  }
  if (pos < t.size() && (t[pos] == 'e' || t[pos] == 'E')) {
    ++pos;
    if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) ++pos;
    std::size_t exponent = count_digits(t, pos);
    if (exponent == 0) return false;
    pos += exponent;
  }
  return pos == t.size();
}

std::string describe(std::string_view problem, std::size_t index, std::size_t line,
                     std::size_t column) {
  return fmt::format("{} at byte {} line {} column {}", problem, index, line + 1, column + 1);
}

// Line and column (both from 0, the column in characters) of a byte offset.
std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 0, column = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 0;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  return {line, column};
}

std::string describe_parser_error(const yaml_parser_t &parser, std::string_view text) {
  std::string_view problem = parser.problem ? parser.problem : "the text can't be read";
  if (parser.error == YAML_READER_ERROR) {
    auto [line, column] = line_and_column(text, parser.problem_offset);
    return describe(problem, parser.problem_offset, line, column);
  }
  const yaml_mark_t &mark = parser.problem_mark;
  return describe(problem, mark.index, mark.line, mark.column);
}

std::string describe_at(std::string_view problem, const yaml_mark_t &mark) {
  return describe(problem, mark.index, mark.line, mark.column);
}

YamlScalarKind scalar_kind(const yaml_event_t &event) {
  const auto &scalar = event.data.scalar;
  const std::string_view value(reinterpret_cast<const char *>(scalar.value), scalar.length);
  const bool plain = scalar.style == YAML_PLAIN_SCALAR_STYLE;
  if (scalar.tag) {
    const std::string_view tag(reinterpret_cast<const char *>(scalar.tag));
    if (tag == "!" || tag == YAML_STR_TAG) return YamlScalarKind::String;
    if (tag == YAML_NULL_TAG) return YamlScalarKind::Null;
  }
  return plain ? resolve_plain_scalar(value) : YamlScalarKind::String;
}

std::string anchor_of(const yaml_char_t *anchor) {
  return anchor ? std::string(reinterpret_cast<const char *>(anchor)) : std::string();
}

// Builds the nodes of one stream from the parser's events.
class TreeBuilder {
 public:
  explicit TreeBuilder(std::string_view text) : text_(text) {}

  std::expected<std::vector<YamlNodePtr>, std::string> run() {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return std::unexpected(std::string("out of memory"));
    struct ParserGuard {
      yaml_parser_t *p;
      ~ParserGuard() { yaml_parser_delete(p); }
    } guard{&parser};
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char *>(text_.data()),
                                 text_.size());
    yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);

    for (;;) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser, &event)) return std::unexpected(describe_parser_error(parser, text_));
      struct EventGuard {
        yaml_event_t *e;
        ~EventGuard() { yaml_event_delete(e); }
      } event_guard{&event};
      if (event.type == YAML_STREAM_END_EVENT || event.type == YAML_NO_EVENT) break;
      if (auto step = handle(event); !step) return std::unexpected(std::move(step).error());
    }
    return std::move(documents_);
  }

 private:
  struct Frame {
    std::shared_ptr<YamlNode> node;
    std::string anchor;
    YamlNodePtr pending_key;
  };

  std::expected<void, std::string> handle(const yaml_event_t &event) {
    switch (event.type) {
      case YAML_DOCUMENT_START_EVENT:
        anchors_.clear();
        root_.reset();
        return {};
      case YAML_DOCUMENT_END_EVENT: {
        if (!root_) {
          auto empty = std::make_shared<YamlNode>();
          root_ = std::move(empty);
        }
        documents_.push_back(std::move(root_));
        root_.reset();
        return {};
      }
      case YAML_SCALAR_EVENT: {
        auto node = std::make_shared<YamlNode>();
        node->type = YamlNode::Type::Scalar;
        node->text.assign(reinterpret_cast<const char *>(event.data.scalar.value),
                          event.data.scalar.length);
        node->kind = scalar_kind(event);
        remember(anchor_of(event.data.scalar.anchor), node);
        add(std::move(node));
        return {};
      }
      case YAML_ALIAS_EVENT: {
        auto found = anchors_.find(anchor_of(event.data.alias.anchor));
        if (found == anchors_.end())
          return std::unexpected(describe_at("found an alias of no complete anchored node", event.start_mark));
        add(found->second);
        return {};
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (stack_.size() >= yaml_max_depth)
          return std::unexpected(describe_at(
              fmt::format("nesting deeper than {} levels", yaml_max_depth), event.start_mark));
        auto node = std::make_shared<YamlNode>();
        const bool sequence = event.type == YAML_SEQUENCE_START_EVENT;
        node->type = sequence ? YamlNode::Type::Sequence : YamlNode::Type::Mapping;
        stack_.push_back(Frame{std::move(node),
                               anchor_of(sequence ? event.data.sequence_start.anchor
                                                  : event.data.mapping_start.anchor),
                               nullptr});
        return {};
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        remember(frame.anchor, frame.node);
        add(std::move(frame.node));
        return {};
      }
      default:
        return {};
    }
  }

  void remember(const std::string &anchor, const YamlNodePtr &node) {
    if (!anchor.empty()) anchors_[anchor] = node;
  }

  void add(YamlNodePtr node) {
    if (stack_.empty()) {
      root_ = std::move(node);
      return;
    }
    Frame &parent = stack_.back();
    if (parent.node->type == YamlNode::Type::Sequence) {
      parent.node->items.push_back(std::move(node));
    } else if (!parent.pending_key) {
      parent.pending_key = std::move(node);
    } else {
      parent.node->pairs.push_back(YamlPair{std::move(parent.pending_key), std::move(node)});
      parent.pending_key.reset();
    }
  }

  std::string_view text_;
  std::vector<YamlNodePtr> documents_;
  std::vector<Frame> stack_;
  std::map<std::string, YamlNodePtr> anchors_;
  YamlNodePtr root_;
};

}  // namespace

YamlScalarKind resolve_plain_scalar(std::string_view text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL")
    return YamlScalarKind::Null;
  if (text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" ||
      text == "FALSE")
    return YamlScalarKind::Bool;
  if (is_core_int(text)) return YamlScalarKind::Int;
  if (is_core_float(text)) return YamlScalarKind::Float;
  return YamlScalarKind::String;
}

std::expected<std::vector<YamlNodePtr>, std::string> read_yaml_documents(std::string_view text) {
  return TreeBuilder(text).run();
}

bool yaml_is_null(const YamlNode &node) {
  return node.type == YamlNode::Type::Scalar && node.kind == YamlScalarKind::Null;
}

std::optional<std::string_view> yaml_scalar_text(const YamlNode &node) {
  if (node.type != YamlNode::Type::Scalar || node.kind == YamlScalarKind::Null) return std::nullopt;
  return std::string_view(node.text);
}

}  // namespace quelp::format
