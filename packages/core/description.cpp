#include "core/description.h"

#include <array>
#include <cstdint>

#include "format/unicode.h"
#include "format/utf8.h"
#include "format/xml.h"

namespace quelp::core {
namespace {

using format::is_white_space;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_letter(c) || is_ascii_digit(c); }
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An element's name as the converter matches it: after its first ':', in
// ASCII lower case.
std::string element_name(std::string_view qualified) { return ascii_lower(format::xml_local_name(qualified)); }

bool is_heading(std::string_view name) {
  return name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6';
}

bool is_block(std::string_view name) {
  static constexpr std::array<std::string_view, 11> kBlocks = {
      "p", "li", "ul", "ol", "tr", "div", "header", "footer", "section", "article", "blockquote"};
  for (std::string_view block : kBlocks)
    if (name == block) return true;
  return is_heading(name);
}

// The length of a reference's text after '&' up to and with its ';' when it
// is one (an optional '#', ASCII letters or digits, ';'; the x of a
// hexadecimal reference is one of those letters), or 0 when it is not.
std::size_t entity_length(std::string_view rest) {
  std::size_t i = rest.starts_with('#') ? 1 : 0;
  const std::size_t name_start = i;
  while (i < rest.size() && is_ascii_alnum(rest[i])) ++i;
  if (i == name_start || i >= rest.size() || rest[i] != ';') return 0;
  return i + 1;
}

// Every '&' that starts no reference becomes "&amp;"; the text is returned
// unchanged when there is none.
std::string repair_ampersands(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '&' && entity_length(text.substr(i + 1)) == 0) out += "amp;";
  }
  return out;
}

// The character a numeric reference's name ("#65", "#x41") stands for.
std::optional<char32_t> numeric_reference(std::string_view name) {
  if (!name.starts_with('#')) return std::nullopt;
  std::string_view digits = name.substr(1);
  int base = 10;
  if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
    base = 16;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    int d;
    if (is_ascii_digit(c)) d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
    if (value > 0x10FFFF) return std::nullopt;
  }
  if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

// What a reference's name (between '&' and ';') stands for: a numeric
// reference to a character or an HTML5 named reference.
std::optional<std::string> reference_text(std::string_view name) {
  if (name.starts_with('#')) {
    const auto c = numeric_reference(name);
    if (!c) return std::nullopt;
    std::string out;
    format::append_utf8(out, *c);
    return out;
  }
  const auto named = format::html_named_reference(std::string(name) + ";");
  if (!named) return std::nullopt;
  return std::string(*named);
}

// An attribute value with its references decoded; nothing when one of them
// names no character.
std::optional<std::string> decode_attribute(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out += raw[i];
      continue;
    }
    const std::size_t semicolon = raw.find(';', i + 1);
    if (semicolon == std::string_view::npos) return std::nullopt;
    const auto text = reference_text(raw.substr(i + 1, semicolon - i - 1));
    if (!text) return std::nullopt;
    out += *text;
    i = semicolon;
  }
  return out;
}

bool ends_with_space_or_line_feed(std::string_view text) {
  return !text.empty() && (text.back() == ' ' || text.back() == '\n');
}

// The converter's state while it reads markup.
struct Builder {
  Description description;
  std::vector<DescriptionRun> runs;                // the current paragraph
  std::vector<std::optional<std::string>> links;  // entries of open "a" elements
  int bold = 0;
  int italic = 0;

  void append_run(std::string_view text) {
    if (text.empty()) return;
    DescriptionRun run;
    run.bold = bold > 0;
    run.italic = italic > 0;
    for (auto it = links.rbegin(); it != links.rend(); ++it) {
      if (*it) {
        run.link = *it;
        break;
      }
    }
    if (!runs.empty() && runs.back().bold == run.bold && runs.back().italic == run.italic &&
        runs.back().link == run.link) {
      runs.back().text += text;
      return;
    }
    run.text = std::string(text);
    runs.push_back(std::move(run));
  }

  // Text as a browser lays it out: each white-space character (other than a
  // no-break space) becomes one space, and none follows another space, a line
  // break or the start of a paragraph.
  void append_text(std::string_view text) {
    std::string built;
    for (std::size_t i = 0; i < text.size();) {
      const auto decoded = format::decode_utf8(text, i);
      if (!decoded) {
        built += text[i++];
        continue;
      }
      const std::size_t length = decoded->length;
      if (is_white_space(decoded->code_point) && decoded->code_point != 0xA0) {
        const bool drop = built.empty() ? (runs.empty() || ends_with_space_or_line_feed(runs.back().text) ||
                                           runs.back().text.empty())
                                        : ends_with_space_or_line_feed(built);
        if (!drop) built += ' ';
      } else {
        built.append(text.substr(i, length));
      }
      i += length;
    }
    append_run(built);
  }

  void line_break() {
    if (runs.empty()) return;
    std::string& text = runs.back().text;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    text += '\n';
  }

  void end_paragraph() {
    std::vector<DescriptionRun> taken = std::move(runs);
    runs.clear();
    if (taken.empty()) return;
    taken.front().text = std::string(format::trim_start_white_space(taken.front().text));
    taken.back().text = std::string(format::trim_end_white_space(taken.back().text));
    std::erase_if(taken, [](const DescriptionRun& run) { return run.text.empty(); });
    if (!taken.empty()) description.paragraphs.push_back(std::move(taken));
  }

  void start_tag(std::string_view name, const std::optional<std::string>& href, bool has_href) {
    if (name == "cite" || name == "i" || name == "em") {
      ++italic;
    } else if (name == "b" || name == "strong") {
      ++bold;
    } else if (name == "a") {
      links.push_back(has_href ? href : std::nullopt);
    } else if (name == "br") {
      line_break();
    } else if (is_block(name)) {
      end_paragraph();
      if (is_heading(name)) ++bold;
      if (name == "li") append_run("\u2022 ");
    }
  }

  void empty_tag(std::string_view name) {
    if (name == "br") line_break();
    else if (is_block(name)) end_paragraph();
  }

  void end_tag(std::string_view name) {
    if (name == "a") {
      if (!links.empty()) links.pop_back();
    } else if (name == "b" || name == "strong") {
      if (bold > 0) --bold;
    } else if (name == "i" || name == "em" || name == "cite") {
      if (italic > 0) --italic;
    } else if (is_block(name)) {
      end_paragraph();
      if (is_heading(name) && bold > 0) --bold;
    }
  }

  // What is left of markup that could not be read: its text without the
  // stretches from '<' to the next '>'.
  void append_unreadable(std::string_view rest) {
    std::string kept;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] != '<') {
        kept += rest[i];
        continue;
      }
      const std::size_t close = rest.find('>', i + 1);
      if (close == std::string_view::npos) break;
      i = close;
    }
    append_text(kept);
  }
};

// A start tag's attribute list read for its href: the value of the first
// "href", nothing when there is none. False when the list is malformed (a
// name without '=', a value without quotes).
bool read_attributes(std::string_view list, std::optional<std::string>& href, bool& has_href) {
  std::size_t i = 0;
  while (true) {
    while (i < list.size() && is_ascii_space(list[i])) ++i;
    if (i >= list.size()) return true;
    const std::size_t name_start = i;
    while (i < list.size() && !is_ascii_space(list[i]) && list[i] != '=') ++i;
    const std::string_view name = list.substr(name_start, i - name_start);
    while (i < list.size() && is_ascii_space(list[i])) ++i;
    if (name.empty() || i >= list.size() || list[i] != '=') return false;
    ++i;
    while (i < list.size() && is_ascii_space(list[i])) ++i;
    if (i >= list.size() || (list[i] != '"' && list[i] != '\'')) return false;
    const char quote = list[i];
    const std::size_t close = list.find(quote, i + 1);
    if (close == std::string_view::npos) return false;
    if (!has_href && element_name(name) == "href") {
      has_href = true;
      href = decode_attribute(list.substr(i + 1, close - i - 1));
    }
    i = close + 1;
  }
}

// Reads the markup at `pos` (a '<' followed by a letter, '/', '!' or '?')
// and hands it to the builder. The position after it, or nothing when it
// cannot be read.
std::optional<std::size_t> read_markup(std::string_view in, std::size_t pos, Builder& builder) {
  const std::string_view rest = in.substr(pos);
  auto skip_to = [&](std::string_view close, std::size_t from) -> std::optional<std::size_t> {
    const std::size_t at = in.find(close, from);
    if (at == std::string_view::npos) return std::nullopt;
    return at + close.size();
  };
  if (rest.starts_with("<!--")) return skip_to("-->", pos + 4);
  if (rest.starts_with("<![CDATA[")) {
    const std::size_t close = in.find("]]>", pos + 9);
    if (close == std::string_view::npos) return std::nullopt;
    builder.append_text(in.substr(pos + 9, close - pos - 9));
    return close + 3;
  }
  if (rest.starts_with("<!")) return skip_to(">", pos + 2);
  if (rest.starts_with("<?")) return skip_to("?>", pos + 2);
  if (rest.starts_with("</")) {
    const std::size_t close = in.find('>', pos + 2);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view name = in.substr(pos + 2, close - pos - 2);
    std::size_t name_end = 0;
    while (name_end < name.size() && !is_ascii_space(name[name_end])) ++name_end;
    builder.end_tag(element_name(name.substr(0, name_end)));
    return close + 1;
  }
  std::size_t i = pos + 1;
  while (i < in.size() && !is_ascii_space(in[i]) && in[i] != '/' && in[i] != '>') ++i;
  const std::string name = element_name(in.substr(pos + 1, i - pos - 1));
  const std::size_t list_start = i;
  char quote = 0;
  for (; i < in.size(); ++i) {
    if (quote != 0) {
      if (in[i] == quote) quote = 0;
    } else if (in[i] == '"' || in[i] == '\'') {
      quote = in[i];
    } else if (in[i] == '>') {
      break;
    }
  }
  if (i >= in.size()) return std::nullopt;
  std::string_view list = in.substr(list_start, i - list_start);
  const bool empty = list.ends_with('/');
  if (empty) list.remove_suffix(1);
  std::optional<std::string> href;
  bool has_href = false;
  if (!read_attributes(list, href, has_href)) return std::nullopt;
  if (empty) builder.empty_tag(name);
  else builder.start_tag(name, href, has_href);
  return i + 1;
}

void read_html(std::string_view in, Builder& builder) {
  std::size_t pos = 0;
  while (pos < in.size()) {
    const char c = in[pos];
    if (c == '<' && pos + 1 < in.size() &&
        (is_ascii_letter(in[pos + 1]) || in[pos + 1] == '/' || in[pos + 1] == '!' || in[pos + 1] == '?')) {
      const auto next = read_markup(in, pos, builder);
      if (!next) {
        builder.append_unreadable(in.substr(pos));
        return;
      }
      pos = *next;
      continue;
    }
    if (c == '&') {
      // After the repair every '&' starts a reference up to its ';'.
      std::size_t semicolon = in.find(';', pos + 1);
      if (semicolon == std::string_view::npos) semicolon = in.size() - 1;
      const std::string_view name = in.substr(pos + 1, semicolon - pos - 1);
      const auto text = reference_text(name);
      if (text) builder.append_run(*text);
      else builder.append_run(in.substr(pos, semicolon - pos + 1));
      pos = semicolon + 1;
      continue;
    }
    std::size_t end = in.find_first_of("<&", pos + 1);
    if (end == std::string_view::npos) end = in.size();
    builder.append_text(in.substr(pos, end - pos));
    pos = end;
  }
}

Description plain_description(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    joined += text[i];
  }
  Description description;
  std::size_t start = 0;
  while (start <= joined.size()) {
    std::size_t split = joined.find("\n\n", start);
    if (split == std::string::npos) split = joined.size();
    const std::string_view piece = format::trim_white_space(std::string_view(joined).substr(start, split - start));
    if (!piece.empty()) description.paragraphs.push_back({DescriptionRun{std::string(piece), std::nullopt, false, false}});
    start = split + 2;
  }
  return description;
}

}  // namespace

Description description_to_text(std::string_view text) {
  if (text.find('<') == std::string_view::npos) return plain_description(text);
  Builder builder;
  read_html(repair_ampersands(text), builder);
  builder.end_paragraph();
  return std::move(builder.description);
}

std::vector<std::string> description_paragraph_texts(const Description& description) {
  std::vector<std::string> texts;
  for (const auto& paragraph : description.paragraphs) {
    std::string text;
    for (const DescriptionRun& run : paragraph) text += run.text;
    if (!format::trim_white_space(text).empty()) texts.push_back(std::move(text));
  }
  return texts;
}

}  // namespace quelp::core
