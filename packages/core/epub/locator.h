// Locators and chapter text, both ways: the text stored around a range of a
// chapter (up to 32 characters before and after, and the passage itself),
// and the range found again from a stored locator. Places are found by
// their text, never by a stored offset; the progression only breaks ties,
// or stands in when the text is not found.
//
// A chapter text here is a cleaned text (core/epub/text.h), and every index
// counts its characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "format/locator.h"

namespace quelp::core {

// Characters from start to end, end exclusive; start == end is a point.
struct CharRange {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const CharRange &, const CharRange &) = default;
};

struct LocatorMatch {
  CharRange range;
  bool exact = false;  // found from the text; false: the progression's estimate
  friend bool operator==(const LocatorMatch &, const LocatorMatch &) = default;
};

// Characters of context kept on each side of a passage.
inline constexpr std::size_t kLocatorContextChars = 32;

// The character a progression names in a text of `length` characters: the
// progression clamped to 0..1 (not a number counts as 0) times the length,
// truncated.
std::size_t progression_index(double progression, std::size_t length);

// Every start of `needle` in `text` in text order, overlapping ones
// included, stopping after `limit` of them; none for an empty needle.
// Linear in the lengths of both.
std::vector<std::size_t> find_occurrences(std::u32string_view text, std::u32string_view needle,
                                          std::size_t limit = SIZE_MAX);

// The passage from start to end (end clamped to the text, start too) and up
// to 32 characters on each side; empty parts are absent.
format::Text locator_text_around(std::u32string_view text, std::size_t start, std::size_t end);
format::Text locator_text_around(std::string_view text, std::size_t start, std::size_t end);

// The range a locator names in a chapter text: the occurrence of its
// highlight (or, for a point, of its before and after texts) whose context
// matches the stored one best, the nearer to the progression among equals
// and the later among those; the progression's estimate when the text is not
// found. Never fails.
LocatorMatch find_locator_in_text(std::u32string_view text, const format::Locator &locator);
LocatorMatch find_locator_in_text(std::string_view text, const format::Locator &locator);

}  // namespace quelp::core
