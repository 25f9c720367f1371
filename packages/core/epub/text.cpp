#include "core/epub/text.h"

#include <algorithm>

#include "core/epub/mod.h"
#include "core/epub/open_edition.h"
#include "core/epub/opf.h"
#include "format/edition_file.h"
#include "format/text_helpers.h"
#include "format/unicode.h"
#include "format/utf8.h"
#include "format/xml.h"

namespace quelp::core {

using format::XmlEventKind;

namespace {

// Where the character at `pos` ends; an invalid sequence counts as one.
std::size_t char_end(std::string_view text, std::size_t pos) {
  if (auto decoded = format::decode_utf8(text, pos)) return pos + decoded->length;
  return pos + std::max<std::size_t>(1, format::invalid_utf8_length(text, pos));
}

}  // namespace

std::u32string text_chars(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    if (auto decoded = format::decode_utf8(text, pos)) {
      out.push_back(decoded->code_point);
      pos += decoded->length;
    } else {
      out.push_back(U'\uFFFD');
      pos += std::max<std::size_t>(1, format::invalid_utf8_length(text, pos));
    }
  }
  return out;
}

std::string chars_text(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) format::append_utf8(out, c);
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) pos = char_end(text, pos);
  return count;
}

namespace {

// What a reference in chapter text stands for: a character reference or one
// of the five XML entities, else an HTML5 named reference; else nothing.
void append_reference(std::string& out, std::string_view name) {
  if (auto text = format::xml_reference_text(name)) {
    out += *text;
    return;
  }
  std::string with_semicolon(name);
  with_semicolon += ';';
  if (auto text = format::html_named_reference(with_semicolon)) out += *text;
}

}  // namespace

std::string read_xhtml_text(std::string_view xhtml) { return read_xhtml_text(xhtml, {}); }

std::string read_xhtml_text(std::string_view xhtml, const ElementVisitor& at_element) {
  format::XmlReader reader(xhtml, format::XmlReaderOptions{.check_end_tags = false});
  std::string out;
  bool inside_body = false;
  long skip = 0;  // open script and style elements; stray end tags take it below zero
  for (;;) {
    auto event = reader.next();
    if (!event || event->kind == XmlEventKind::Eof) return out;
    const bool reading = inside_body && skip <= 0;
    switch (event->kind) {
      case XmlEventKind::Start:
      case XmlEventKind::End: {
        const int step = event->kind == XmlEventKind::Start ? 1 : -1;
        const std::string_view local = event->local_name();
        if (local == "body")
          inside_body = step > 0;
        else if (local == "script" || local == "style")
          skip += step;
        if (at_element && step > 0 && inside_body) at_element(*event, out);
        break;
      }
      case XmlEventKind::Empty:
        if (at_element && inside_body) at_element(*event, out);
        break;
      case XmlEventKind::Text:
        if (reading) out += event->raw;
        break;
      case XmlEventKind::CData:
        if (reading) out += event->body;
        break;
      case XmlEventKind::Reference:
        if (reading) append_reference(out, event->name);
        break;
      default:
        break;
    }
  }
}

std::optional<std::string> chapter_text(const OpenedEpub& epub, const SpineItem& item) {
  if (item.media_type.find("html") == std::string::npos) return std::nullopt;
  auto xhtml = read_epub_xml_entry(epub.archive, item.path);
  if (!xhtml) return std::nullopt;
  return format::clean_and_trim_text(read_xhtml_text(*xhtml));
}

std::vector<std::optional<std::string>> chapter_texts(const OpenedEpub& epub) {
  std::vector<std::optional<std::string>> texts;
  texts.reserve(epub.spine.size());
  for (const SpineItem& item : epub.spine) texts.push_back(chapter_text(epub, item));
  return texts;
}

std::size_t cleaned_text_offset(std::string_view raw, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t taken = 0; end < raw.size() && taken < count; ++taken) end = char_end(raw, end);
  // The prefix's white space as cleaning leaves it: a trailing run is one
  // blank, which becomes the space before what follows in the whole text.
  const std::string cleaned = format::clean_text_chars(raw.substr(0, end));
  const std::string trimmed = format::clean_and_trim_text(raw.substr(0, end));
  const bool ends_in_space = !cleaned.empty() && cleaned.back() == ' ';
  return char_count(trimmed) + (ends_in_space && !trimmed.empty() ? 1 : 0);
}

std::vector<std::size_t> cleaned_text_offsets(std::string_view raw) {
  // Cleaning makes every run of white space one blank and trims both ends,
  // so the offset after a prefix is the characters kept so far, plus the
  // blank that a trailing run becomes once something follows it.
  std::vector<std::size_t> offsets;
  offsets.reserve(raw.size() + 1);
  std::size_t kept = 0;
  bool in_space = false;
  offsets.push_back(0);
  for (std::size_t pos = 0; pos < raw.size();) {
    const std::size_t next = char_end(raw, pos);
    char32_t c = 0xFFFD;
    if (auto decoded = format::decode_utf8(raw, pos)) c = decoded->code_point;
    // U+0085 is white space, but cleaning makes it the ellipsis that
    // Windows-1252 gives that byte.
    if (c != 0x85 && format::is_white_space(c)) {
      in_space = true;
    } else {
      if (in_space && kept > 0) ++kept;
      ++kept;
      in_space = false;
    }
    offsets.push_back(kept + (in_space && kept > 0 ? 1 : 0));
    pos = next;
  }
  return offsets;
}

std::vector<format::Locator> edition_positions(const OpenedEpub& epub) {
  constexpr std::uint64_t kBytesPerPosition = 1024;
  constexpr std::uint64_t kMaxPositionsPerItem = 100000;
  const bool fixed_layout = is_fixed_layout(epub.package);

  std::vector<std::uint64_t> counts;
  counts.reserve(epub.spine.size());
  std::uint64_t total = 0;
  for (const SpineItem& item : epub.spine) {
    std::uint64_t n = 1;
    if (!fixed_layout) {
      const auto index = epub.archive.find(item.path);
      const std::uint64_t size = index ? epub.archive.entry(*index).compressed_size : 0;
      n = std::clamp<std::uint64_t>((size + kBytesPerPosition - 1) / kBytesPerPosition, 1, kMaxPositionsPerItem);
    }
    counts.push_back(n);
    total += n;
  }

  std::vector<format::Locator> positions;
  positions.reserve(total);
  std::uint32_t number = 0;
  for (std::size_t i = 0; i < epub.spine.size(); ++i) {
    const SpineItem& item = epub.spine[i];
    const std::string href = format::encode_href_path(item.path);
    for (std::uint64_t k = 0; k < counts[i]; ++k) {
      format::Locator locator;
      locator.href = href;
      locator.type = item.media_type;
      ++number;
      locator.locations.position = number;
      locator.locations.progression = static_cast<double>(k) / static_cast<double>(counts[i]);
      locator.locations.total_progression = static_cast<double>(number - 1) / static_cast<double>(total);
      positions.push_back(std::move(locator));
    }
  }
  return positions;
}

std::optional<std::size_t> spine_index_of_href(const std::vector<SpineItem>& spine, std::string_view href) {
  while (href.starts_with('/')) href.remove_prefix(1);
  const std::string path = format::percent_decode(href_without_fragment(href));
  for (std::size_t i = 0; i < spine.size(); ++i)
    if (spine[i].path == path) return i;
  return std::nullopt;
}

}  // namespace quelp::core
