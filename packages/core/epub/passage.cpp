#include "core/epub/passage.h"

#include <algorithm>
#include <unordered_map>

#include "core/epub/locator.h"
#include "core/epub/mod.h"
#include "core/epub/text.h"
#include "format/text_helpers.h"
#include "format/unicode.h"
#include "format/utf8.h"

namespace quelp::core {

namespace {

bool is_search_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return format::is_white_space(c);
}

// What one character other than white space becomes in the search form.
std::u32string fold_char(char32_t c) {
  std::string lower;
  format::append_lowercase_char(lower, c);
  std::u32string out;
  for (char32_t d : text_chars(format::to_nfd(lower)))
    if (!format::is_mark(d)) out.push_back(d);
  return out;
}

}  // namespace

SearchForm normalize_for_search(std::u32string_view text) {
  SearchForm form;
  form.chars.reserve(text.size());
  form.source.reserve(text.size());
  std::unordered_map<char32_t, std::u32string> folded;  // characters beyond ASCII, as met
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    const auto index = static_cast<std::uint32_t>(i);
    if (is_search_space(c)) {
      if (form.chars.empty() || form.chars.back() != U' ') {
        form.chars.push_back(U' ');
        form.source.push_back(index);
      }
    } else if (c < 0x80) {
      form.chars.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
      form.source.push_back(index);
    } else {
      auto found = folded.find(c);
      if (found == folded.end()) found = folded.emplace(c, fold_char(c)).first;
      for (char32_t d : found->second) {
        form.chars.push_back(d);
        form.source.push_back(index);
      }
    }
  }
  return form;
}

namespace {

struct ChapterSpan {
  double start = 0;  // where the chapter begins in the book
  double end = 1;
  std::vector<const format::Locator*> positions;
};

ChapterSpan chapter_span(const std::vector<format::Locator>& positions, std::string_view href) {
  ChapterSpan span;
  std::size_t last = 0;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (positions[i].href != href) continue;
    span.positions.push_back(&positions[i]);
    last = i;
  }
  if (span.positions.empty()) return span;
  span.start = span.positions.front()->locations.total_progression.value_or(0);
  if (last + 1 < positions.size()) span.end = positions[last + 1].locations.total_progression.value_or(1);
  return span;
}

// The number of the last of the chapter's positions that begins at or before
// the fraction, else of its first.
std::optional<std::uint32_t> position_at(const ChapterSpan& span, double fraction) {
  if (span.positions.empty()) return std::nullopt;
  const format::Locator* chosen = span.positions.front();
  for (const format::Locator* p : span.positions)
    if (p->locations.progression <= fraction) chosen = p;
  return chosen->locations.position;
}

}  // namespace

std::vector<format::Locator> find_passage_places(const OpenedEpub& epub, const std::vector<format::Locator>& positions,
                                                 std::string_view passage) {
  std::vector<format::Locator> places;
  const SearchForm typed = normalize_for_search(text_chars(format::trim_white_space(passage)));
  std::u32string_view needle = typed.chars;
  while (needle.starts_with(U' ')) needle.remove_prefix(1);
  while (needle.ends_with(U' ')) needle.remove_suffix(1);
  if (needle.empty()) return places;

  for (const SpineItem& item : epub.spine) {
    if (places.size() >= kMaxPassagePlaces) break;
    if (item.media_type.find("html") == std::string::npos) continue;
    auto xhtml = read_epub_xml_entry(epub.archive, item.path);
    if (!xhtml) continue;
    const std::u32string text = text_chars(read_xhtml_text(*xhtml));
    const double count = static_cast<double>(std::max<std::size_t>(text.size(), 1));
    const std::string href = format::encode_href_path(item.path);
    const ChapterSpan span = chapter_span(positions, href);
    const SearchForm form = normalize_for_search(text);
    const std::u32string_view haystack = form.chars;

    std::size_t found_here = 0;
    for (std::size_t at = haystack.find(needle); at != std::u32string_view::npos && found_here < kMaxPassagePlaces;
         at = haystack.find(needle, at + needle.size())) {
      ++found_here;
      const std::size_t start = form.source[at];
      const std::size_t end = form.source[at + needle.size() - 1] + 1;
      const double fraction = static_cast<double>(start) / count;
      format::Locator place;
      place.href = href;
      place.type = item.media_type;
      place.locations.progression = fraction;
      place.locations.total_progression = span.start + fraction * (span.end - span.start);
      place.locations.position = position_at(span, fraction);
      place.text = locator_text_around(std::u32string_view(text), start, end);
      places.push_back(std::move(place));
    }
  }
  if (places.size() > kMaxPassagePlaces) places.resize(kMaxPassagePlaces);
  return places;
}

}  // namespace quelp::core
