#include "markup.h"

namespace tresslin::markup {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string local_name(std::string_view name) {
  if (auto colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  return lower(name);
}

namespace {

// Where the tag that starts at `pos` ends (after its '>'), quotes respected.
std::optional<std::size_t> tag_end(std::string_view text, std::size_t pos) {
  char quote = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return pos + 1;
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<Token>, std::string> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t pos = 0;
  auto until = [&](std::string_view closing, std::size_t from) -> std::optional<std::size_t> {
    const std::size_t at = text.find(closing, from);
    if (at == std::string_view::npos) return std::nullopt;
    return at + closing.size();
  };
  while (pos < text.size()) {
    Token token;
    token.begin = pos;
    std::optional<std::size_t> end;
    if (text[pos] != '<') {
      token.kind = Kind::Text;
      const std::size_t next = text.find('<', pos);
      end = next == std::string_view::npos ? text.size() : next;
    } else if (text.substr(pos, 4) == "<!--") {
      token.kind = Kind::Comment;
      end = until("-->", pos + 4);
    } else if (text.substr(pos, 9) == "<![CDATA[") {
      token.kind = Kind::CData;
      end = until("]]>", pos + 9);
    } else if (text.substr(pos, 2) == "<?") {
      token.kind = Kind::Instruction;
      end = until("?>", pos + 2);
    } else if (text.substr(pos, 2) == "<!") {
      token.kind = Kind::Doctype;
      end = tag_end(text, pos);
      if (end && text.substr(pos, *end - pos).find('[') != std::string_view::npos)
        return std::unexpected("a document type with an internal subset isn't read");
    } else {
      const bool closing = text.substr(pos, 2) == "</";
      token.kind = closing ? Kind::End : Kind::Start;
      end = tag_end(text, pos);
      if (end) {
        std::size_t name_begin = pos + (closing ? 2 : 1);
        std::size_t name_end = name_begin;
        while (name_end < *end - 1 && !is_space(text[name_end]) && text[name_end] != '/' && text[name_end] != '>')
          ++name_end;
        token.name = local_name(text.substr(name_begin, name_end - name_begin));
        if (token.name.empty()) return std::unexpected("a tag without a name");
        token.self_closing = !closing && text[*end - 2] == '/';
      }
    }
    if (!end) return std::unexpected("the markup ends inside a tag");
    token.end = *end;
    pos = *end;
    tokens.push_back(std::move(token));
  }
  return tokens;
}

std::vector<Attribute> attributes(std::string_view tag) {
  std::vector<Attribute> out;
  std::size_t pos = 1;
  while (pos < tag.size() && !is_space(tag[pos]) && tag[pos] != '>' && tag[pos] != '/') ++pos;
  for (;;) {
    const std::size_t begin = pos;
    while (pos < tag.size() && is_space(tag[pos])) ++pos;
    if (pos >= tag.size() || tag[pos] == '>' || tag[pos] == '/') return out;
    const std::size_t name_begin = pos;
    while (pos < tag.size() && !is_space(tag[pos]) && tag[pos] != '=' && tag[pos] != '>' && tag[pos] != '/') ++pos;
    Attribute attribute{.name = std::string(tag.substr(name_begin, pos - name_begin)), .begin = begin};
    std::size_t after_name = pos;
    while (pos < tag.size() && is_space(tag[pos])) ++pos;
    if (pos < tag.size() && tag[pos] == '=') {
      attribute.has_value = true;
      ++pos;
      while (pos < tag.size() && is_space(tag[pos])) ++pos;
      if (pos < tag.size() && (tag[pos] == '"' || tag[pos] == '\'')) {
        const char quote = tag[pos++];
        const std::size_t value_begin = pos;
        while (pos < tag.size() && tag[pos] != quote) ++pos;
        attribute.value = tag.substr(value_begin, pos - value_begin);
        attribute.quoted = pos < tag.size();
        if (pos < tag.size()) ++pos;
      } else {
        const std::size_t value_begin = pos;
        while (pos < tag.size() && !is_space(tag[pos]) && tag[pos] != '>') ++pos;
        attribute.value = tag.substr(value_begin, pos - value_begin);
      }
    } else {
      pos = after_name;
    }
    attribute.end = pos;
    out.push_back(std::move(attribute));
  }
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::optional<std::string> xml_unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const char c = raw[pos];
    if (c != '&') {
      out += c;
      ++pos;
      continue;
    }
    const std::size_t semicolon = raw.find(';', pos);
    if (semicolon == std::string_view::npos) return std::nullopt;
    const std::string_view name = raw.substr(pos + 1, semicolon - pos - 1);
    pos = semicolon + 1;
    if (name == "amp") out += '&';
    else if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "quot") out += '"';
    else if (name == "apos") out += '\'';
    else if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      if (digits.empty() || digits.size() > 8) return std::nullopt;
      char32_t value = 0;
      for (char d : digits) {
        int digit = -1;
        if (d >= '0' && d <= '9') digit = d - '0';
        else if (hex && d >= 'a' && d <= 'f') digit = d - 'a' + 10;
        else if (hex && d >= 'A' && d <= 'F') digit = d - 'A' + 10;
        if (digit < 0) return std::nullopt;
        value = value * (hex ? 16 : 10) + static_cast<char32_t>(digit);
      }
      const bool allowed = value == 0x9 || value == 0xA || value == 0xD || (value >= 0x20 && value <= 0xD7FF) ||
                           (value >= 0xE000 && value <= 0xFFFD) || (value >= 0x10000 && value <= 0x10FFFF);
      if (!allowed) return std::nullopt;
      append_utf8(out, value);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::optional<std::string> attribute_value(std::string_view tag, std::string_view name) {
  for (const Attribute& attribute : attributes(tag))
    if (attribute.name == name) return xml_unescape(attribute.value);
  return std::nullopt;
}

}  // namespace tresslin::markup
