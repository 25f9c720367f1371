// Finding a passage that someone typed, "case and spacing aside", in an
// edition's EPUB: every place where it stands, in reading order, each as the
// locator a highlight or bookmark stores (the chapter's href in locator
// form, where it falls in the chapter and in the book, its position number,
// and 32 characters of context on each side).
//
// The search runs over each chapter's text as read_xhtml_text gives it,
// uncleaned, so that a place's offsets and context are those of that text.
// Letter case, accents and the amount of white space don't matter;
// compatibility forms do (a ligature is not its letters).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/epub/open_edition.h"
#include "format/locator.h"

namespace quelp::core {

// The search form of a text: each character lower-cased on its own (the
// full mapping), decomposed canonically and stripped of its marks; each run
// of white space one space. `source` gives, for each character of the form,
// the index of the character of the text it came from.
struct SearchForm {
  std::u32string chars;
  std::vector<std::uint32_t> source;
};
SearchForm normalize_for_search(std::u32string_view text);

// Places kept by a search, and the context stored on each side of one.
inline constexpr std::size_t kMaxPassagePlaces = 500;

// The places where `passage` (trimmed) stands in the book, in reading order
// and without overlaps, at most 500; `positions` is the edition's positions
// list. A passage of only white space stands nowhere. Chapters that cannot
// be read are left out.
std::vector<format::Locator> find_passage_places(const OpenedEpub& epub, const std::vector<format::Locator>& positions,
                                                 std::string_view passage);

}  // namespace quelp::core
