#include "core/fetch/markdown.h"

#include <md4c.h>

#include "format/unicode.h"
#include "format/utf8.h"
#include "format/xml.h"

namespace quelp::core {

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

struct List {
  bool ordered = false;
  unsigned next = 1;
};

struct Reader {
  std::vector<MarkdownParagraph> done;
  std::optional<MarkdownParagraph> current;
  int strong = 0, emphasis = 0, quote = 0;
  std::vector<std::string> links;
  std::vector<List> lists;
  std::optional<std::string> prefix;

  static void down(int& depth) {
    if (depth > 0) --depth;
  }

  void finish() {
    if (!current) return;
    std::string all;
    for (const MarkdownRun& run : *current) all += run.text;
    if (!format::trim_white_space(all).empty()) done.push_back(std::move(*current));
    current.reset();
  }

  void add(std::string_view text) {
    if (!current) {
      current.emplace();
      if (prefix) {
        current->push_back(MarkdownRun{*prefix, std::nullopt, false, false});
        prefix.reset();
      }
    }
    std::optional<std::string> link;
    if (!links.empty()) link = links.back();
    const bool is_strong = strong > 0, is_emphasis = emphasis > 0 || quote > 0;
    if (!current->empty()) {
      MarkdownRun& last = current->back();
      if (last.link == link && last.strong == is_strong && last.emphasis == is_emphasis) {
        last.text.append(text);
        return;
      }
    }
    current->push_back(MarkdownRun{std::string(text), std::move(link), is_strong, is_emphasis});
  }

  static int enter_block(MD_BLOCKTYPE type, void* detail, void* self) {
    Reader& r = *static_cast<Reader*>(self);
    switch (type) {
      case MD_BLOCK_P:
      case MD_BLOCK_CODE: r.finish(); break;
      case MD_BLOCK_H: r.finish(); ++r.strong; break;
      case MD_BLOCK_QUOTE: r.finish(); ++r.quote; break;
      case MD_BLOCK_UL: r.finish(); r.lists.push_back(List{}); break;
      case MD_BLOCK_OL:
        r.finish();
        r.lists.push_back(List{true, static_cast<const MD_BLOCK_OL_DETAIL*>(detail)->start});
        break;
      case MD_BLOCK_LI: {
        r.finish();
        std::string marker(2 * (r.lists.empty() ? 0 : r.lists.size() - 1), ' ');
        if (!r.lists.empty() && r.lists.back().ordered) marker += std::to_string(r.lists.back().next++) + ". ";
        else marker += "\u2022 ";
        r.prefix = std::move(marker);
        break;
      }
      default: break;
    }
    return 0;
  }

  static int leave_block(MD_BLOCKTYPE type, void*, void* self) {
    Reader& r = *static_cast<Reader*>(self);
    switch (type) {
      case MD_BLOCK_P:
      case MD_BLOCK_CODE:
      case MD_BLOCK_LI: r.finish(); break;
      case MD_BLOCK_H: down(r.strong); r.finish(); break;
      case MD_BLOCK_QUOTE: r.finish(); down(r.quote); break;
      case MD_BLOCK_UL:
      case MD_BLOCK_OL:
        if (!r.lists.empty()) r.lists.pop_back();
        break;
      default: break;
    }
    return 0;
  }

  static int enter_span(MD_SPANTYPE type, void* detail, void* self) {
    Reader& r = *static_cast<Reader*>(self);
    if (type == MD_SPAN_EM) ++r.emphasis;
    else if (type == MD_SPAN_STRONG) ++r.strong;
    else if (type == MD_SPAN_A) {
      const MD_ATTRIBUTE& href = static_cast<const MD_SPAN_A_DETAIL*>(detail)->href;
      r.links.push_back(attribute_text(href));
    }
    return 0;
  }

  static int leave_span(MD_SPANTYPE type, void*, void* self) {
    Reader& r = *static_cast<Reader*>(self);
    if (type == MD_SPAN_EM) down(r.emphasis);
    else if (type == MD_SPAN_STRONG) down(r.strong);
    else if (type == MD_SPAN_A && !r.links.empty()) r.links.pop_back();
    return 0;
  }

  static int text(MD_TEXTTYPE type, const MD_CHAR* data, MD_SIZE size, void* self) {
    Reader& r = *static_cast<Reader*>(self);
    const std::string_view piece(data, size);
    switch (type) {
      case MD_TEXT_NORMAL:
      case MD_TEXT_CODE:
      case MD_TEXT_HTML: r.add(piece); break;
      case MD_TEXT_ENTITY: r.add(entity_text(piece)); break;
      case MD_TEXT_NULLCHAR: r.add("\uFFFD"); break;
      case MD_TEXT_BR:
      case MD_TEXT_SOFTBR: r.add("\n"); break;
      default: break;
    }
    return 0;
  }

  // What an entity such as "&amp;" or "&#233;" stands for; itself when it
  // names nothing.
  static std::string entity_text(std::string_view entity) {
    if (entity.size() > 2 && entity.front() == '&') {
      const std::string_view name = entity.substr(1);
      if (std::optional<std::string_view> named = format::html_named_reference(name)) return std::string(*named);
      if (name.back() == ';')
        if (std::optional<std::string> numeric = format::xml_reference_text(name.substr(0, name.size() - 1)))
          return *numeric;
    }
    return std::string(entity);
  }

  static std::string attribute_text(const MD_ATTRIBUTE& attribute) {
    std::string out;
    for (unsigned i = 0; attribute.substr_offsets[i] < attribute.size; ++i) {
      const std::string_view part(attribute.text + attribute.substr_offsets[i],
                                  attribute.substr_offsets[i + 1] - attribute.substr_offsets[i]);
      out += attribute.substr_types[i] == MD_TEXT_ENTITY ? entity_text(part) : std::string(part);
    }
    return out;
  }
};

}  // namespace

std::vector<MarkdownParagraph> markdown_paragraphs(std::string_view text) {
  Reader reader;
  MD_PARSER parser{};
  parser.abi_version = 0;
  parser.flags = MD_FLAG_STRIKETHROUGH;
  parser.enter_block = &Reader::enter_block;
  parser.leave_block = &Reader::leave_block;
  parser.enter_span = &Reader::enter_span;
  parser.leave_span = &Reader::leave_span;
  parser.text = &Reader::text;
  md_parse(text.data(), static_cast<MD_SIZE>(text.size()), &parser, &reader);
  reader.finish();
  for (MarkdownParagraph& paragraph : reader.done) {
    std::string& last = paragraph.back().text;
    last.resize(format::trim_end_white_space(last).size());
  }
  return std::move(reader.done);
}

std::optional<std::string> description_html(const format::JsonValue* member) {
  if (member == nullptr) return std::nullopt;
  const format::JsonValue* text = member;
  if (member->is_object()) text = member->find("value");
  if (text == nullptr || !text->is_string()) return std::nullopt;
  const std::string_view markdown = format::trim_white_space(text->as_string());
  if (markdown.empty()) return std::nullopt;
  std::vector<MarkdownParagraph> paragraphs = markdown_paragraphs(markdown);
  if (paragraphs.empty()) return std::nullopt;
  std::string out;
  for (const MarkdownParagraph& paragraph : paragraphs) {
    out += "<p>";
    for (const MarkdownRun& run : paragraph) {
      std::string html;
      for (char c : escape_html(run.text)) {
        if (c == '\n') html += "<br>";
        else html += c;
      }
      if (run.emphasis) html = "<em>" + html + "</em>";
      if (run.strong) html = "<strong>" + html + "</strong>";
      if (run.link) html = "<a href=\"" + escape_html(*run.link) + "\">" + html + "</a>";
      out += html;
    }
    out += "</p>";
  }
  return out;
}

}  // namespace quelp::core
