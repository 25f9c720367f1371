#include "chapter.h"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "markup.h"

namespace tresslin {

namespace {

struct Entity {
  std::string_view name;
  std::string_view value;
};

// HTML's named character references, sorted by name bytes; names that may
// stand without a semicolon appear both with and without it.
constexpr Entity kEntities[] = {
#include "format/html_entities.inc"
};

std::optional<std::string_view> entity(std::string_view name) {
  const auto* end = std::end(kEntities);
  const auto* it = std::lower_bound(std::begin(kEntities), end, name,
                                    [](const Entity& e, std::string_view n) { return e.name < n; });
  if (it == end || it->name != name) return std::nullopt;
  return it->value;
}

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool xml_char(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// ---------------------------------------------------------------- charset

std::string ascii_lower(std::string_view text) { return markup::lower(text); }

// The value after `key` (case-insensitive) and '=' in `text`, quoted or not.
std::optional<std::string> value_after(std::string_view text, std::string_view key) {
  const std::string lowered = ascii_lower(text);
  std::size_t at = lowered.find(key);
  while (at != std::string::npos) {
    std::size_t pos = at + key.size();
    while (pos < text.size() && markup::is_space(text[pos])) ++pos;
    if (pos < text.size() && text[pos] == '=') {
      ++pos;
      while (pos < text.size() && markup::is_space(text[pos])) ++pos;
      const char quote = pos < text.size() && (text[pos] == '"' || text[pos] == '\'') ? text[pos] : 0;
      if (quote != 0) ++pos;
      const std::size_t begin = pos;
      while (pos < text.size() && (quote != 0 ? text[pos] != quote
                                               : !markup::is_space(text[pos]) && text[pos] != ';' &&
                                                     text[pos] != '>' && text[pos] != '"' && text[pos] != '\''))
        ++pos;
      if (pos > begin) return ascii_lower(text.substr(begin, pos - begin));
    }
    at = lowered.find(key, at + 1);
  }
  return std::nullopt;
}

// The charset a chapter declares in its first bytes, lower case.
std::optional<std::string> declared_charset(std::string_view bytes) {
  const std::string_view head = bytes.substr(0, 2048);
  if (head.starts_with("<?xml")) {
    const std::size_t end = head.find("?>");
    if (end != std::string_view::npos) {
      if (auto encoding = value_after(head.substr(0, end), "encoding")) return encoding;
    }
  }
  const std::string lowered = ascii_lower(head);
  for (std::size_t at = lowered.find("<meta"); at != std::string::npos; at = lowered.find("<meta", at + 5)) {
    const std::size_t end = lowered.find('>', at);
    if (end == std::string::npos) break;
    const std::string_view tag = head.substr(at, end - at);
    if (auto charset = value_after(tag, "charset")) return charset;
  }
  return std::nullopt;
}

bool is_utf8_name(std::string_view name) { return name == "utf-8" || name == "utf8"; }

// The text as UTF-8: bytes that aren't a character, and characters XML
// doesn't allow, become U+FFFD.
std::string clean_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = b[i];
    if (c < 0x80) {
      if (xml_char(c)) out += static_cast<char>(c);
      else out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t length = 0;
    char32_t value = 0;
    if (c >= 0xC2 && c <= 0xDF) length = 2, value = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) length = 3, value = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) length = 4, value = c & 0x07;
    bool ok = length > 0 && i + length <= n;
    for (std::size_t k = 1; ok && k < length; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) ok = false;
      else value = (value << 6) | (b[i + k] & 0x3F);
    }
    if (ok) {
      const char32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
      ok = value >= minimum && value <= 0x10FFFF && xml_char(value);
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(bytes.substr(i, length));
    i += length;
  }
  return out;
}

struct Decoded {
  std::string text;
  bool recoded = false;  // it was in another charset, or had a byte-order mark
};

std::expected<Decoded, std::string> decode(std::string_view bytes) {
  std::string charset;
  std::size_t skip = 0;
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    charset = "utf-8";
    skip = 3;
  } else if (bytes.starts_with("\xFE\xFF")) {
    charset = "utf-16be";
    skip = 2;
  } else if (bytes.starts_with("\xFF\xFE")) {
    charset = "utf-16le";
    skip = 2;
  } else if (bytes.starts_with(std::string_view("\0<\0?", 4))) {
    charset = "utf-16be";
  } else if (bytes.starts_with(std::string_view("<\0?\0", 4))) {
    charset = "utf-16le";
  } else {
    charset = declared_charset(bytes).value_or("utf-8");
    if (charset == "utf-16") charset = "utf-16le";  // declared without a mark: no way to tell, take the common one
  }
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii" || charset == "ascii" ||
      charset == "iso_8859-1" || charset == "cp1252")
    charset = "windows-1252";
  bytes.remove_prefix(skip);
  if (is_utf8_name(charset)) return Decoded{clean_utf8(bytes), skip > 0};

  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(ucnv_open(charset.c_str(), &status), &ucnv_close);
  if (U_FAILURE(status) || !converter) return std::unexpected("its charset " + charset + " isn't known");
  if (std::string_view(ucnv_getName(converter.get(), &status)) == "UTF-8")
    return Decoded{clean_utf8(bytes), true};
  icu::UnicodeString text;
  {
    std::vector<UChar> units(bytes.size() * 2 + 16);
    const char* source = bytes.data();
    UChar* target = units.data();
    ucnv_toUnicode(converter.get(), &target, units.data() + units.size(), &source, bytes.data() + bytes.size(),
                   nullptr, true, &status);
    if (U_FAILURE(status)) return std::unexpected("it can't be read as " + charset);
    text.setTo(units.data(), static_cast<std::int32_t>(target - units.data()));
  }
  std::string utf8;
  text.toUTF8String(utf8);
  return Decoded{clean_utf8(utf8), true};
}

// ---------------------------------------------------------------- XML path

bool name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Whether every '&' in `raw` starts a reference that XML or HTML names, or a
// numeric one XML allows; `html_names` counts those that aren't XML's own.
bool references_fine(std::string_view raw, bool& html_names) {
  for (std::size_t at = raw.find('&'); at != std::string_view::npos; at = raw.find('&', at + 1)) {
    const std::size_t semicolon = raw.find(';', at);
    if (semicolon == std::string_view::npos || semicolon - at > 40) return false;
    const std::string_view name = raw.substr(at + 1, semicolon - at - 1);
    if (name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos") continue;
    if (!name.empty() && name[0] == '#') {
      if (!markup::xml_unescape(raw.substr(at, semicolon - at + 1))) return false;
      continue;
    }
    if (!entity(std::string(name) + ";")) return false;
    html_names = true;
  }
  return true;
}

struct XmlCheck {
  bool xml = false;
  bool html_names = false;
};

XmlCheck check_xml(std::string_view text, const std::vector<markup::Token>& tokens) {
  XmlCheck check;
  std::vector<std::string_view> stack;
  bool root_seen = false;
  for (const markup::Token& token : tokens) {
    const std::string_view raw = text.substr(token.begin, token.end - token.begin);
    switch (token.kind) {
      case markup::Kind::Text:
        if (stack.empty() && raw.find_first_not_of(" \t\r\n") != std::string_view::npos) return check;
        if (!references_fine(raw, check.html_names)) return check;
        break;
      case markup::Kind::Start: {
        const std::size_t name_end = raw.find_first_of(" \t\r\n/>", 1);
        const std::string_view qname = raw.substr(1, name_end - 1);
        if (qname.empty() || !name_start(qname[0])) return check;
        if (stack.empty() && root_seen) return check;
        std::set<std::string> names;
        for (const markup::Attribute& attribute : markup::attributes(raw)) {
          if (!attribute.has_value || !attribute.quoted || attribute.name.empty() || !name_start(attribute.name[0]))
            return check;
          if (!names.insert(attribute.name).second) return check;
          if (attribute.value.find('<') != std::string_view::npos) return check;
          if (!references_fine(attribute.value, check.html_names)) return check;
        }
        root_seen = true;
        if (!token.self_closing) stack.push_back(qname);
        break;
      }
      case markup::Kind::End: {
        std::string_view qname = raw.substr(2, raw.size() - 3);
        while (!qname.empty() && markup::is_space(qname.back())) qname.remove_suffix(1);
        if (stack.empty() || stack.back() != qname) return check;
        stack.pop_back();
        break;
      }
      case markup::Kind::Comment:
        if (raw.substr(4, raw.size() - 7).find("--") != std::string_view::npos) return check;
        break;
      case markup::Kind::CData:
        if (stack.empty()) return check;
        break;
      case markup::Kind::Instruction:
      case markup::Kind::Doctype:
        if (!stack.empty()) return check;
        break;
    }
  }
  check.xml = root_seen && stack.empty();
  return check;
}

// Named references that XML doesn't know, as their characters (XML's own
// markup characters escaped again).
std::string resolve_html_names(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t pos = 0;
  for (std::size_t at = raw.find('&'); at != std::string_view::npos; at = raw.find('&', pos)) {
    out.append(raw.substr(pos, at - pos));
    const std::size_t semicolon = raw.find(';', at);
    const std::string_view name = raw.substr(at + 1, semicolon - at - 1);
    pos = semicolon + 1;
    const bool xml_own = name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos" ||
                         (!name.empty() && name[0] == '#');
    if (xml_own) {
      out.append(raw.substr(at, pos - at));
      continue;
    }
    const std::string_view value = entity(std::string(name) + ";").value_or("");
    for (char c : value) {
      if (c == '&') out += "&amp;";
      else if (c == '<') out += "&lt;";
      else if (c == '>') out += "&gt;";
      else if (c == '"') out += "&quot;";
      else out += c;
    }
  }
  out.append(raw.substr(pos));
  return out;
}

// A charset in a meta element's text, replaced by UTF-8; none when it names
// none or names UTF-8 already.
std::optional<std::string> meta_with_utf8(std::string_view tag) {
  const std::string lowered = ascii_lower(tag);
  const std::size_t key = lowered.find("charset");
  if (key == std::string::npos) return std::nullopt;
  std::size_t pos = key + 7;
  while (pos < tag.size() && markup::is_space(tag[pos])) ++pos;
  if (pos >= tag.size() || tag[pos] != '=') return std::nullopt;
  ++pos;
  while (pos < tag.size() && markup::is_space(tag[pos])) ++pos;
  if (pos < tag.size() && (tag[pos] == '"' || tag[pos] == '\'')) ++pos;
  const std::size_t begin = pos;
  while (pos < tag.size() && (is_ascii_alnum(tag[pos]) || tag[pos] == '-' || tag[pos] == '_' || tag[pos] == '.' ||
                              tag[pos] == ':'))
    ++pos;
  if (ascii_lower(tag.substr(begin, pos - begin)) == "utf-8") return std::nullopt;
  std::string out(tag.substr(0, begin));
  out += "utf-8";
  out += tag.substr(pos);
  return out;
}

std::string keep_xml(std::string_view text, const std::vector<markup::Token>& tokens, const XmlCheck& check) {
  std::string out;
  out.reserve(text.size() + 64);
  for (const markup::Token& token : tokens) {
    const std::string_view raw = text.substr(token.begin, token.end - token.begin);
    if (token.kind == markup::Kind::Instruction && token.begin == 0 && raw.starts_with("<?xml") &&
        (raw.size() == 5 || markup::is_space(raw[5]) || raw[5] == '?')) {
      const auto encoding = value_after(raw, "encoding");
      if (encoding && *encoding != "utf-8") {
        out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
        continue;
      }
    }
    if (token.kind == markup::Kind::Start && token.name == "meta") {
      if (auto changed = meta_with_utf8(raw)) {
        out += check.html_names ? resolve_html_names(*changed) : *changed;
        continue;
      }
    }
    if (check.html_names && (token.kind == markup::Kind::Text || token.kind == markup::Kind::Start)) {
      out += resolve_html_names(raw);
      continue;
    }
    out += raw;
  }
  return out;
}

// ---------------------------------------------------------------- HTML path

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_void(std::string_view name) {
  return one_of(name, {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source",
                       "track", "wbr"});
}

// Start tags that close an open paragraph.
bool closes_p(std::string_view name) {
  return one_of(name, {"address", "article", "aside", "blockquote", "center", "details", "dialog", "dir", "div",
                       "dl", "fieldset", "figcaption", "figure", "footer", "form", "h1", "h2", "h3", "h4", "h5",
                       "h6", "header", "hgroup", "hr", "li", "main", "menu", "nav", "ol", "p", "pre", "section",
                       "summary", "table", "ul", "dd", "dt"});
}

bool is_scope_boundary(std::string_view name) {
  return one_of(name, {"html", "table", "td", "th", "caption", "object", "applet", "marquee", "template", "svg",
                       "math", "button"});
}

struct HtmlAttribute {
  std::string name;
  std::string value;  // characters, unescaped
};

class HtmlReader {
 public:
  explicit HtmlReader(std::string_view text) : text_(text) {}

  std::string run() {
    out_.reserve(text_.size() + text_.size() / 8);
    out_ += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE html>\n";
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '<' && pos_ + 1 < text_.size()) {
        const char next = text_[pos_ + 1];
        if (text_.substr(pos_, 4) == "<!--") {
          comment(pos_ + 4, "-->");
          continue;
        }
        if (next == '!' || next == '?') {
          bogus();
          continue;
        }
        if (next == '/' && pos_ + 2 < text_.size() && std::isalpha(static_cast<unsigned char>(text_[pos_ + 2]))) {
          end_tag();
          continue;
        }
        if (std::isalpha(static_cast<unsigned char>(next))) {
          start_tag();
          continue;
        }
      }
      text_run();
    }
    while (!stack_.empty()) close_top();
    return std::move(out_);
  }

 private:
  // Characters up to the next '<' that starts markup, references resolved.
  void text_run() {
    std::string chars;
    if (text_[pos_] == '<') {
      chars += '<';
      ++pos_;
    }
    while (pos_ < text_.size() && text_[pos_] != '<') {
      if (text_[pos_] == '&') reference(chars, false);
      else chars += text_[pos_++];
    }
    write_text(chars);
  }

  // A character reference at pos_ ('&'), resolved into `out` as HTML does.
  void reference(std::string& out, bool in_attribute) {
    const std::size_t start = pos_++;
    if (pos_ < text_.size() && text_[pos_] == '#') {
      std::size_t p = pos_ + 1;
      const bool hex = p < text_.size() && (text_[p] == 'x' || text_[p] == 'X');
      if (hex) ++p;
      const std::size_t digits = p;
      char32_t value = 0;
      bool overflow = false;
      while (p < text_.size() && (hex ? std::isxdigit(static_cast<unsigned char>(text_[p]))
                                      : std::isdigit(static_cast<unsigned char>(text_[p])))) {
        const char d = text_[p];
        const int digit = d <= '9' ? d - '0' : (d | 0x20) - 'a' + 10;
        value = value * (hex ? 16 : 10) + static_cast<char32_t>(digit);
        if (value > 0x10FFFF) overflow = true, value = 0x110000;
        ++p;
      }
      if (p == digits) {
        out += '&';
        return;
      }
      if (p < text_.size() && text_[p] == ';') ++p;
      pos_ = p;
      if (overflow || value == 0 || (value >= 0xD800 && value <= 0xDFFF)) value = 0xFFFD;
      if (value >= 0x80 && value <= 0x9F) value = windows_1252_c1(value);
      if (!xml_char(value)) value = 0xFFFD;
      markup::append_utf8(out, value);
      return;
    }
    std::size_t p = pos_;
    while (p < text_.size() && p - pos_ < 40 && is_ascii_alnum(text_[p])) ++p;
    const bool semicolon = p < text_.size() && text_[p] == ';';
    // The longest name in the table that the text starts with.
    for (std::size_t length = p - pos_ + (semicolon ? 1 : 0); length > 0; --length) {
      const std::string_view name = text_.substr(pos_, length);
      auto value = entity(name);
      if (!value) continue;
      if (in_attribute && name.back() != ';' && pos_ + length < text_.size() &&
          (is_ascii_alnum(text_[pos_ + length]) || text_[pos_ + length] == '='))
        break;
      out += *value;
      pos_ += length;
      return;
    }
    pos_ = start + 1;
    out += '&';
  }

  // The characters windows-1252 has where Latin-1 has C1 controls.
  static char32_t windows_1252_c1(char32_t c) {
    static constexpr char32_t kTable[32] = {
        0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
    return kTable[c - 0x80];
  }

  void write_text(std::string_view chars) {
    if (chars.empty()) return;
    if ((stack_.empty() || after_body_) && std::all_of(chars.begin(), chars.end(), markup::is_space)) return;
    ensure_root();
    for (char c : chars) {
      if (c == '&') out_ += "&amp;";
      else if (c == '<') out_ += "&lt;";
      else if (c == '>') out_ += "&gt;";
      else out_ += c;
    }
  }

  void comment(std::size_t body, std::string_view closing) {
    std::size_t end = text_.find(closing, body);
    const std::size_t stop = end == std::string_view::npos ? text_.size() : end;
    std::string content(text_.substr(body, stop - body));
    for (std::size_t at = content.find("--"); at != std::string::npos; at = content.find("--", at))
      content.replace(at, 2, "- -");
    if (!content.empty() && content.back() == '-') content += ' ';
    out_ += "<!--";
    out_ += content;
    out_ += "-->";
    pos_ = end == std::string_view::npos ? text_.size() : end + closing.size();
  }

  // A declaration, document type or processing instruction: dropped, as
  // the document gets its own.
  void bogus() {
    const std::size_t end = text_.find('>', pos_);
    pos_ = end == std::string_view::npos ? text_.size() : end + 1;
  }

  std::string tag_name() {
    const std::size_t begin = pos_;
    while (pos_ < text_.size() && !markup::is_space(text_[pos_]) && text_[pos_] != '/' && text_[pos_] != '>') ++pos_;
    return std::string(text_.substr(begin, pos_ - begin));
  }

  void skip_space() {
    while (pos_ < text_.size() && markup::is_space(text_[pos_])) ++pos_;
  }

  static bool valid_name(std::string_view name) {
    if (name.empty() || !name_start(name[0])) return false;
    for (char c : name)
      if (!(name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
    return name.find(':') == name.rfind(':') && name.front() != ':' && name.back() != ':';
  }

  bool foreign() const {
    for (const Open& open : stack_)
      if (open.name == "svg" || open.name == "math") return true;
    return false;
  }

  void start_tag() {
    ++pos_;
    std::string written = tag_name();
    const std::string lowered = markup::lower(written);
    const bool in_foreign = foreign() || lowered == "svg" || lowered == "math";
    std::string name = in_foreign && lowered != "svg" && lowered != "math" ? written : lowered;
    std::vector<HtmlAttribute> attributes;
    bool self_closing = false;
    for (;;) {
      skip_space();
      if (pos_ >= text_.size()) break;
      if (text_[pos_] == '>') {
        ++pos_;
        break;
      }
      if (text_[pos_] == '/') {
        ++pos_;
        if (pos_ < text_.size() && text_[pos_] == '>') {
          self_closing = true;
          ++pos_;
          break;
        }
        continue;
      }
      const std::size_t begin = pos_;
      ++pos_;
      while (pos_ < text_.size() && !markup::is_space(text_[pos_]) && text_[pos_] != '/' && text_[pos_] != '>' &&
             text_[pos_] != '=')
        ++pos_;
      std::string attribute_name(text_.substr(begin, pos_ - begin));
      if (!in_foreign) attribute_name = markup::lower(attribute_name);
      std::string value;
      skip_space();
      if (pos_ < text_.size() && text_[pos_] == '=') {
        ++pos_;
        skip_space();
        const char quote = pos_ < text_.size() && (text_[pos_] == '"' || text_[pos_] == '\'') ? text_[pos_] : 0;
        if (quote != 0) ++pos_;
        while (pos_ < text_.size() &&
               (quote != 0 ? text_[pos_] != quote : !markup::is_space(text_[pos_]) && text_[pos_] != '>')) {
          if (text_[pos_] == '&') reference(value, true);
          else value += text_[pos_++];
        }
        if (quote != 0 && pos_ < text_.size()) ++pos_;
      }
      const bool duplicate = std::any_of(attributes.begin(), attributes.end(),
                                         [&](const HtmlAttribute& a) { return a.name == attribute_name; });
      if (!duplicate && valid_name(attribute_name)) attributes.push_back({attribute_name, std::move(value)});
    }
    if (!valid_name(name)) {
      // Not a name XML can write: kept as text, as it was written.
      return;
    }
    open_element(name, std::move(attributes), self_closing && (in_foreign || is_void(name)));
  }

  void close_until(std::string_view name, std::initializer_list<std::string_view> boundaries) {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i].name == name) {
        while (stack_.size() > i) close_top();
        return;
      }
      if (one_of(stack_[i].name, boundaries) || is_scope_boundary(stack_[i].name)) return;
    }
  }

  void open_element(const std::string& name, std::vector<HtmlAttribute> attributes, bool self_closing) {
    if (name == "html" && (!stack_.empty() || root_done_)) return;
    if (!foreign()) {
      if (closes_p(name)) close_until("p", {});
      if (name == "li") close_until("li", {"ul", "ol"});
      if (name == "dd" || name == "dt") {
        close_until("dd", {"dl"});
        close_until("dt", {"dl"});
      }
      if (name == "tr") {
        for (std::size_t i = stack_.size(); i-- > 0;) {
          if (stack_[i].name == "tr") {
            while (stack_.size() > i) close_top();
            break;
          }
          if (one_of(stack_[i].name, {"table", "tbody", "thead", "tfoot"})) break;
        }
      }
      if (name == "td" || name == "th") {
        for (std::size_t i = stack_.size(); i-- > 0;) {
          if (stack_[i].name == "td" || stack_[i].name == "th") {
            while (stack_.size() > i) close_top();
            break;
          }
          if (stack_[i].name == "tr" || stack_[i].name == "table") break;
        }
      }
      if (name == "option") close_until("option", {"select"});
      if (name == "body" || name == "head") {
        for (std::size_t i = 0; i < stack_.size(); ++i)
          if (stack_[i].name == "head" || stack_[i].name == "body") {
            while (stack_.size() > i) close_top();
            break;
          }
      }
    }
    if (name != "html") ensure_root();
    out_ += '<';
    out_ += name;
    if (name == "html" && !has(attributes, "xmlns")) attributes.insert(attributes.begin(), {"xmlns", kXhtml});
    if (name == "svg" && !has(attributes, "xmlns")) attributes.insert(attributes.begin(), {"xmlns", kSvg});
    if (name == "math" && !has(attributes, "xmlns")) attributes.insert(attributes.begin(), {"xmlns", kMathMl});
    for (const HtmlAttribute& attribute : attributes) {
      const std::size_t colon = attribute.name.find(':');
      if (colon != std::string::npos) {
        const std::string prefix = attribute.name.substr(0, colon);
        if (prefix != "xml" && prefix != "xmlns" && prefix != "xlink" && prefix != "epub") continue;
        if (prefix == "xlink" && !declared_xlink_) {
          out_ += " xmlns:xlink=\"http://www.w3.org/1999/xlink\"";
          declared_xlink_ = true;
        }
        if (prefix == "epub" && !declared_epub_) {
          out_ += " xmlns:epub=\"http://www.idpf.org/2007/ops\"";
          declared_epub_ = true;
        }
      }
      if (attribute.name == "xmlns:xlink") declared_xlink_ = true;
      if (attribute.name == "xmlns:epub") declared_epub_ = true;
      out_ += ' ';
      out_ += attribute.name;
      out_ += "=\"";
      const bool utf8_charset = name == "meta" && (attribute.name == "charset" || attribute.name == "content");
      const std::string value = utf8_charset ? charset_utf8(attribute.name, attribute.value) : attribute.value;
      for (char c : value) {
        if (c == '&') out_ += "&amp;";
        else if (c == '<') out_ += "&lt;";
        else if (c == '"') out_ += "&quot;";
        else if (c == '\t') out_ += "&#9;";
        else if (c == '\n') out_ += "&#10;";
        else if (c == '\r') out_ += "&#13;";
        else out_ += c;
      }
      out_ += '"';
    }
    if (is_void(name) || self_closing) {
      out_ += "/>";
      return;
    }
    out_ += '>';
    stack_.push_back(Open{name});
    if (name == "html") root_done_ = true;
    if (!foreign() || name == "svg" || name == "math") {
      if (name == "script" || name == "style") raw_text(name, false);
      else if (name == "textarea" || name == "title") raw_text(name, true);
    }
  }

  static std::string charset_utf8(std::string_view attribute, const std::string& value) {
    if (attribute == "charset") return "utf-8";
    const std::string tag = "<meta content=\"" + value + "\">";
    if (auto changed = meta_with_utf8(tag)) return changed->substr(15, changed->size() - 17);
    return value;
  }

  static bool has(const std::vector<HtmlAttribute>& attributes, std::string_view name) {
    return std::any_of(attributes.begin(), attributes.end(), [&](const HtmlAttribute& a) { return a.name == name; });
  }

  // The text of script, style, textarea and title runs to its end tag.
  void raw_text(const std::string& name, bool references) {
    const std::string lowered_end = "</" + name;
    std::size_t end = pos_;
    for (;;) {
      end = text_.find("</", end);
      if (end == std::string_view::npos) break;
      if (markup::lower(text_.substr(end, lowered_end.size())) == lowered_end) {
        const std::size_t after = end + lowered_end.size();
        if (after >= text_.size() || markup::is_space(text_[after]) || text_[after] == '>' || text_[after] == '/')
          break;
      }
      end += 2;
    }
    const std::size_t stop = end == std::string_view::npos ? text_.size() : end;
    std::string chars;
    if (references) {
      const std::string_view saved = text_;
      text_ = text_.substr(0, stop);
      while (pos_ < stop) {
        if (text_[pos_] == '&') reference(chars, false);
        else chars += text_[pos_++];
      }
      text_ = saved;
    } else {
      chars = std::string(text_.substr(pos_, stop - pos_));
    }
    write_text(chars);
    pos_ = stop;
  }

  void end_tag() {
    pos_ += 2;
    std::string written = tag_name();
    const std::size_t close = text_.find('>', pos_);
    pos_ = close == std::string_view::npos ? text_.size() : close + 1;
    const std::string name = foreign() ? written : markup::lower(written);
    if (name == "br") {
      open_element("br", {}, true);
      return;
    }
    // The root and body stay open to the end, where HTML puts whatever
    // follows their end tags.
    if (name == "html" || name == "body") {
      after_body_ = true;  // white space after it is no text of the body
      return;
    }
    for (std::size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i].name == name || (foreign() && markup::lower(stack_[i].name) == markup::lower(name))) {
        while (stack_.size() > i) close_top();
        return;
      }
    }
  }

  void close_top() {
    out_ += "</";
    out_ += stack_.back().name;
    out_ += '>';
    stack_.pop_back();
  }

  // Content outside any element goes into an html element of our own.
  void ensure_root() {
    if (!stack_.empty()) return;
    out_ += "<html xmlns=\"";
    out_ += kXhtml;
    out_ += "\">";
    stack_.push_back(Open{"html"});
    root_done_ = true;
  }

  struct Open {
    std::string name;
  };

  static constexpr const char* kXhtml = "http://www.w3.org/1999/xhtml";
  static constexpr const char* kSvg = "http://www.w3.org/2000/svg";
  static constexpr const char* kMathMl = "http://www.w3.org/1998/Math/MathML";

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string out_;
  std::vector<Open> stack_;
  bool root_done_ = false;
  bool after_body_ = false;
  bool declared_xlink_ = false;
  bool declared_epub_ = false;
};

}  // namespace

std::expected<std::string, std::string> chapter_as_xhtml(std::string_view bytes) {
  auto decoded = decode(bytes);
  if (!decoded) return std::unexpected(decoded.error());
  const std::string& text = decoded->text;
  auto tokens = markup::tokenize(text);
  if (!tokens && tokens.error().find("internal subset") != std::string::npos) return std::unexpected(tokens.error());
  if (tokens) {
    const XmlCheck check = check_xml(text, *tokens);
    if (check.xml) return keep_xml(text, *tokens, check);
  }
  return HtmlReader(text).run();
}

}  // namespace tresslin
