#include "core/epub/kobo_spans.h"

#include <algorithm>
#include <utility>

#include "core/epub/locator.h"
#include "core/epub/mod.h"
#include "core/epub/text.h"
#include "format/edition_file.h"
#include "format/json.h"
#include "format/text_helpers.h"

namespace quelp::core {

namespace {
constexpr char32_t kSpace = U' ';
}

std::optional<format::Locator> xhtml_text_with_kobo_spans(const KoboBookmark& row, std::string_view xhtml,
                                                          std::string_view device_id) {
  std::optional<std::size_t> start;
  std::optional<std::size_t> end;
  const std::string raw = read_xhtml_text(xhtml, [&](const format::XmlEvent& tag, std::string_view so_far) {
    if (start && (end || row.dogear)) return;
    const auto id = xml_element_id(tag);
    if (!id) return;
    if (!start && *id == row.start_span) start = char_count(so_far) + (row.dogear ? 0 : row.start_offset);
    if (!row.dogear && !end && *id == row.end_span) end = char_count(so_far) + row.end_offset;
  });
  if (!start || (!row.dogear && !end)) return std::nullopt;

  const std::size_t length = char_count(raw);
  std::size_t a = std::min(*start, length);
  std::size_t b = row.dogear ? a : std::min(*end, length);
  if (b < a) std::swap(a, b);

  const std::u32string cleaned = text_chars(format::clean_and_trim_text(raw));
  std::size_t s = std::min(cleaned_text_offset(raw, a), cleaned.size());
  std::size_t e = std::min(cleaned_text_offset(raw, b), cleaned.size());
  if (!row.dogear && s < e) {
    while (s < e && cleaned[s] == kSpace) ++s;
    while (e > s && cleaned[e - 1] == kSpace) --e;
  }

  format::Locator locator;
  locator.href = format::encode_href_path(row.chapter_path);
  locator.type = std::string(format::default_locator_type);
  locator.locations.progression = static_cast<double>(a) / static_cast<double>(std::max<std::size_t>(length, 1));
  locator.locations.other_keys.insert_or_assign("x-kobo-bookmark", format::JsonValue(row.bookmark_id));
  locator.locations.other_keys.insert_or_assign("x-kobo-device", format::JsonValue(std::string(device_id)));
  locator.locations.other_keys.insert_or_assign("x-kobo-span", format::JsonValue(row.start_span));
  locator.text = row.dogear ? locator_text_around(std::u32string_view(cleaned), s, s)
                            : locator_text_around(std::u32string_view(cleaned), s, e);
  return locator;
}

}  // namespace quelp::core
