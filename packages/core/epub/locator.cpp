#include "core/epub/locator.h"

#include <algorithm>
#include <cmath>
#include <cwchar>

#include "core/epub/text.h"
#include "format/edition_file.h"

namespace quelp::core {

static_assert(sizeof(wchar_t) == sizeof(char32_t), "wmemchr scans 32-bit characters");

std::size_t progression_index(double progression, std::size_t length) {
  if (std::isnan(progression)) progression = 0;
  progression = std::clamp(progression, 0.0, 1.0);
  return std::min(length, static_cast<std::size_t>(progression * static_cast<double>(length)));
}

std::vector<std::size_t> find_occurrences(std::u32string_view text, std::u32string_view needle, std::size_t limit) {
  std::vector<std::size_t> found;
  const std::size_t m = needle.size();
  if (m == 0 || m > text.size() || limit == 0) return found;
  // Knuth-Morris-Pratt: after a mismatch the needle falls back to its
  // longest proper border, so no character of the text is read twice.
  std::vector<std::size_t> border(m, 0);
  for (std::size_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && needle[i] != needle[k]) k = border[k - 1];
    if (needle[i] == needle[k]) ++k;
    border[i] = k;
  }
  for (std::size_t i = 0, k = 0; i < text.size(); ++i) {
    if (k == 0) {
      // Nothing matched yet: skip to the next place the needle can start
      // (wmemchr is the C library's vectorised scan for 32-bit units).
      const auto *at = std::wmemchr(reinterpret_cast<const wchar_t *>(text.data()) + i,
                                    static_cast<wchar_t>(needle[0]), text.size() - i);
      if (at == nullptr) break;
      i = static_cast<std::size_t>(at - reinterpret_cast<const wchar_t *>(text.data()));
    }
    while (k > 0 && text[i] != needle[k]) k = border[k - 1];
    if (text[i] == needle[k]) ++k;
    if (k == m) {
      found.push_back(i + 1 - m);
      if (found.size() >= limit) break;
      k = border[k - 1];
    }
  }
  return found;
}

format::Text locator_text_around(std::u32string_view text, std::size_t start, std::size_t end) {
  const std::size_t length = text.size();
  const std::size_t s = std::min(start, length);
  const std::size_t e = std::max(s, std::min(end, length));
  auto part = [&](std::size_t from, std::size_t to) -> std::optional<std::string> {
    if (from >= to) return std::nullopt;
    return chars_text(text.substr(from, to - from));
  };
  format::Text out;
  out.before = part(s - std::min(s, kLocatorContextChars), s);
  out.highlight = part(s, e);
  out.after = part(e, std::min(e + kLocatorContextChars, length));
  return out;
}

format::Text locator_text_around(std::string_view text, std::size_t start, std::size_t end) {
  return locator_text_around(std::u32string_view(text_chars(text)), start, end);
}

namespace {

struct Score {
  std::size_t matched = 0;   // context characters equal to the stored ones
  std::size_t distance = 0;  // from the progression's estimate
};

Score score_locator_candidate(CharRange candidate, std::u32string_view text, std::u32string_view before,
                              std::u32string_view after, std::size_t estimate) {
  Score score;
  for (std::size_t i = 0; i < candidate.start && i < before.size(); ++i) {
    if (text[candidate.start - 1 - i] != before[before.size() - 1 - i]) break;
    ++score.matched;
  }
  for (std::size_t i = 0; candidate.end + i < text.size() && i < after.size(); ++i) {
    if (text[candidate.end + i] != after[i]) break;
    ++score.matched;
  }
  score.distance = candidate.start > estimate ? candidate.start - estimate : estimate - candidate.start;
  return score;
}

std::u32string cleaned_chars(const std::optional<std::string> &snippet, bool trim) {
  if (!snippet) return {};
  return text_chars(trim ? format::clean_and_trim_text(*snippet) : format::clean_text_chars(*snippet));
}

// Cleaned snippets hold no white space but single blanks.
std::u32string_view trim_blanks_start(std::u32string_view text) {
  while (!text.empty() && text.front() == U' ') text.remove_prefix(1);
  return text;
}
std::u32string_view trim_blanks_end(std::u32string_view text) {
  while (!text.empty() && text.back() == U' ') text.remove_suffix(1);
  return text;
}

}  // namespace

LocatorMatch find_locator_in_text(std::u32string_view text, const format::Locator &locator) {
  const std::size_t length = text.size();
  const std::size_t estimate = progression_index(locator.locations.progression, length);
  const LocatorMatch estimated{{estimate, estimate}, false};

  const std::u32string highlight = cleaned_chars(locator.text.highlight, true);
  const std::u32string before = cleaned_chars(locator.text.before, false);
  const std::u32string after = cleaned_chars(locator.text.after, false);

  std::vector<CharRange> candidates;
  if (!highlight.empty()) {
    for (std::size_t i : find_occurrences(text, highlight)) candidates.push_back({i, i + highlight.size()});
    if (candidates.empty()) return estimated;
  } else {
    if (before.empty() && after.empty()) return estimated;
    for (std::size_t i : find_occurrences(text, before + after)) {
      const std::size_t point = i + before.size();
      candidates.push_back({point, point});
    }
    if (candidates.empty()) {
      const std::u32string_view after_trimmed = trim_blanks_start(after);
      for (std::size_t i : find_occurrences(text, after_trimmed)) candidates.push_back({i, i});
      const std::u32string_view before_trimmed = trim_blanks_end(before);
      for (std::size_t i : find_occurrences(text, before_trimmed)) {
        const std::size_t point = i + before_trimmed.size();
        candidates.push_back({point, point});
      }
    }
  }
  if (candidates.empty()) return estimated;

  CharRange best = candidates.front();
  Score best_score = score_locator_candidate(best, text, before, after, estimate);
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    const Score score = score_locator_candidate(candidates[i], text, before, after, estimate);
    if (score.matched > best_score.matched ||
        (score.matched == best_score.matched && score.distance <= best_score.distance)) {
      best = candidates[i];
      best_score = score;
    }
  }
  return {best, true};
}

LocatorMatch find_locator_in_text(std::string_view text, const format::Locator &locator) {
  return find_locator_in_text(std::u32string_view(text_chars(text)), locator);
}

}  // namespace quelp::core
