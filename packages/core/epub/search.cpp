#include "core/epub/search.h"

#include <string.h>

#include <algorithm>

#include "core/epub/text.h"
#include "format/edition_file.h"
#include "format/result.h"
#include "format/text_helpers.h"

namespace quelp::core {

FoldedText fold_quote_punctuation(std::u32string_view text) {
  // Sized once: each ellipsis takes three places.
  const std::size_t ellipses = static_cast<std::size_t>(std::count(text.begin(), text.end(), U'\u2026'));
  FoldedText folded;
  folded.chars.resize(text.size() + 2 * ellipses);
  folded.source.resize(folded.chars.size());
  std::size_t out = 0;
  auto put = [&](char32_t c, std::size_t from) {
    folded.chars[out] = c;
    folded.source[out] = static_cast<std::uint32_t>(from);
    ++out;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    if ((c >= U'\u2018' && c <= U'\u201B') || c == U'\u2032') {
      put(U'\'', i);
    } else if ((c >= U'\u201C' && c <= U'\u201F') || c == U'\u2033') {
      put(U'"', i);
    } else if ((c >= U'\u2010' && c <= U'\u2015') || c == U'\u2212') {
      put(U'-', i);
    } else if (c == U'\u2026') {
      for (int k = 0; k < 3; ++k) put(U'.', i);
    } else {
      put(c, i);
    }
  }
  return folded;
}

SearchableChapter searchable_chapter(std::string_view cleaned_text) {
  SearchableChapter chapter;
  chapter.text = text_chars(cleaned_text);
  chapter.folded = fold_quote_punctuation(chapter.text);
  chapter.folded_utf8 = chars_text(chapter.folded.chars);
  return chapter;
}

namespace {

struct FoldedQuote {
  std::u32string chars;
  std::string utf8;
};

FoldedQuote folded_quote(std::string_view quote) {
  FoldedQuote folded{fold_quote_punctuation(text_chars(format::clean_and_trim_text(quote))).chars, {}};
  folded.utf8 = chars_text(folded.chars);
  return folded;
}

// The quote standing exactly once, as the folded character where it starts;
// none, or more than once. The UTF-8 forms are searched with memmem (linear
// in the worst case, and far faster than a character loop on long texts): a
// match of valid UTF-8 in valid UTF-8 always starts on a character boundary.
std::expected<std::size_t, QuoteMiss> single_occurrence(const SearchableChapter &chapter, std::string_view quote) {
  const std::string &hay = chapter.folded_utf8;
  const void *first = ::memmem(hay.data(), hay.size(), quote.data(), quote.size());
  if (first == nullptr) return std::unexpected(QuoteMiss::NotFound);
  const std::size_t at = static_cast<std::size_t>(static_cast<const char *>(first) - hay.data());
  if (::memmem(hay.data() + at + 1, hay.size() - at - 1, quote.data(), quote.size()) != nullptr)
    return std::unexpected(QuoteMiss::MoreThanOnce);
  std::size_t index = 0;
  for (std::size_t i = 0; i < at; ++i) index += (static_cast<unsigned char>(hay[i]) & 0xC0) != 0x80;
  return index;
}

QuoteSearch search_folded(const SearchableChapter &chapter, const FoldedQuote &quote,
                          std::optional<std::size_t> hint) {
  const FoldedText &folded = chapter.folded;
  const std::size_t m = quote.chars.size();
  std::size_t best = 0;
  if (!hint) {
    best = TRY(single_occurrence(chapter, quote.utf8));
  } else {
    const std::vector<std::size_t> found = find_occurrences(folded.chars, quote.chars);
    if (found.empty()) return std::unexpected(QuoteMiss::NotFound);
    auto distance = [&](std::size_t t) {
      const std::size_t start = folded.source[t];
      return start > *hint ? start - *hint : *hint - start;
    };
    best = found.front();
    for (std::size_t t : found)
      if (distance(t) < distance(best)) best = t;
  }
  return CharRange{folded.source[best], folded.source[best + m - 1] + 1};
}

}  // namespace

QuoteSearch find_quote_in_text(const SearchableChapter &chapter, std::string_view quote,
                               std::optional<std::size_t> hint) {
  const FoldedQuote needle = folded_quote(quote);
  if (needle.chars.empty()) return std::unexpected(QuoteMiss::NotFound);
  return search_folded(chapter, needle, hint);
}

QuoteSearch find_quote_in_text(std::string_view chapter, std::string_view quote, std::optional<std::size_t> hint) {
  return find_quote_in_text(searchable_chapter(chapter), quote, hint);
}

EditionTexts read_edition_texts(const OpenedEpub &epub) {
  EditionTexts texts;
  texts.spine = epub.spine;
  texts.chapters.reserve(epub.spine.size());
  for (const SpineItem &item : epub.spine) {
    std::optional<std::string> text = chapter_text(epub, item);
    texts.chapters.push_back(text ? std::optional(searchable_chapter(*text)) : std::nullopt);
  }
  texts.positions = edition_positions(epub);
  return texts;
}

namespace {

format::Locator quote_locator(const EditionTexts &texts, std::size_t item, CharRange range, bool point) {
  const SpineItem &spine_item = texts.spine[item];
  const std::u32string &text = texts.chapters[item]->text;
  format::Locator locator;
  locator.href = format::encode_href_path(spine_item.path);
  locator.type = spine_item.media_type;
  locator.locations.progression =
      static_cast<double>(range.start) / static_cast<double>(std::max<std::size_t>(text.size(), 1));
  // The chapter's last position at or before this place, else its first.
  const format::Locator *first = nullptr;
  const format::Locator *position = nullptr;
  for (const format::Locator &candidate : texts.positions) {
    if (candidate.href != locator.href) continue;
    if (first == nullptr) first = &candidate;
    if (candidate.locations.progression <= locator.locations.progression) position = &candidate;
  }
  if (position == nullptr) position = first;
  if (position != nullptr) {
    locator.locations.position = position->locations.position;
    locator.locations.total_progression = position->locations.total_progression;
  }
  locator.text = locator_text_around(std::u32string_view(text), range.start, point ? range.start : range.end);
  return locator;
}

}  // namespace

std::expected<format::Locator, QuoteMiss> find_quote_in_edition(const EditionTexts &texts, std::string_view quote,
                                                                const std::optional<format::Locator> &hint,
                                                                bool point) {
  const FoldedQuote needle = folded_quote(quote);
  if (needle.chars.empty()) return std::unexpected(QuoteMiss::NotFound);

  if (hint) {
    const std::optional<std::size_t> item = spine_index_of_href(texts.spine, hint->href);
    if (item && texts.chapters[*item]) {
      const SearchableChapter &chapter = *texts.chapters[*item];
      const std::size_t near = find_locator_in_text(std::u32string_view(chapter.text), *hint).range.start;
      if (QuoteSearch found = search_folded(chapter, needle, near)) return quote_locator(texts, *item, *found, point);
    }
  }

  std::optional<std::pair<std::size_t, CharRange>> place;
  for (std::size_t item = 0; item < texts.chapters.size(); ++item) {
    if (!texts.chapters[item]) continue;
    QuoteSearch found = search_folded(*texts.chapters[item], needle, std::nullopt);
    if (!found) {
      if (found.error() == QuoteMiss::MoreThanOnce) return std::unexpected(QuoteMiss::MoreThanOnce);
      continue;
    }
    // A second chapter holding it settles the answer.
    if (place) return std::unexpected(QuoteMiss::MoreThanOnce);
    place.emplace(item, *found);
  }
  if (!place) return std::unexpected(QuoteMiss::NotFound);
  return quote_locator(texts, place->first, place->second, point);
}

std::expected<format::Locator, QuoteMiss> find_quote_in_edition(const OpenedEpub &epub, std::string_view quote,
                                                                const std::optional<format::Locator> &hint,
                                                                bool point) {
  return find_quote_in_edition(read_edition_texts(epub), quote, hint, point);
}

}  // namespace quelp::core
