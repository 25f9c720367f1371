#include "core/fetch/fold.h"

#include "format/unicode.h"
#include "format/utf8.h"

namespace quelp::core {

std::string fold(std::string_view text) {
  const std::string decomposed = format::to_nfd(text);
  std::string lowered;
  lowered.reserve(decomposed.size());
  for (std::size_t pos = 0; pos < decomposed.size();) {
    std::optional<format::Utf8Char> c = format::decode_utf8(decomposed, pos);
    if (!c) {
      lowered += ' ';
      pos += format::invalid_utf8_length(decomposed, pos);
      continue;
    }
    pos += c->length;
    if (format::is_mark(c->code_point)) continue;
    format::append_lowercase_char(lowered, c->code_point);
  }
  std::string out;
  out.reserve(lowered.size());
  bool space = false;
  for (std::size_t pos = 0; pos < lowered.size();) {
    std::optional<format::Utf8Char> c = format::decode_utf8(lowered, pos);
    const std::size_t length = c ? c->length : format::invalid_utf8_length(lowered, pos);
    const bool kept = c && (format::is_alphabetic(c->code_point) || format::is_numeric(c->code_point));
    if (kept) {
      if (space && !out.empty()) out += ' ';
      space = false;
      out.append(lowered, pos, length);
    } else {
      space = true;
    }
    pos += length;
  }
  return out;
}

namespace {

std::string_view main_title(std::string_view title) {
  const std::size_t colon = title.find(':');
  const std::size_t dash = title.find("\u2014");
  return title.substr(0, std::min(colon, dash));
}

}  // namespace

bool same_main_title(std::string_view a, std::string_view b) {
  const std::string folded = fold(main_title(a));
  return !folded.empty() && folded == fold(main_title(b));
}

std::optional<std::string> find_equal_folded_text(std::span<const std::string> texts, std::string_view text) {
  const std::string wanted = fold(text);
  for (const std::string& listed : texts)
    if (fold(listed) == wanted) return listed;
  return std::nullopt;
}

}  // namespace quelp::core
