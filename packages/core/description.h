// A book's description as paragraphs of styled text, from plain text or from
// a piece of HTML. Unknown markup is dropped, white space is collapsed as a
// browser would, list items get bullets, and broken markup still gives its
// text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelp::core {

struct DescriptionRun {
  std::string text;
  // The href of the innermost enclosing link that has one.
  std::optional<std::string> link;
  bool bold = false;
  bool italic = false;
  friend bool operator==(const DescriptionRun&, const DescriptionRun&) = default;
};

// Each paragraph is a non-empty list of runs; neighbouring runs never share
// the same bold, italic and link (they are merged into one).
struct Description {
  std::vector<std::vector<DescriptionRun>> paragraphs;
  friend bool operator==(const Description&, const Description&) = default;
};

// Reads a description; a text without any '<' is plain text, split into
// paragraphs at blank lines. Never fails.
Description description_to_text(std::string_view text);

// The text of each paragraph (its runs joined, not trimmed), in order,
// leaving out paragraphs that are only white space.
std::vector<std::string> description_paragraph_texts(const Description& description);

}  // namespace quelp::core
