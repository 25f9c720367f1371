#include "core/library/files/locator_text.h"

#include "core/epub/locator.h"
#include "core/epub/text.h"
#include "core/library/files/edition_edits.h"
#include "core/library/model/lookup.h"

namespace quelp::core {

format::Locator fill_locator_text_at_progression(const LibraryModel &library, BookId book, EditionId edition,
                                                 format::Locator locator) {
  const format::Text &given = locator.text;
  if (given.before || given.highlight || given.after) return locator;
  if (!edition_epub_readable(library, book, edition)) return locator;
  auto epub = open_book_edition_epub(library, book, edition);
  if (!epub) return locator;
  const std::optional<std::size_t> item = spine_index_of_href(epub->spine, locator.href);
  if (!item) return locator;
  const std::optional<std::string> text = chapter_text(*epub, epub->spine[*item]);
  if (!text || text->empty()) return locator;

  const std::u32string chars = text_chars(*text);
  const std::size_t n = chars.size();
  std::size_t position = progression_index(locator.locations.progression, n);
  // Inside a word: on to the start of the next one (or the end).
  if (position > 0 && position < n)
    while (position < n && chars[position - 1] != U' ') ++position;
  locator.text = locator_text_around(std::u32string_view(chars), position, position);
  return locator;
}

}  // namespace quelp::core
