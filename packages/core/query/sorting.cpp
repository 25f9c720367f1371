#include "core/query/sorting.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "core/collation.h"
#include "core/platform/workers.h"
#include "format/unicode.h"
#include "format/utf8.h"

namespace quelp::core {

namespace fmt_ = quelp::format;

namespace {

// ---- Articles ----

constexpr std::array<std::string_view, 3> kEnglish = {"the", "a", "an"};
constexpr std::array<std::string_view, 4> kDutch = {"de", "het", "een", "'t"};
constexpr std::array<std::string_view, 5> kGerman = {"der", "die", "das", "ein", "eine"};
constexpr std::array<std::string_view, 6> kFrench = {"les", "le", "la", "l'", "un", "une"};
constexpr std::array<std::string_view, 6> kSpanish = {"los", "las", "el", "la", "un", "una"};
constexpr std::array<std::string_view, 10> kItalian = {"gli", "il", "lo", "la", "le",
                                                       "i",   "l'", "uno", "una", "un"};
constexpr std::array<std::string_view, 6> kPortuguese = {"os", "as", "o", "a", "um", "uma"};
constexpr std::array<std::string_view, 3> kScandinavian = {"en", "ett", "et"};

std::span<const std::string_view> articles_of(std::string_view code) {
  if (code == "en") return kEnglish;
  if (code == "nl") return kDutch;
  if (code == "de") return kGerman;
  if (code == "fr") return kFrench;
  if (code == "es") return kSpanish;
  if (code == "it") return kItalian;
  if (code == "pt") return kPortuguese;
  if (code == "sv" || code == "da" || code == "no" || code == "nb" || code == "nn") return kScandinavian;
  return {};
}

constexpr std::array<std::string_view, 19> kParticles = {
    "de", "'t",  "du",  "di",  "da",  "la",  "le",  "van", "von",  "der",
    "den", "het", "ten", "ter", "des", "del", "dos", "das", "della"};

constexpr std::array<std::string_view, 7> kSuffixes = {"jr.", "sr.", "iii", "jr", "sr", "ii", "iv"};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The character at `pos`, or none at the end or at a byte that starts none.
std::optional<char32_t> char_at(std::string_view text, std::size_t pos, std::size_t* size = nullptr) {
  if (pos >= text.size()) return std::nullopt;
  std::optional<fmt_::Utf8Char> c = fmt_::decode_utf8(text, pos);
  if (!c) return std::nullopt;
  if (size != nullptr) *size = c->length;
  return c->code_point;
}

// The rest of `v` after a leading article, or none when the article does not
// lead it.
std::optional<std::size_t> rest_after_article(std::string_view v, std::string_view article) {
  const bool elided = article.ends_with('\'');
  std::string_view letters = elided ? article.substr(0, article.size() - 1) : article;
  if (v.size() < letters.size()) return std::nullopt;
  for (std::size_t i = 0; i < letters.size(); ++i)
    if (ascii_lower(v[i]) != letters[i]) return std::nullopt;
  const std::size_t end = letters.size();
  if (end < v.size() && is_continuation_byte(v[end])) return std::nullopt;
  std::size_t size = 0;
  std::optional<char32_t> next = char_at(v, end, &size);
  if (!next) return std::nullopt;
  std::size_t rest;
  if (elided) {
    if (*next != U'\'' && *next != U'\u2019') return std::nullopt;
    rest = end + size;
  } else {
    if (!fmt_::is_white_space(*next)) return std::nullopt;
    rest = v.size() - fmt_::trim_start_white_space(v.substr(end)).size();
  }
  if (rest >= v.size()) return std::nullopt;
  return rest;
}

bool starts_with_lowercase_letter(std::string_view word) {
  std::optional<char32_t> c = char_at(word, 0);
  if (!c) return false;
  return (*c >= U'a' && *c <= U'z') || fmt_::is_lowercase(*c);
}

std::string_view strip_commas(std::string_view word) {
  while (!word.empty() && word.front() == ',') word.remove_prefix(1);
  while (!word.empty() && word.back() == ',') word.remove_suffix(1);
  return word;
}

void append_joined(std::string& out, std::span<const std::string_view> words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(words[i]);
  }
}

}  // namespace

std::string title_sort_key(std::string_view title, std::optional<std::string_view> title_sort_form,
                           std::optional<std::string_view> language_code) {
  if (title_sort_form) {
    std::string_view form = fmt_::trim_white_space(*title_sort_form);
    if (!form.empty()) return std::string(form);
  }
  std::string_view v = fmt_::trim_white_space(title);
  std::string_view code = language_code.value_or("en");
  if (code.size() != 2) return std::string(v);
  for (std::string_view article : articles_of(code)) {
    std::optional<std::size_t> rest = rest_after_article(v, article);
    if (!rest) continue;
    std::string_view article_part = fmt_::trim_end_white_space(v.substr(0, *rest));
    std::string result(v.substr(*rest));
    result.append(", ");
    result.append(article_part);
    return result;
  }
  return std::string(v);
}

bool is_name_particle(std::string_view word) {
  std::string lower = fmt_::to_lowercase(word);
  return std::ranges::find(kParticles, lower) != kParticles.end();
}

std::string name_sort_key(std::string_view name) {
  std::string_view t = fmt_::trim_white_space(name);
  std::vector<std::string_view> words = fmt_::split_white_space(t);
  if (words.empty()) return std::string(t);

  std::optional<std::string_view> suffix;
  if (words.size() >= 3) {
    std::string_view last = strip_commas(words.back());
    std::string lower = fmt_::to_lowercase(last);
    if (std::ranges::find(kSuffixes, lower) != kSuffixes.end()) {
      suffix = last;
      words.pop_back();
      while (!words.back().empty() && words.back().back() == ',') words.back().remove_suffix(1);
    }
  }
  if (words.size() < 2) return std::string(t);
  for (std::string_view word : words)
    if (word.find(',') != std::string_view::npos) return std::string(t);

  // Words [0, given_end) are given names, [given_end, surname_start) trailing
  // particles, [surname_start, n) the surname. The first word always stays
  // with the given names.
  const std::size_t n = words.size();
  std::size_t surname_start = n - 1;
  if (n > 2) {
    while (surname_start >= 2 && is_name_particle(words[surname_start - 1]) &&
           !starts_with_lowercase_letter(words[surname_start - 1]))
      --surname_start;
  }
  std::size_t given_end = surname_start;
  if (n > 2) {
    while (given_end >= 2 && is_name_particle(words[given_end - 1]) &&
           starts_with_lowercase_letter(words[given_end - 1]))
      --given_end;
  }

  std::span<const std::string_view> all(words);
  std::string result;
  append_joined(result, all.subspan(surname_start));
  result.append(", ");
  append_joined(result, all.subspan(0, given_end));
  if (given_end < surname_start) {
    result.push_back(' ');
    append_joined(result, all.subspan(given_end, surname_start - given_end));
  }
  if (suffix) {
    result.append(", ");
    result.append(*suffix);
  }
  return result;
}

std::string author_sort_key(std::span<const ViewCreator> creators, std::string_view name) {
  for (const ViewCreator& creator : creators) {
    if (!text_eq_folded(creator.name, name)) continue;
    if (creator.file_as && !fmt_::trim_white_space(*creator.file_as).empty()) return *creator.file_as;
    break;
  }
  return name_sort_key(name);
}

std::string series_sort_key(const std::optional<MainSeries>& main_series, std::string_view title_sort) {
  if (!main_series) return "~" + fmt_::to_lowercase(title_sort);
  std::string key = fmt_::to_lowercase(main_series->name);
  if (main_series->position) {
    // The C library's layout: zero-padded to 8, two decimals, "     nan".
    char buffer[64];
    int n = std::snprintf(buffer, sizeof buffer, "%08.2f", *main_series->position);
    if (n > 0) key.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
  }
  return key;
}

bool text_eq_folded(std::string_view a, std::string_view b) {
  return fmt_::to_lowercase(fmt_::trim_white_space(a)) == fmt_::to_lowercase(fmt_::trim_white_space(b));
}

std::string fold_search_text(std::string_view text) {
  if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  std::string decomposed = fmt_::to_nfd(text);
  std::string out;
  out.reserve(decomposed.size());
  std::string_view d = decomposed;
  for (std::size_t pos = 0; pos < d.size();) {
    std::optional<fmt_::Utf8Char> c = fmt_::decode_utf8(d, pos);
    if (!c) {
      fmt_::append_utf8(out, U'\uFFFD');
      pos += std::max<std::size_t>(1, fmt_::invalid_utf8_length(d, pos));
      continue;
    }
    pos += c->length;
    if (c->code_point >= 0x80 && fmt_::is_mark(c->code_point)) continue;
    fmt_::append_lowercase_char(out, c->code_point);
  }
  return out;
}

bool text_contains_folded(std::string_view text, std::string_view needle) {
  std::string folded_needle = fold_search_text(fmt_::trim_white_space(needle));
  if (folded_needle.empty()) return true;
  return fold_search_text(text).find(folded_needle) != std::string::npos;
}

// ---- Collated sorting ----

void sort_with_collator(std::vector<NameCount>& names, bool by_books, std::string_view locale) {
  if (names.size() < 2) return;
  std::shared_ptr<const fmt_::Collator> collator = collator_for_locale(locale);
  std::vector<std::string> keys;
  keys.reserve(names.size());
  for (const NameCount& entry : names) keys.push_back(fmt_::collation_key(*collator, entry.sort_key));
  std::vector<std::uint32_t> order(names.size());
  std::iota(order.begin(), order.end(), 0u);
  std::ranges::stable_sort(order, [&](std::uint32_t a, std::uint32_t b) {
    if (by_books && names[a].books != names[b].books) return names[a].books > names[b].books;
    if (int c = keys[a].compare(keys[b]); c != 0) return c < 0;
    return names[a].name < names[b].name;
  });
  std::vector<NameCount> sorted;
  sorted.reserve(names.size());
  for (std::uint32_t i : order) sorted.push_back(std::move(names[i]));
  names = std::move(sorted);
}

std::vector<NameCount> collect_name_counts(std::span<const NameRow> rows, NameField field,
                                           std::string_view locale) {
  std::vector<NameCount> entries;
  std::unordered_map<std::string, std::size_t> by_key;
  std::unordered_set<std::string> seen_in_row;
  for (const NameRow& row : rows) {
    seen_in_row.clear();
    for (const std::string& raw : row.names) {
      std::string_view name = fmt_::trim_white_space(raw);
      if (name.empty()) continue;
      std::string key = fmt_::to_lowercase(name);
      if (!seen_in_row.insert(key).second) continue;
      auto [found, inserted] = by_key.try_emplace(std::move(key), entries.size());
      if (!inserted) {
        ++entries[found->second].books;
        continue;
      }
      std::string sort_key =
          field == NameField::authors ? author_sort_key(row.creators, name) : std::string(name);
      entries.push_back(NameCount{std::string(name), std::move(sort_key), 1});
    }
  }
  sort_with_collator(entries, false, locale);
  return entries;
}

RowSortKey make_row_sort_key(BooksSort sort, const RowSortFields& row) {
  RowSortKey key;
  key.text = std::string(sort == BooksSort::author ? row.author_sort : row.title_sort);
  switch (sort) {
    case BooksSort::title: break;
    case BooksSort::author: {
      static const std::optional<MainSeries> none;
      key.tie_text = series_sort_key(row.main_series ? *row.main_series : none, row.title_sort);
      break;
    }
    case BooksSort::read: key.rank = row.last_read.value_or(0); break;
    case BooksSort::added: key.rank = row.added.value_or(0); break;
    case BooksSort::rating: key.rank = row.rating.value_or(0); break;
  }
  return key;
}

std::vector<std::uint32_t> sort_row_keys(std::span<const RowSortKey> keys, std::string_view locale) {
  std::vector<std::uint32_t> order(keys.size());
  std::iota(order.begin(), order.end(), 0u);
  if (keys.size() < 2) return order;
  std::shared_ptr<const fmt_::Collator> collator = collator_for_locale(locale);
  std::vector<std::string> collated(keys.size());
  // The keys of many rows are made on workers, each over its own run of rows
  // and with a collator of its own for the same locale.
  const std::size_t workers = std::min(scan_workers(), keys.size() / 512 + 1);
  auto collate_run = [&](std::size_t slot) {
    std::shared_ptr<const fmt_::Collator> own = slot == 0 ? collator : fmt_::make_collator(locale);
    for (std::size_t i = keys.size() * slot / workers; i < keys.size() * (slot + 1) / workers; ++i)
      collated[i] = fmt_::collation_key(*own, keys[i].text);
  };
  if (workers == 1) collate_run(0);
  else run_worker_threads(workers, collate_run, Descriptors::Own);
  std::ranges::stable_sort(order, [&](std::uint32_t a, std::uint32_t b) {
    if (keys[a].rank != keys[b].rank) return keys[a].rank > keys[b].rank;
    if (int c = collated[a].compare(collated[b]); c != 0) return c < 0;
    return keys[a].tie_text < keys[b].tie_text;
  });
  return order;
}

}  // namespace quelp::core
