#include "core/fetch/isbn.h"

#include <algorithm>

#include "core/epub/cfi.h"
#include "core/epub/open_edition.h"
#include "core/epub/text.h"
#include "format/unicode.h"

namespace quelp::core {
FormatClass format_class(std::string_view text) {
  auto has_any = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != text.npos; });
  };
  if (has_any({"ebook", "e-book", "epub", "digital", "electronic", "kindle", "e-isbn"})) return FormatClass::digital;
  if (has_any({"hardcover", "hardback", "hbk", "paperback", "pbk", "print", "audio", "trade", "mass market", "cloth"}))
    return FormatClass::other_format;
  return FormatClass::unmarked;
}

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// U+2010 or U+2013 at `pos`.
bool is_dash_at(std::string_view text, std::size_t pos) {
  const std::string_view three = text.substr(pos, 3);
  return three == "\u2010" || three == "\u2013";
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct Found {
  std::string isbn;
  std::size_t at;   // of its "isbn"
  std::size_t end;  // of its run
};

}  // namespace

std::vector<std::pair<std::string, FormatClass>> isbns_in_text(std::string_view original) {
  // Positions are found in the lower-cased text, which must keep the
  // original's length.
  std::string text = format::to_lowercase(original);
  if (text.size() != original.size()) text = ascii_lower(original);
  const std::string_view t = text;

  std::vector<Found> found;
  for (std::size_t at = t.find("isbn"); at != t.npos; at = t.find("isbn", at + 4)) {
    std::size_t pos = at + 4;
    for (std::string_view suffix : {"-13", "-10", " 13", " 10"})
      if (t.substr(pos, 3) == suffix) {
        pos += 3;
        break;
      }
    // At most 23 characters that are not digits before the first digit.
    std::size_t skipped = 0;
    while (pos < t.size() && !(t[pos] >= '0' && t[pos] <= '9')) {
      if (!is_continuation(t[pos]) && ++skipped > 23) break;
      ++pos;
    }
    if (pos >= t.size() || !(t[pos] >= '0' && t[pos] <= '9')) continue;
    const std::size_t start = pos;
    while (pos < t.size()) {
      const char c = t[pos];
      if ((c >= '0' && c <= '9') || c == ' ' || c == '-' || c == 'x') ++pos;
      else if (is_dash_at(t, pos)) pos += 3;
      else break;
    }
    std::size_t end = pos;
    while (end > start && (t[end - 1] == ' ' || t[end - 1] == '-')) --end;
    std::optional<std::string> isbn = normalize_isbn(t.substr(start, end - start));
    if (!isbn) continue;
    if (std::any_of(found.begin(), found.end(), [&](const Found& f) { return f.isbn == *isbn; })) continue;
    found.push_back(Found{std::move(*isbn), at, end});
  }

  std::vector<std::pair<std::string, FormatClass>> out;
  for (std::size_t i = 0; i < found.size(); ++i) {
    const Found& f = found[i];
    FormatClass cls = FormatClass::unmarked;
    // The words in brackets after it, blanks before the bracket skipped.
    std::size_t limit = std::min({i + 1 < found.size() ? found[i + 1].at : t.size(), f.end + 24, t.size()});
    limit = format::char_boundary_at_most(t, limit);
    std::string_view after = format::trim_start_white_space(t.substr(f.end, limit > f.end ? limit - f.end : 0));
    if (!after.empty() && (after.front() == '(' || after.front() == '[')) {
      after.remove_prefix(1);
      after = after.substr(0, std::min(after.find(')'), after.find(']')));
      cls = format_class(after);
    }
    if (cls == FormatClass::unmarked) {
      std::size_t from = f.at >= 24 ? f.at - 24 : 0;
      if (i > 0) from = std::max(from, found[i - 1].end);
      while (from < f.at && is_continuation(t[from])) ++from;
      const std::string_view before = t.substr(from, f.at - from);
      if (before.ends_with("e") || before.ends_with("e-")) cls = FormatClass::digital;
      else cls = format_class(before);
    }
    out.emplace_back(f.isbn, cls);
  }
  return out;
}

std::vector<std::size_t> isbn_reading_order(std::size_t n) {
  const std::size_t front = std::min<std::size_t>(n, n >= 15 ? 10 : n >= 10 ? 6 : n >= 6 ? 4 : n >= 3 ? 2 : 1);
  const std::size_t back = std::min<std::size_t>(n - front, n >= 15 ? 5 : n >= 10 ? 4 : n >= 6 ? 2 : 1);
  std::vector<std::size_t> order;
  order.reserve(n);
  for (std::size_t i = 0; i < front; ++i) order.push_back(i);
  for (std::size_t i = 0; i < back; ++i) order.push_back(n - 1 - i);
  for (std::size_t i = front; i + back < n; ++i) order.push_back(i);
  return order;
}

std::expected<std::vector<std::pair<std::string, FormatClass>>, format::FormatError> isbns_in_edition_file(
    const std::string& path) {
  auto epub = open_epub_for_reading(path);
  if (!epub) return std::unexpected(std::move(epub).error());
  for (std::size_t index : isbn_reading_order(epub->spine.size())) {
    auto document = read_epub_resource(*epub, epub->spine[index].path);
    if (!document) continue;
    std::vector<std::pair<std::string, FormatClass>> found = isbns_in_text(read_xhtml_text(document->bytes));
    if (!found.empty()) return found;
  }
  return std::vector<std::pair<std::string, FormatClass>>{};
}

}  // namespace quelp::core
