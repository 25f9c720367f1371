#include "format/xml.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "format/utf8.h"

namespace quelp::format {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that may not stand in an element or attribute name.
bool ends_name(char c) {
  return is_space(c) || c == '/' || c == '>' || c == '<' || c == '=' || c == '"' || c == '\'' || c == '&';
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool starts_reference_name(char c) {
  return is_ascii_alpha(c) || c == '_' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}
bool continues_reference_name(char c) {
  return starts_reference_name(c) || is_digit(c) || c == '-' || c == '.';
}

// The length of a well-formed reference name at the start of `text` (what
// stands between '&' and ';'), or 0 when there is none.
std::size_t reference_name_length(std::string_view text) {
  std::size_t i = 0;
  if (!text.empty() && text[0] == '#') {
    i = 1;
    if (i < text.size() && text[i] == 'x') {
      ++i;
      const std::size_t start = i;
      while (i < text.size() && is_hex_digit(text[i])) ++i;
      return i > start ? i : 0;
    }
    const std::size_t start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    return i > start ? i : 0;
  }
  if (text.empty() || !starts_reference_name(text[0])) return 0;
  i = 1;
  while (i < text.size() && continues_reference_name(text[i])) ++i;
  return i;
}

bool is_xml_char(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

std::optional<std::uint32_t> character_reference_value(std::string_view name) {
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  const bool hex = name[1] == 'x';
  std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    std::uint32_t d;
    if (is_digit(c)) d = static_cast<std::uint32_t>(c - '0');
    else if (hex && c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
    else if (hex && c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
    else return std::nullopt;
    value = value * (hex ? 16 : 10) + d;
    if (value > 0x10FFFF) return std::nullopt;
  }
  return value;
}

struct NamedReference {
  std::string_view name;
  std::string_view text;
};

constexpr NamedReference kHtmlReferences[] = {
#include "format/html_entities.inc"
};

std::string_view tag_display(std::string_view name) { return name.size() > 64 ? name.substr(0, 64) : name; }

}  // namespace

std::string_view xml_local_name(std::string_view qualified_name) {
  const std::size_t colon = qualified_name.find(':');
  return colon == std::string_view::npos ? qualified_name : qualified_name.substr(colon + 1);
}

std::string_view XmlEvent::local_name() const { return xml_local_name(name); }

XmlReader::XmlReader(std::string_view input, XmlReaderOptions options)
    : input_(input), check_end_tags_(options.check_end_tags) {}

std::expected<XmlEvent, XmlError> XmlReader::fail(std::size_t offset, std::string message) {
  error_ = XmlError{offset, fmt::format("{} at byte {}", message, offset)};
  return std::unexpected(*error_);
}

std::expected<XmlEvent, XmlError> XmlReader::next() {
  if (error_) return std::unexpected(*error_);
  if (pos_ >= input_.size()) {
    if (check_end_tags_ && !open_.empty())
      return fail(open_offsets_.back(), fmt::format("unclosed element <{}>", tag_display(open_.back())));
    XmlEvent eof;
    eof.offset = input_.size();
    eof.raw = input_.substr(input_.size());
    return eof;
  }
  const char c = input_[pos_];
  if (c == '<') return read_markup();
  if (c == '&') return read_reference();
  std::size_t end = input_.find_first_of("<&", pos_);
  if (end == std::string_view::npos) end = input_.size();
  XmlEvent text;
  text.kind = XmlEventKind::Text;
  text.offset = pos_;
  text.raw = input_.substr(pos_, end - pos_);
  text.body = text.raw;
  pos_ = end;
  return text;
}

std::expected<XmlEvent, XmlError> XmlReader::read_reference() {
  const std::size_t start = pos_;
  std::string_view rest = input_.substr(start + 1);
  const std::size_t length = reference_name_length(rest);
  if (length == 0 || length >= rest.size() || rest[length] != ';') return fail(start, "unterminated reference");
  XmlEvent ref;
  ref.kind = XmlEventKind::Reference;
  ref.offset = start;
  ref.raw = input_.substr(start, length + 2);
  ref.name = rest.substr(0, length);
  ref.body = ref.name;
  pos_ = start + length + 2;
  return ref;
}

std::expected<XmlEvent, XmlError> XmlReader::read_markup() {
  const std::size_t start = pos_;
  std::string_view rest = input_.substr(start);
  XmlEvent event;
  event.offset = start;

  auto finish = [&](XmlEventKind kind, std::size_t end) -> std::expected<XmlEvent, XmlError> {
    event.kind = kind;
    event.raw = input_.substr(start, end - start);
    pos_ = end;
    return event;
  };

  if (rest.starts_with("<!--")) {
    const std::size_t close = input_.find("-->", start + 4);
    if (close == std::string_view::npos) return fail(start, "unclosed comment");
    event.body = input_.substr(start + 4, close - start - 4);
    return finish(XmlEventKind::Comment, close + 3);
  }
  if (rest.starts_with("<![CDATA[")) {
    const std::size_t close = input_.find("]]>", start + 9);
    if (close == std::string_view::npos) return fail(start, "unclosed CDATA section");
    event.body = input_.substr(start + 9, close - start - 9);
    return finish(XmlEventKind::CData, close + 3);
  }
  if (rest.starts_with("<!")) {
    constexpr std::string_view kDoctype = "<!DOCTYPE";
    bool doctype = rest.size() >= kDoctype.size();
    for (std::size_t i = 2; doctype && i < kDoctype.size(); ++i)
      doctype = (rest[i] >= 'a' && rest[i] <= 'z' ? rest[i] - 32 : rest[i]) == kDoctype[i];
    if (!doctype) return fail(start, "unknown markup declaration");
    // Up to the '>' that closes it, past quoted texts and an internal subset
    // in brackets; nothing inside is interpreted.
    std::size_t i = start + kDoctype.size();
    int brackets = 0;
    char quote = 0;
    for (; i < input_.size(); ++i) {
      const char ch = input_[i];
      if (quote != 0) {
        if (ch == quote) quote = 0;
      } else if (ch == '"' || ch == '\'') {
        quote = ch;
      } else if (ch == '[') {
        ++brackets;
      } else if (ch == ']') {
        if (brackets > 0) --brackets;
      } else if (ch == '>' && brackets == 0) {
        break;
      }
    }
    if (i >= input_.size()) return fail(start, "unclosed doctype");
    event.body = input_.substr(start + kDoctype.size(), i - start - kDoctype.size());
    return finish(XmlEventKind::DocType, i + 1);
  }
  if (rest.starts_with("<?")) {
    const std::size_t close = input_.find("?>", start + 2);
    if (close == std::string_view::npos) return fail(start, "unclosed processing instruction");
    std::size_t name_end = start + 2;
    while (name_end < close && !is_space(input_[name_end])) ++name_end;
    event.name = input_.substr(start + 2, name_end - start - 2);
    if (event.name.empty()) return fail(start, "processing instruction without a target");
    event.body = input_.substr(name_end, close - name_end);
    return finish(event.name == "xml" ? XmlEventKind::Declaration : XmlEventKind::Instruction, close + 2);
  }
  if (rest.starts_with("</")) {
    std::size_t i = start + 2;
    while (i < input_.size() && !ends_name(input_[i])) ++i;
    event.name = input_.substr(start + 2, i - start - 2);
    while (i < input_.size() && is_space(input_[i])) ++i;
    if (event.name.empty() || i >= input_.size() || input_[i] != '>') return fail(start, "malformed end tag");
    if (check_end_tags_) {
      if (open_.empty())
        return fail(start, fmt::format("unexpected end tag </{}>", tag_display(event.name)));
      if (open_.back() != event.name)
        return fail(start, fmt::format("mismatched end tag: expected </{}>, found </{}>", tag_display(open_.back()),
                                       tag_display(event.name)));
      open_.pop_back();
      open_offsets_.pop_back();
    }
    return finish(XmlEventKind::End, i + 1);
  }

  // A start or empty-element tag: its name, then the attribute list up to the
  // '>' that stands outside quotes.
  std::size_t i = start + 1;
  while (i < input_.size() && !ends_name(input_[i])) ++i;
  event.name = input_.substr(start + 1, i - start - 1);
  if (event.name.empty()) return fail(start, "malformed tag");
  const std::size_t list_start = i;
  char quote = 0;
  for (; i < input_.size(); ++i) {
    const char ch = input_[i];
    if (quote != 0) {
      if (ch == quote) quote = 0;
    } else if (ch == '"' || ch == '\'') {
      quote = ch;
    } else if (ch == '>') {
      break;
    } else if (ch == '<') {
      return fail(start, fmt::format("unclosed tag <{}>", tag_display(event.name)));
    }
  }
  if (i >= input_.size()) return fail(start, fmt::format("unclosed tag <{}>", tag_display(event.name)));
  const bool empty = i > list_start && input_[i - 1] == '/';
  event.body = input_.substr(list_start, (empty ? i - 1 : i) - list_start);
  if (!empty && check_end_tags_) {
    open_.push_back(event.name);
    open_offsets_.push_back(start);
  }
  return finish(empty ? XmlEventKind::Empty : XmlEventKind::Start, i + 1);
}

XmlAttributes::XmlAttributes(const XmlEvent& tag)
    : list_(tag.body), base_(tag.offset + static_cast<std::size_t>(tag.body.data() - tag.raw.data())) {}

bool XmlAttributes::seen(std::string_view name) {
  // Small lists are searched; a long one is checked through a set, so a tag
  // with a huge number of attributes stays linear.
  if (set_.empty()) {
    if (std::find(names_.begin(), names_.end(), name) != names_.end()) return true;
    names_.push_back(name);
    if (names_.size() < 16) return false;
    set_.insert(names_.begin(), names_.end());
    return false;
  }
  return !set_.insert(name).second;
}

std::optional<std::expected<XmlAttribute, XmlError>> XmlAttributes::next() {
  auto error = [&](std::size_t at, std::string_view what, std::size_t resume) {
    pos_ = resume;
    return std::expected<XmlAttribute, XmlError>(
        std::unexpected(XmlError{base_ + at, fmt::format("{} at byte {}", what, base_ + at)}));
  };
  const std::size_t before = pos_;
  const bool after_value = after_value_;
  after_value_ = false;
  while (pos_ < list_.size() && is_space(list_[pos_])) ++pos_;
  if (pos_ >= list_.size()) return std::nullopt;
  if (pos_ == before && after_value) {
    // The previous value's closing quote was not followed by white space.
    std::size_t skip = pos_;
    while (skip < list_.size() && !is_space(list_[skip])) ++skip;
    return error(pos_, "attributes must be separated by white space", skip);
  }
  const std::size_t start = pos_;
  std::size_t i = pos_;
  while (i < list_.size() && !ends_name(list_[i])) ++i;
  std::string_view name = list_.substr(start, i - start);
  auto skip_token = [&](std::size_t from) {
    while (from < list_.size() && !is_space(list_[from])) ++from;
    return from;
  };
  if (name.empty()) return error(start, "malformed attribute", skip_token(i + 1));
  while (i < list_.size() && is_space(list_[i])) ++i;
  if (i >= list_.size() || list_[i] != '=') return error(start, "attribute without a value", i);
  ++i;
  while (i < list_.size() && is_space(list_[i])) ++i;
  if (i >= list_.size() || (list_[i] != '"' && list_[i] != '\''))
    return error(start, "attribute value without quotes", skip_token(i));
  const char quote = list_[i];
  const std::size_t close = list_.find(quote, i + 1);
  if (close == std::string_view::npos) return error(start, "unclosed attribute value", list_.size());
  XmlAttribute attribute;
  attribute.name = name;
  attribute.raw_value = list_.substr(i + 1, close - i - 1);
  attribute.raw = list_.substr(start, close + 1 - start);
  attribute.quote = quote;
  attribute.offset = base_ + start;
  pos_ = close + 1;
  after_value_ = true;
  if (seen(name)) return error(start, fmt::format("duplicate attribute `{}`", tag_display(name)), pos_);
  return attribute;
}

std::expected<std::vector<XmlAttribute>, XmlError> xml_attributes(const XmlEvent& tag) {
  std::vector<XmlAttribute> out;
  XmlAttributes walk(tag);
  while (auto a = walk.next()) {
    if (!*a) return std::unexpected(a->error());
    out.push_back(**a);
  }
  return out;
}

std::optional<std::string> xml_reference_text(std::string_view name) {
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "apos") return "'";
  if (name == "quot") return "\"";
  auto value = character_reference_value(name);
  if (!value || !is_xml_char(*value)) return std::nullopt;
  std::string out;
  append_utf8(out, static_cast<char32_t>(*value));
  return out;
}

std::expected<std::string, XmlError> xml_unescape(std::string_view raw, std::size_t offset) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t amp = raw.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, amp - i));
    std::string_view rest = raw.substr(amp + 1);
    const std::size_t length = reference_name_length(rest);
    if (length == 0 || length >= rest.size() || rest[length] != ';')
      return std::unexpected(XmlError{offset + amp, fmt::format("unterminated reference at byte {}", offset + amp)});
    std::string_view name = rest.substr(0, length);
    auto text = xml_reference_text(name);
    if (!text) {
      const char* what = name[0] == '#' ? "invalid character reference" : "undefined entity";
      return std::unexpected(XmlError{offset + amp, fmt::format("{} `&{};` at byte {}", what,
                                                                tag_display(name), offset + amp)});
    }
    out.append(*text);
    i = amp + length + 2;
  }
  return out;
}

std::optional<std::string_view> html_named_reference(std::string_view name) {
  const auto* begin = std::begin(kHtmlReferences);
  const auto* end = std::end(kHtmlReferences);
  const auto* it = std::lower_bound(begin, end, name,
                                    [](const NamedReference& r, std::string_view n) { return r.name < n; });
  if (it == end || it->name != name) return std::nullopt;
  return it->text;
}

std::size_t html_named_reference_count() { return std::size(kHtmlReferences); }

}  // namespace quelp::format
