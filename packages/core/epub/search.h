// Finding a quoted passage in an edition's text, as people type quotes:
// white space collapsed, and straight quotes, hyphens and three full stops
// standing for their typographic forms. Case, accents and everything else
// must match as they stand. A quote found in more than one place is
// ambiguous unless a hint locator says where to look first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/epub/locator.h"
#include "core/epub/open_edition.h"
#include "format/locator.h"

namespace quelp::core {

// A text with its typographic punctuation folded, and for each folded
// character the index of the character it came from (chapter texts come
// from XML parts of at most 16 MiB, so an index fits 32 bits).
struct FoldedText {
  std::u32string chars;
  std::vector<std::uint32_t> source;
};

// ‘ ’ ‚ ‛ and ′ become "'"; “ ” „ ‟ and ″ become '"'; the hyphens and dashes
// U+2010..U+2015 and the minus sign become "-"; an ellipsis becomes three
// full stops. Nothing else changes.
FoldedText fold_quote_punctuation(std::u32string_view text);

enum class QuoteMiss : std::uint8_t { NotFound, MoreThanOnce };

// Where a quote stands in one chapter.
using QuoteSearch = std::expected<CharRange, QuoteMiss>;

// A chapter's cleaned text made ready to be searched many times; the folded
// characters also as UTF-8, for the C library's fast substring search.
struct SearchableChapter {
  std::u32string text;
  FoldedText folded;
  std::string folded_utf8;
};
SearchableChapter searchable_chapter(std::string_view cleaned_text);

// The quote (cleaned, trimmed and folded) in the chapter. With a hint (a
// character index) the occurrence that starts nearest it wins, the earlier
// at equal distance; without one it must occur exactly once.
QuoteSearch find_quote_in_text(const SearchableChapter &chapter, std::string_view quote,
                               std::optional<std::size_t> hint);
QuoteSearch find_quote_in_text(std::string_view chapter, std::string_view quote, std::optional<std::size_t> hint);

// What quote searches need of an opened EPUB, made once and kept while the
// quotes of one file are looked up: the spine, each item's searchable text
// (none for an item without text) and the positions list.
struct EditionTexts {
  std::vector<SpineItem> spine;
  std::vector<std::optional<SearchableChapter>> chapters;  // index for index
  std::vector<format::Locator> positions;
};
EditionTexts read_edition_texts(const OpenedEpub &epub);

// The locator of a quote in the edition: href, type, position, progression,
// total progression and the text around the passage (with `point`, around
// its start only, for a bookmark). The hint locator's chapter is searched
// first, near the place the hint resolves to; then the whole book, where the
// quote must stand in exactly one place.
std::expected<format::Locator, QuoteMiss> find_quote_in_edition(const EditionTexts &texts, std::string_view quote,
                                                                const std::optional<format::Locator> &hint,
                                                                bool point);
std::expected<format::Locator, QuoteMiss> find_quote_in_edition(const OpenedEpub &epub, std::string_view quote,
                                                                const std::optional<format::Locator> &hint,
                                                                bool point);

}  // namespace quelp::core
