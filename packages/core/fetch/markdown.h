// Descriptions written in Markdown, as Open Library writes them, turned into
// the small HTML that look-ups propose: paragraphs with line breaks,
// emphasis, strong emphasis and links. Headings become strong paragraphs,
// quotes emphasised ones, list items paragraphs that begin with their
// number or a bullet; raw HTML is escaped and shown as text, never passed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/json.h"

namespace quelp::core {

struct MarkdownRun {
  std::string text;
  std::optional<std::string> link;
  bool strong = false;
  bool emphasis = false;
};
using MarkdownParagraph = std::vector<MarkdownRun>;

// "&", "<", ">" and '"' as their entities.
std::string escape_html(std::string_view text);

// CommonMark with strikethrough, read into paragraphs of runs.
std::vector<MarkdownParagraph> markdown_paragraphs(std::string_view text);

// The HTML of a description member: a text, or an object whose "value" is
// one; none when it is absent, blank or gives no paragraph.
std::optional<std::string> description_html(const format::JsonValue* member);

}  // namespace quelp::core
