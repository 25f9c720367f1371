#include "core/kobo/kobo_placing.h"

#include <algorithm>

#include "core/epub/locator.h"
#include "core/epub/mod.h"
#include "core/epub/text.h"
#include "core/kobo/nickel_read.h"
#include "format/edition_file.h"
#include "format/text_helpers.h"
#include "format/unicode.h"

namespace quelp::core {

KoboChapterText kobo_chapter_text(std::string_view xhtml) {
  KoboChapterText chapter;
  // The text read so far only grows, so its characters are counted on from
  // where the last span left off: once over the chapter, not once per span.
  std::size_t counted_bytes = 0;
  std::size_t counted_chars = 0;
  chapter.text = read_xhtml_text(xhtml, [&](const format::XmlEvent &tag, std::string_view so_far) {
    std::optional<std::string> id = xml_element_id(tag);
    if (!id || !id->starts_with("kobo.")) return;
    if (so_far.size() >= counted_bytes) {
      counted_chars += char_count(so_far.substr(counted_bytes));
    } else {
      counted_chars = char_count(so_far);
    }
    counted_bytes = so_far.size();
    chapter.spans.emplace_back(std::move(*id), counted_chars);
  });
  chapter.cleaned_offsets = cleaned_text_offsets(chapter.text);
  chapter.cleaned = format::clean_and_trim_text(chapter.text);
  return chapter;
}

std::string kobo_chapter_path(std::string_view href) {
  while (href.starts_with('/')) href.remove_prefix(1);
  return format::percent_decode(href_without_fragment(href));
}

std::optional<KoboPosition> place_locator_in_chapter(std::string_view book_path, std::string_view package_folder,
                                                     const format::Locator &locator, const KoboChapterText &chapter) {
  if (chapter.spans.empty()) return std::nullopt;
  KoboPosition position;
  position.chapter_path = kobo_chapter_path(locator.href);
  std::string_view inside = position.chapter_path;
  if (!package_folder.empty()) {
    if (inside.size() <= package_folder.size() || !inside.starts_with(package_folder) ||
        inside[package_folder.size()] != '/')
      return std::nullopt;
    inside.remove_prefix(package_folder.size() + 1);
  }

  const LocatorMatch match = find_locator_in_text(std::string_view(chapter.cleaned), locator);
  const std::size_t s = match.range.start;
  const std::size_t e = match.range.end;
  // Back from the cleaned text to the text as collected: the first count
  // whose cleaned offset reaches the passage's ends.
  const std::vector<std::size_t> &offsets = chapter.cleaned_offsets;
  const std::size_t n = offsets.size() - 1;
  auto first_reaching = [&](std::size_t target) {
    return static_cast<std::size_t>(std::lower_bound(offsets.begin(), offsets.end(), target) - offsets.begin());
  };
  std::size_t a = std::min(first_reaching(s), n);
  if (a < n) {
    const std::u32string chars = text_chars(chapter.text);
    while (a < n && format::is_white_space(chars[a])) ++a;
  }
  std::size_t z = std::max(std::min(first_reaching(e), n), a);

  // The last span that starts at or before a count (strictly before, for
  // the end), or else the first.
  auto span_at = [&](std::size_t count, bool strict) {
    std::size_t found = 0;
    for (std::size_t i = 0; i < chapter.spans.size(); ++i) {
      const std::size_t at = chapter.spans[i].second;
      if (strict ? at < count : at <= count) found = i;
      else break;
    }
    return chapter.spans[found];
  };
  const auto &[start_id, start_at] = span_at(a, false);
  position.start_span = start_id;
  position.start_offset = a > start_at ? a - start_at : 0;
  if (e <= s) {
    position.end_span = position.start_span;
    position.end_offset = position.start_offset;
  } else {
    const auto &[end_id, end_at] = span_at(z, true);
    position.end_span = end_id;
    position.end_offset = z > end_at ? z - end_at : 0;
  }
  position.content = "/mnt/onboard/" + std::string(book_path) + "!" + std::string(package_folder) + "!" +
                     std::string(inside);
  return position;
}

std::optional<KoboPosition> place_annotation_on_kobo(std::string_view book_path, std::string_view package_folder,
                                                     const format::Locator &locator, const std::string &book_file) {
  auto xhtml = read_kepub_entry_text(book_file, kobo_chapter_path(locator.href));
  if (!xhtml) return std::nullopt;
  return place_locator_in_chapter(book_path, package_folder, locator, kobo_chapter_text(*xhtml));
}

}  // namespace quelp::core
