#include "spans.h"

#include "markup.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace tresslin {

namespace {

using markup::attributes;
using markup::Attribute;
using markup::is_space;
using markup::Kind;

struct Token : markup::Token {
  bool drop = false;                       // an old koboSpan's start or end tag
  std::optional<std::string> replacement;  // the tag without its "kobo." id
  int block = -1;                          // the block a wrapped text belongs to
  std::vector<std::size_t> cuts;           // sentence breaks inside a wrapped text
};

struct Block {
  std::string language;
  icu::UnicodeString text;
  std::vector<std::size_t> tokens;  // its wrapped texts, in order
  int number = 0;                   // n, once it holds a fragment
  int fragments = 0;                // m of its last fragment
};

struct Frame {
  std::string name;
  std::string language;
  bool in_body = false;
  bool skip = false;
  bool dropped = false;
  int block = -1;
};

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_skipped(std::string_view name) {
  return one_of(name, {"head", "script", "style", "textarea", "select", "svg", "math"});
}

bool is_block(std::string_view name) {
  return one_of(name, {"address", "article", "aside", "blockquote", "body", "caption", "dd", "details", "dialog",
                       "div", "dl", "dt", "fieldset", "figcaption", "figure", "footer", "form", "h1", "h2", "h3",
                       "h4", "h5", "h6", "header", "hgroup", "hr", "legend", "li", "main", "nav", "ol", "p", "pre",
                       "section", "summary", "table", "tbody", "td", "tfoot", "th", "thead", "tr", "ul"});
}

bool has_class(std::string_view classes, std::string_view wanted) {
  std::size_t pos = 0;
  while (pos < classes.size()) {
    while (pos < classes.size() && is_space(classes[pos])) ++pos;
    const std::size_t begin = pos;
    while (pos < classes.size() && !is_space(classes[pos])) ++pos;
    if (classes.substr(begin, pos - begin) == wanted) return true;
  }
  return false;
}

std::expected<std::vector<Token>, std::string> tokenize(std::string_view xhtml) {
  auto plain = markup::tokenize(xhtml);
  if (!plain) return std::unexpected(plain.error());
  std::vector<Token> tokens;
  tokens.reserve(plain->size());
  for (markup::Token& token : *plain) {
    Token t;
    static_cast<markup::Token&>(t) = std::move(token);
    tokens.push_back(std::move(t));
  }
  return tokens;
}

// Follows the elements: which texts are wrapped and in which block, which
// old spans go and which "kobo." ids are removed.
std::expected<std::vector<Block>, std::string> place(std::string_view xhtml, std::vector<Token>& tokens,
                                                     std::string_view book_language) {
  std::vector<Block> blocks;
  std::vector<Frame> stack;
  for (std::size_t index = 0; index < tokens.size(); ++index) {
    Token& token = tokens[index];
    const std::string_view raw = xhtml.substr(token.begin, token.end - token.begin);
    if (token.kind == Kind::Start) {
      Frame frame;
      if (!stack.empty()) frame = stack.back();
      else frame.language = std::string(book_language);
      frame.name = token.name;
      frame.dropped = false;
      const auto attrs = attributes(raw);
      for (const Attribute& attribute : attrs) {
        if (attribute.name == "xml:lang" || attribute.name == "lang") frame.language = std::string(attribute.value);
      }
      for (const Attribute& attribute : attrs) {
        if (token.name == "span" && attribute.name == "class" && has_class(attribute.value, "koboSpan")) {
          token.drop = true;
          frame.dropped = true;
        }
      }
      if (!token.drop) {
        // Every "kobo." id goes. An attribute written right after one,
        // without white space, keeps a blank before it, or it would run
        // into the tag's name or the attribute before.
        std::string tag;
        std::size_t kept = 0;
        for (const Attribute& attribute : attrs) {
          if (attribute.name != "id" || !attribute.value.starts_with("kobo.")) continue;
          tag += raw.substr(kept, attribute.begin - kept);
          const char next = attribute.end < raw.size() ? raw[attribute.end] : '>';
          if (!is_space(next) && next != '>' && next != '/') tag += ' ';
          kept = attribute.end;
        }
        if (kept > 0) {
          tag += raw.substr(kept);
          token.replacement = std::move(tag);
        }
      }
      frame.in_body = frame.in_body || token.name == "body";
      frame.skip = frame.skip || is_skipped(token.name);
      if (is_block(token.name) && frame.in_body && !frame.skip) {
        frame.block = static_cast<int>(blocks.size());
        blocks.push_back(Block{.language = frame.language});
      }
      if (!token.self_closing) stack.push_back(std::move(frame));
    } else if (token.kind == Kind::End) {
      if (stack.empty()) return std::unexpected("</" + token.name + "> closes nothing");
      if (stack.back().name != token.name)
        return std::unexpected("</" + token.name + "> closes <" + stack.back().name + ">");
      token.drop = stack.back().dropped;
      stack.pop_back();
    } else if (token.kind == Kind::Text && !stack.empty()) {
      const Frame& frame = stack.back();
      if (frame.in_body && !frame.skip && frame.block >= 0) {
        token.block = frame.block;
        blocks[static_cast<std::size_t>(frame.block)].tokens.push_back(index);
      }
    }
  }
  return blocks;
}

// The character a reference stands for, for finding sentences; one that
// isn't XML's own counts as an object character.
UChar32 reference_char(std::string_view name) {
  if (name == "amp") return '&';
  if (name == "lt") return '<';
  if (name == "gt") return '>';
  if (name == "quot") return '"';
  if (name == "apos") return '\'';
  if (name.size() > 1 && name[0] == '#') {
    const bool hex = name[1] == 'x' || name[1] == 'X';
    std::uint32_t value = 0;
    const std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty() || digits.size() > 8) return 0xFFFC;
    for (char c : digits) {
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) return 0xFFFC;
      value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
    }
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0xFFFD;
    return static_cast<UChar32>(value);
  }
  return 0xFFFC;
}

// Appends a text's characters to its block and gives, for each character
// it appended, where it starts in the block's text and in the document.
std::vector<std::pair<std::int32_t, std::size_t>> append_text(std::string_view xhtml, const Token& token,
                                                              icu::UnicodeString& text) {
  std::vector<std::pair<std::int32_t, std::size_t>> starts;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(xhtml.data());
  std::size_t pos = token.begin;
  while (pos < token.end) {
    starts.emplace_back(text.length(), pos);
    if (xhtml[pos] == '&') {
      const std::size_t semicolon = xhtml.find(';', pos);
      if (semicolon != std::string_view::npos && semicolon < token.end && semicolon - pos <= 32) {
        text.append(reference_char(xhtml.substr(pos + 1, semicolon - pos - 1)));
        pos = semicolon + 1;
        continue;
      }
    }
    std::int32_t offset = static_cast<std::int32_t>(pos);
    UChar32 c = 0;
    U8_NEXT(bytes, offset, static_cast<std::int32_t>(token.end), c);
    text.append(c < 0 ? UChar32{0xFFFD} : c);
    pos = static_cast<std::size_t>(offset);
  }
  return starts;
}

// The sentence iterator for a language tag, standard suppressions on.
std::unique_ptr<icu::BreakIterator> sentence_iterator(const std::string& language) {
  std::string id;
  for (char c : language) {
    if (c == '-') id += '_';
    else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') id += c;
  }
  id += "@ss=standard";
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> iterator(icu::BreakIterator::createSentenceInstance(icu::Locale(id.c_str()), status));
  if (U_FAILURE(status)) {
    status = U_ZERO_ERROR;
    iterator.reset(icu::BreakIterator::createSentenceInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) iterator.reset();
  }
  return iterator;
}

// Marks the sentence breaks that fall inside a block's texts.
std::expected<void, std::string> cut_sentences(std::string_view xhtml, std::vector<Token>& tokens,
                                               std::vector<Block>& blocks) {
  std::map<std::string, std::unique_ptr<icu::BreakIterator>> iterators;
  for (Block& block : blocks) {
    if (block.tokens.empty()) continue;
    struct Span {
      std::size_t token;
      std::int32_t begin;
      std::int32_t end;
      std::vector<std::pair<std::int32_t, std::size_t>> starts;
    };
    std::vector<Span> spans;
    for (std::size_t index : block.tokens) {
      Span span{.token = index, .begin = block.text.length()};
      span.starts = append_text(xhtml, tokens[index], block.text);
      span.end = block.text.length();
      spans.push_back(std::move(span));
    }
    auto& iterator = iterators[block.language];
    if (!iterator) iterator = sentence_iterator(block.language);
    if (!iterator) return std::unexpected("ICU has no sentence breaks");
    iterator->setText(block.text);
    std::size_t current = 0;
    for (std::int32_t boundary = iterator->next(); boundary != icu::BreakIterator::DONE; boundary = iterator->next()) {
      while (current < spans.size() && spans[current].end <= boundary) ++current;
      if (current == spans.size()) break;
      const Span& span = spans[current];
      if (boundary <= span.begin) continue;
      auto at = std::lower_bound(span.starts.begin(), span.starts.end(), std::pair{boundary, std::size_t{0}});
      if (at != span.starts.end()) tokens[span.token].cuts.push_back(at->second);
    }
    block.text.remove();
  }
  return {};
}

bool all_space(std::string_view text) {
  return std::all_of(text.begin(), text.end(), is_space);
}

}  // namespace

std::expected<std::string, std::string> add_kobo_spans(std::string_view xhtml, std::string_view book_language) {
  auto tokens = tokenize(xhtml);
  if (!tokens) return std::unexpected(tokens.error());
  auto blocks = place(xhtml, *tokens, book_language);
  if (!blocks) return std::unexpected(blocks.error());
  if (auto cut = cut_sentences(xhtml, *tokens, *blocks); !cut) return std::unexpected(cut.error());

  std::string out;
  out.reserve(xhtml.size() + xhtml.size() / 4);
  int numbered = 0;
  for (const Token& token : *tokens) {
    if (token.drop) continue;
    if (token.replacement) {
      out += *token.replacement;
      continue;
    }
    if (token.block < 0) {
      out += xhtml.substr(token.begin, token.end - token.begin);
      continue;
    }
    Block& block = (*blocks)[static_cast<std::size_t>(token.block)];
    std::size_t begin = token.begin;
    for (std::size_t i = 0; i <= token.cuts.size(); ++i) {
      const std::size_t end = i < token.cuts.size() ? token.cuts[i] : token.end;
      const std::string_view piece = xhtml.substr(begin, end - begin);
      begin = end;
      if (piece.empty()) continue;
      if (all_space(piece)) {
        out += piece;
        continue;
      }
      if (block.number == 0) block.number = ++numbered;
      out += "<span class=\"koboSpan\" id=\"kobo.";
      out += std::to_string(block.number);
      out += '.';
      out += std::to_string(++block.fragments);
      out += "\">";
      out += piece;
      out += "</span>";
    }
  }
  return out;
}

}  // namespace tresslin
