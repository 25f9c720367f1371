#include "core/tidy/rules.h"

#include <algorithm>
#include <array>
#include <set>

#include <charconv>

#include "core/language.h"
#include "core/metadata_changes.h"
#include "format/unicode.h"
#include "format/utf8.h"

namespace quelp::core {
namespace {

using format::Creator;
using format::Metadata;
using format::MetadataChanges;

TidyProposal creators_proposal(std::vector<Creator> creators, std::string_view rule, std::string_view reason) {
  MetadataChanges changes;
  changes.creators = std::move(creators);
  return tidy_proposal(std::move(changes), rule, TidyField::Creators, reason);
}

TidyProposal genres_proposal(std::vector<std::string> genres, std::string_view rule, std::string_view reason) {
  MetadataChanges changes;
  changes.genres = std::move(genres);
  return tidy_proposal(std::move(changes), rule, TidyField::Genres, reason);
}

// The preferred spelling under the text's key when it differs from the text.
std::optional<std::string> respelled(const SpellingTable &table, const std::string &text) {
  const auto entry = table.find(spelling_key(text));
  if (entry == table.end()) return std::nullopt;
  auto majority = majority_spelling(entry->second);
  if (!majority || *majority == text) return std::nullopt;
  return majority;
}

}  // namespace

std::vector<Creator> non_placeholder_creators(const std::vector<Creator> &creators) {
  static constexpr std::array<std::string_view, 7> kPlaceholders = {
      "user", "admin", "author", "unknown", "calibre", "administrator", "unknown author"};
  std::vector<Creator> kept;
  for (const Creator &creator : creators) {
    const std::string key = spelling_key(creator.name);
    if (key.empty() || std::find(kPlaceholders.begin(), kPlaceholders.end(), key) != kPlaceholders.end()) continue;
    kept.push_back(creator);
  }
  return kept;
}

std::vector<std::string> split_all_at(const std::vector<std::string> &texts, std::string_view separator) {
  std::vector<std::string> pieces;
  for (const std::string &text : texts) {
    std::size_t start = 0;
    while (true) {
      const std::size_t at = text.find(separator, start);
      if (at == std::string::npos) break;
      pieces.push_back(text.substr(start, at - start));
      start = at + separator.size();
    }
    pieces.push_back(text.substr(start));
  }
  return pieces;
}

std::vector<std::string> apply_genre_rules(const std::vector<std::string> &genres, const TidyContext &context) {
  std::vector<std::string> out;
  for (const std::string &genre : genres) {
    const std::string key = spelling_key(genre);
    std::string result = genre;
    for (const auto &[from, to] : context.rename) {
      if (spelling_key(from) == key) {
        result = to;
        break;
      }
    }
    const std::string result_key = spelling_key(result);
    if (std::any_of(context.exclude.begin(), context.exclude.end(),
                    [&](const std::string &excluded) { return spelling_key(excluded) == result_key; }))
      continue;
    if (auto majority = respelled(context.genres_by_key, result)) result = std::move(*majority);
    out.push_back(std::move(result));
  }
  return out;
}

std::vector<std::string> dedupe_by_spelling_key(const std::vector<std::string> &texts) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const std::string &text : texts)
    if (seen.insert(spelling_key(text)).second) out.push_back(text);
  return out;
}

std::optional<TidyProposal> creator_placeholder_rule(const Metadata &edition) {
  std::vector<Creator> kept = non_placeholder_creators(edition.creators);
  if (kept.size() == edition.creators.size()) return std::nullopt;
  return creators_proposal(std::move(kept), "creator-placeholder",
                           "A creator is a placeholder, such as \u201CUnknown\u201D, not a person.");
}

std::optional<TidyProposal> creator_split_rule(const Metadata &edition) {
  static constexpr std::array<std::string_view, 5> kSeparators = {";", " & ", " and ", " And ", " AND "};
  std::vector<Creator> out;
  bool replaced = false;
  for (const Creator &creator : edition.creators) {
    if (creator.name.find(':') != std::string::npos) {
      out.push_back(creator);
      continue;
    }
    std::vector<std::string> pieces{creator.name};
    for (std::string_view separator : kSeparators) pieces = split_all_at(pieces, separator);
    for (std::string &piece : pieces) piece = std::string(format::trim_white_space(piece));
    if (pieces.size() < 2 || std::any_of(pieces.begin(), pieces.end(), [](const std::string &p) { return p.empty(); })) {
      out.push_back(creator);
      continue;
    }
    replaced = true;
    for (const std::string &piece : pieces) {
      Creator split;
      split.roles = creator.roles;
      if (auto turned = natural_name_order(piece)) {
        split.name = std::move(turned->first);
        split.file_as = std::move(turned->second);
      } else {
        split.name = piece;
      }
      out.push_back(std::move(split));
    }
  }
  if (!replaced) return std::nullopt;
  return creators_proposal(std::move(out), "creator-split", "One creator names several people.");
}

std::optional<TidyProposal> name_order_rule(const Metadata &edition) {
  std::vector<Creator> out = edition.creators;
  bool changed = false;
  for (Creator &creator : out) {
    auto turned = natural_name_order(creator.name);
    if (!turned) continue;
    creator.name = std::move(turned->first);
    if (!creator.file_as) creator.file_as = std::move(turned->second);
    changed = true;
  }
  if (!changed) return std::nullopt;
  return creators_proposal(std::move(out), "name-order", "A name is written last name first.");
}

std::optional<TidyProposal> name_spelling_rule(const Metadata &edition, const TidyContext &context) {
  std::vector<Creator> out = edition.creators;
  bool changed = false;
  for (Creator &creator : out) {
    if (!is_principal_creator(creator)) continue;
    if (auto majority = respelled(context.names_by_key, creator.name)) {
      creator.name = std::move(*majority);
      changed = true;
      continue;
    }
    const auto loose = context.names_by_loose_key.find(loose_name_key(creator.name));
    if (loose == context.names_by_loose_key.end()) continue;
    auto majority = majority_spelling(loose->second);
    if (!majority || *majority == creator.name) continue;
    const auto own = loose->second.find(creator.name);
    const unsigned own_count = own == loose->second.end() ? 0 : own->second;
    if (loose->second.at(*majority) <= own_count) continue;
    creator.name = std::move(*majority);
    changed = true;
  }
  if (!changed) return std::nullopt;
  return creators_proposal(std::move(out), "name-spelling", "The library writes this name another way more often.");
}

std::optional<TidyProposal> series_spelling_rule(const Metadata &edition, const TidyContext &context) {
  std::vector<format::Series> out = edition.series;
  bool changed = false;
  for (format::Series &series : out) {
    if (auto majority = respelled(context.series_by_key, series.name)) {
      series.name = std::move(*majority);
      changed = true;
    }
  }
  if (!changed) return std::nullopt;
  MetadataChanges changes;
  changes.series = std::move(out);
  return tidy_proposal(std::move(changes), "series-spelling", TidyField::Series,
                  "The library writes this series another way more often.");
}

std::optional<TidyProposal> genre_split_rule(const Metadata &edition) {
  std::vector<std::string> out;
  bool split = false;
  for (const std::string &genre : edition.genres) {
    if (genre.find("--") != std::string::npos || genre.find('(') != std::string::npos) {
      out.push_back(genre);
      continue;
    }
    std::size_t pieces = 0;
    for (const std::string &piece : split_all_at(split_all_at({genre}, ","), ";")) {
      const std::string_view trimmed = format::trim_white_space(piece);
      if (trimmed.empty()) continue;
      out.emplace_back(trimmed);
      ++pieces;
    }
    if (pieces > 1) split = true;
  }
  if (!split) return std::nullopt;
  return genres_proposal(dedupe_by_spelling_key(out), "genre-split", "A genre is several, joined by commas or semicolons.");
}

std::optional<TidyProposal> genre_rules_rule(const Metadata &edition, const TidyContext &context) {
  std::vector<std::string> out = dedupe_by_spelling_key(apply_genre_rules(edition.genres, context));
  if (out == edition.genres) return std::nullopt;
  return genres_proposal(std::move(out), "genre-rules",
                         "The library's genre rules or its spelling write these otherwise, or a genre is there twice.");
}

// ---- titles

namespace {

constexpr std::string_view kEnDash = "\u2013";
constexpr std::string_view kEmDash = "\u2014";

struct Char {
  char32_t code = 0;
  std::size_t length = 1;
};

// The character at a byte position (an invalid byte as U+FFFD, one byte).
Char char_at(std::string_view text, std::size_t at) {
  const auto decoded = format::decode_utf8(text, at);
  if (!decoded) return {U'\uFFFD', 1};
  return {decoded->code_point, decoded->length};
}

// Where the last character of the text starts.
std::size_t last_char_start(std::string_view text) {
  std::size_t at = text.size() - 1;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

bool is_title_letter(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return c >= 0xAA && format::is_alphabetic(c);
}

bool is_title_alphanumeric(char32_t c) {
  if (is_title_letter(c)) return true;
  if (c < 0x80) return c >= '0' && c <= '9';
  return c >= 0xB2 && format::is_numeric(c);
}

bool has_letter(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Char c = char_at(text, i);
    if (is_title_letter(c.code)) return true;
    i += c.length;
  }
  return false;
}

std::string trimmed(std::string_view text) { return std::string(format::trim_white_space(text)); }

std::string lowercase_char(char32_t c) {
  std::string out;
  format::append_lowercase_char(out, c);
  return out;
}

std::string uppercase_char(char32_t c) {
  std::string text;
  format::append_utf8(text, c);
  return format::to_uppercase(text);
}

// Where, counted in the title's own bytes, a suffix starts that the title's
// last characters, each lowercased, spell; none when they don't.
std::optional<std::size_t> lowercase_suffix_start(std::string_view title, std::string_view suffix) {
  std::size_t end = title.size();
  while (!suffix.empty()) {
    if (end == 0) return std::nullopt;
    const std::size_t start = last_char_start(title.substr(0, end));
    const std::string lower = lowercase_char(char_at(title, start).code);
    if (!suffix.ends_with(lower)) return std::nullopt;
    suffix.remove_suffix(lower.size());
    end = start;
  }
  return end;
}

// The bracket that opens the one closing the text, and where it stands; the
// text must end with ")" or "]".
std::optional<std::size_t> opening_bracket(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const char close = text.back();
  if (close != ')' && close != ']') return std::nullopt;
  const std::size_t at = text.substr(0, text.size() - 1).rfind(close == ')' ? '(' : '[');
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

std::string_view trim_end_dashes(std::string_view text) {
  while (true) {
    if (text.ends_with('-')) text.remove_suffix(1);
    else if (text.ends_with(kEnDash)) text.remove_suffix(kEnDash.size());
    else if (text.ends_with(kEmDash)) text.remove_suffix(kEmDash.size());
    else return text;
  }
}

TidyProposal title_proposal(std::string title, std::string_view rule, std::string_view reason) {
  MetadataChanges changes;
  changes.title = std::move(title);
  return tidy_proposal(std::move(changes), rule, TidyField::Title, reason);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

template <std::size_t N>
bool holds(const std::array<std::string_view, N> &words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// A creator of the name, turned to first name first with the name as
// written for its sort form when it reads last name first.
Creator creator_named(std::string_view name, std::vector<std::string> roles) {
  Creator creator;
  creator.roles = std::move(roles);
  if (auto turned = natural_name_order(name)) {
    creator.name = std::move(turned->first);
    creator.file_as = std::move(turned->second);
  } else {
    creator.name = trimmed(name);
  }
  return creator;
}

}  // namespace

std::optional<TidyProposal> title_spacing_rule(const Metadata &edition) {
  std::string spaced = edition.title;
  std::replace(spaced.begin(), spaced.end(), '_', ' ');
  std::string out;
  for (std::string_view word : format::split_white_space(spaced)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  if (out.empty() || out == edition.title) return std::nullopt;
  return title_proposal(std::move(out), "title-spacing",
                        "The title has underscores for spaces, or spaces doubled or at its ends.");
}

std::optional<TidyProposal> title_clutter_rule(const Metadata &edition, format::EditionKind kind) {
  static constexpr std::array<std::string_view, 12> kSuffixes = {
      "(z-lib.org)", "(z-lib)", "(z-library)", "[retail]", "(retail)", "(epub)",
      "[epub]",      ".epub",   ".kepub",      ".mobi",    ".azw3",    ".pdf"};
  std::string_view title = format::trim_white_space(edition.title);
  bool cut = false;
  while (true) {
    std::optional<std::size_t> start;
    for (std::string_view suffix : kSuffixes)
      if ((start = lowercase_suffix_start(title, suffix))) break;
    if (!start && kind == format::EditionKind::Ebook) start = lowercase_suffix_start(title, "(unabridged)");
    if (!start) {
      // A number of five or more digits in brackets at the end, as a
      // download site's catalogue number.
      if (auto open = opening_bracket(title)) {
        const std::string_view inside = title.substr(*open + 1, title.size() - *open - 2);
        if (inside.size() >= 5 && std::all_of(inside.begin(), inside.end(), is_ascii_digit)) start = *open;
      }
    }
    if (!start) break;
    cut = true;
    title = format::trim_end_white_space(title.substr(0, *start));
    title = format::trim_end_white_space(trim_end_dashes(title));
  }
  if (!cut || title.empty()) return std::nullopt;
  return title_proposal(std::string(title), "title-clutter", "A download site or a tool added to the title.");
}

std::optional<TidyProposal> title_number_rule(const Metadata &edition) {
  const std::string_view title = edition.title;
  std::size_t digits = 0;
  while (digits < title.size() && is_ascii_digit(title[digits])) ++digits;
  if (digits < 1 || digits > 3) return std::nullopt;
  static const std::array<std::string, 6> kSeparators = {
      " - ", " " + std::string(kEnDash) + " ", " " + std::string(kEmDash) + " ", ". ", "_", "-"};
  const std::string_view rest = title.substr(digits);
  for (const std::string &separator : kSeparators) {
    if (!rest.starts_with(separator)) continue;
    std::string after = trimmed(rest.substr(separator.size()));
    if (after.empty()) return std::nullopt;
    return title_proposal(std::move(after), "title-number",
                          "The title starts with a number, as a file's place in a folder.");
  }
  return std::nullopt;
}

bool is_single_case(std::string_view text) {
  std::size_t letters = 0;
  bool all_upper = true;
  bool all_lower = true;
  for (std::size_t i = 0; i < text.size();) {
    const Char c = char_at(text, i);
    i += c.length;
    if (!is_title_letter(c.code)) continue;
    ++letters;
    if (!((c.code >= 'A' && c.code <= 'Z') || format::is_uppercase(c.code))) all_upper = false;
    if (!((c.code >= 'a' && c.code <= 'z') || format::is_lowercase(c.code))) all_lower = false;
  }
  return letters >= 2 && (all_upper || all_lower);
}

std::string capitalize_step(char32_t c, bool &first_letter_met) {
  if (!first_letter_met && is_title_letter(c)) {
    first_letter_met = true;
    return uppercase_char(c);
  }
  std::string out;
  format::append_utf8(out, c);
  return out;
}

std::string title_case(std::string_view text) {
  static constexpr std::array<std::string_view, 17> kSmallWords = {
      "a", "an", "as", "at", "by", "in", "of", "on", "or", "to", "and", "but", "for", "nor", "the", "from", "with"};
  std::vector<std::string_view> words;
  for (std::size_t start = 0;;) {
    const std::size_t space = text.find(' ', start);
    words.push_back(text.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    const std::string lower = format::to_lowercase(words[i]);
    // The core: from the first to the last letter or digit.
    std::size_t core_start = std::string::npos;
    std::size_t core_end = 0;
    for (std::size_t at = 0; at < lower.size();) {
      const Char c = char_at(lower, at);
      if (is_title_alphanumeric(c.code)) {
        if (core_start == std::string::npos) core_start = at;
        core_end = at + c.length;
      }
      at += c.length;
    }
    const bool small =
        core_start != std::string::npos && holds(kSmallWords, std::string_view(lower).substr(core_start, core_end - core_start));
    const bool capitalized = i == 0 || i + 1 == words.size() || words[i - 1].ends_with(':');
    if (small && !capitalized) {
      out += lower;
      continue;
    }
    bool first_letter_met = false;
    for (std::size_t at = 0; at < lower.size();) {
      const Char c = char_at(lower, at);
      out += capitalize_step(c.code, first_letter_met);
      at += c.length;
    }
  }
  return out;
}

std::optional<TidyProposal> title_case_rule(const Metadata &edition) {
  if (!edition.language || iso639_1_code(*edition.language) != "en") return std::nullopt;
  if (!is_single_case(edition.title)) return std::nullopt;
  std::string cased = title_case(edition.title);
  if (cased == edition.title) return std::nullopt;
  return title_proposal(std::move(cased), "title-case", "The title is all in capitals, or all in lowercase.");
}

// ---- text moved out of the title

bool is_known_creator_name(std::string_view text, const TidyContext &context) {
  auto turned = natural_name_order(text);
  return context.names_by_key.contains(spelling_key(turned ? std::string_view(turned->first) : text));
}

std::optional<std::pair<std::string, double>> parse_series_and_number(std::string_view text) {
  std::string_view x = format::trim_white_space(text);
  std::size_t number_start = x.size();
  while (number_start > 0 && (is_ascii_digit(x[number_start - 1]) || x[number_start - 1] == '.')) --number_start;
  const std::string_view digits = x.substr(number_start);
  if (digits.empty()) return std::nullopt;
  double number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size() || number > 999) return std::nullopt;

  std::string_view rest = format::trim_end_white_space(x.substr(0, number_start));
  if (rest.ends_with('#')) rest = format::trim_end_white_space(rest.substr(0, rest.size() - 1));
  static constexpr std::array<std::string_view, 9> kVolumeWords = {"Book", "Vol.", "Vol",    "Volume", "Part",
                                                                   "book", "vol.", "volume", "part"};
  for (std::string_view word : kVolumeWords) {
    if (!rest.ends_with(word)) continue;
    rest = format::trim_end_white_space(rest.substr(0, rest.size() - word.size()));
    break;
  }
  while (true) {
    if (rest.ends_with(',') || rest.ends_with('-')) rest.remove_suffix(1);
    else if (rest.ends_with(kEnDash)) rest.remove_suffix(kEnDash.size());
    else break;
  }
  rest = format::trim_white_space(rest);
  if (rest.empty() || !has_letter(rest)) return std::nullopt;
  return std::pair{std::string(rest), number};
}

namespace {

// The key a series name is compared by: trimmed, without a leading "The ".
std::string series_match_key(std::string_view text) {
  text = format::trim_white_space(text);
  if (text.starts_with("The ") || text.starts_with("the ")) text.remove_prefix(4);
  return spelling_key(text);
}

}  // namespace

std::optional<std::string> match_series_name(std::string_view text, const std::vector<format::Series> &series,
                                             const TidyContext &context) {
  const std::string key = series_match_key(text);
  for (const format::Series &entry : series)
    if (series_match_key(entry.name) == key) return entry.name;
  for (const auto &[unused, spellings] : context.series_by_key) {
    auto majority = majority_spelling(spellings);
    if (majority && series_match_key(*majority) == key) return majority;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> split_title_at(std::string_view title, std::size_t position,
                                                                  std::size_t length) {
  std::string before = trimmed(title.substr(0, position));
  std::string after = trimmed(title.substr(position + length));
  if (before.empty() || after.empty()) return std::nullopt;
  return std::pair{std::move(before), std::move(after)};
}

std::pair<bool, bool> whitespace_around(std::string_view title, std::size_t position, std::size_t length) {
  const bool before = position > 0 && format::is_white_space(char_at(title, last_char_start(title.substr(0, position))).code);
  const bool after = position + length < title.size() && format::is_white_space(char_at(title, position + length).code);
  return {before, after};
}

std::optional<TidyProposal> propose_title_author_swap(const Metadata &edition, const TidyContext &context) {
  const Creator *author = nullptr;
  for (const Creator &creator : edition.creators) {
    if (!is_principal_creator(creator)) continue;
    if (author != nullptr) return std::nullopt;
    author = &creator;
  }
  if (author == nullptr) return std::nullopt;
  const std::size_t colon = author->name.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string label = spelling_key(std::string_view(author->name).substr(0, colon));
  static constexpr std::array<std::string_view, 6> kRoleStarts = {"edit",   "translat", "illustrat",
                                                                  "narrat", "introduc", "foreword"};
  if (label == "by" || label.ends_with(" by") ||
      std::any_of(kRoleStarts.begin(), kRoleStarts.end(), [&](std::string_view s) { return label.starts_with(s); }))
    return std::nullopt;

  const std::string name = trimmed(edition.title);
  Creator swapped = creator_named(name, author->roles);

  // The name test: two to four words, each a capitalised word, or inside
  // the name a particle such as "van"; no stop word, digit or colon.
  static constexpr std::array<std::string_view, 14> kStopWords = {"the",  "and", "for", "with", "from", "an", "of",
                                                                  "or",   "in",  "on",  "at",   "to",   "by", "a"};
  static constexpr std::array<std::string_view, 12> kParticles = {"van", "von", "der", "den", "ten", "ter",
                                                                  "de",  "du",  "da",  "di",  "la",  "le"};
  const std::string_view person = swapped.name;
  const std::vector<std::string_view> words = format::split_white_space(person);
  bool looks_like_a_name = words.size() >= 2 && words.size() <= 4 &&
                           person.find_first_of("0123456789:") == std::string_view::npos;
  for (std::size_t i = 0; looks_like_a_name && i < words.size(); ++i) {
    const std::string lower = format::to_lowercase(words[i]);
    if (holds(kStopWords, lower)) {
      looks_like_a_name = false;
      break;
    }
    const char32_t first = char_at(words[i], 0).code;
    if ((first >= 'A' && first <= 'Z') || (first >= 0xC0 && format::is_uppercase(first))) continue;
    if (i == 0 || i + 1 == words.size() || !holds(kParticles, lower)) looks_like_a_name = false;
  }
  if (!looks_like_a_name && !is_known_creator_name(person, context)) return std::nullopt;

  MetadataChanges changes;
  changes.title = trimmed(author->name);
  std::vector<Creator> creators;
  for (const Creator &creator : edition.creators) creators.push_back(&creator == author ? swapped : creator);
  changes.creators = std::move(creators);
  return tidy_proposal(std::move(changes), "title-author-swap", TidyField::Title,
                  "The title is a name, and the author a title.");
}

std::optional<TidyProposal> propose_series_in_title(const Metadata &edition, const TidyContext &context) {
  const std::string_view title = format::trim_white_space(edition.title);
  if (edition.series.empty()) {
    // A series with its number, in brackets at the end or before a colon.
    std::optional<std::pair<std::string, double>> parsed;
    std::string rest;
    if (title.ends_with(')') || title.ends_with(']')) {
      if (auto open = opening_bracket(title)) {
        parsed = parse_series_and_number(title.substr(*open + 1, title.size() - *open - 2));
        rest = trimmed(title.substr(0, *open));
      }
    } else if (const std::size_t colon = title.find(": "); colon != std::string_view::npos) {
      const std::string_view head = title.substr(0, colon);
      if (head.find(',') != std::string_view::npos) parsed = parse_series_and_number(head);
      rest = trimmed(title.substr(colon + 2));
    }
    if (parsed && !rest.empty()) {
      std::string name = parsed->first;
      const auto entry = context.series_by_key.find(spelling_key(name));
      if (entry != context.series_by_key.end())
        if (auto majority = majority_spelling(entry->second)) name = std::move(*majority);
      MetadataChanges changes;
      changes.title = std::move(rest);
      changes.series = std::vector<format::Series>{{std::move(name), parsed->second}};
      return tidy_proposal(std::move(changes), "series-in-title", TidyField::Title,
                      "The title holds the book's series and its place in it.");
    }
  }

  // The series without a number, in brackets at the end ("(A Harbor Tales
  // Novel)" too); the last bracket names it.
  std::string_view rest = title;
  std::optional<std::string> found;
  while (rest.ends_with(')') || rest.ends_with(']')) {
    const auto open = opening_bracket(rest);
    if (!open) break;
    const std::string_view inside = rest.substr(*open + 1, rest.size() - *open - 2);
    std::optional<std::string> match = match_series_name(inside, edition.series, context);
    if (!match) {
      static constexpr std::array<std::string_view, 4> kWords = {" Novel", " Mystery", " Book", " Story"};
      const std::size_t article = inside.starts_with("A ") ? 2 : inside.starts_with("An ") ? 3 : 0;
      const auto word = std::find_if(kWords.begin(), kWords.end(), [&](std::string_view w) { return inside.ends_with(w); });
      if (article > 0 && word != kWords.end() && inside.size() >= article + word->size())
        match = match_series_name(inside.substr(article, inside.size() - article - word->size()), edition.series,
                                  context);
    }
    if (!match) break;
    if (!found) found = std::move(match);
    rest = format::trim_end_white_space(rest.substr(0, *open));
    if (rest.empty() || *open == 0) return std::nullopt;
  }
  if (!found) return std::nullopt;
  MetadataChanges changes;
  changes.title = std::string(rest);
  if (edition.series.empty()) changes.series = std::vector<format::Series>{{std::move(*found), std::nullopt}};
  return tidy_proposal(std::move(changes), "series-in-title", TidyField::Title, "The title holds the book's series.");
}

std::optional<TidyProposal> propose_subtitle_in_title(const Metadata &edition) {
  if (!edition.subtitle || format::trim_white_space(*edition.subtitle).empty()) return std::nullopt;
  const std::string key = spelling_key(*edition.subtitle);
  static const std::array<std::string, 9> kSeparators = {
      ": ", " - ", " " + std::string(kEnDash) + " ", " " + std::string(kEmDash) + " ", " (", "--",
      std::string(kEmDash), "- ", std::string(kEnDash) + " "};
  const std::string_view title = edition.title;
  for (const std::string &separator : kSeparators) {
    const std::size_t at = title.rfind(separator);
    if (at == std::string_view::npos) continue;
    std::string_view after = title.substr(at + separator.size());
    while (after.ends_with(')')) after.remove_suffix(1);
    std::string before = trimmed(title.substr(0, at));
    if (spelling_key(after) != key || before.empty()) continue;
    MetadataChanges changes;
    changes.title = std::move(before);
    return tidy_proposal(std::move(changes), "subtitle-in-title", TidyField::Title,
                    "The subtitle is at the end of the title too.");
  }
  return std::nullopt;
}

std::optional<TidyProposal> propose_author_in_title(const Metadata &edition, const TidyContext &context) {
  if (std::any_of(edition.creators.begin(), edition.creators.end(), is_principal_creator)) return std::nullopt;
  const std::string_view title = edition.title;
  std::optional<std::pair<std::string, std::string>> found;  // (author, title)
  static const std::array<std::string, 3> kDashes = {" - ", " " + std::string(kEnDash) + " ",
                                                     " " + std::string(kEmDash) + " "};
  for (const std::string &dash : kDashes) {
    const std::size_t at = title.find(dash);
    if (at == std::string_view::npos) continue;
    std::string left = trimmed(title.substr(0, at));
    std::string right = trimmed(title.substr(at + dash.size()));
    if (left.empty() || right.empty()) continue;
    if (is_known_creator_name(left, context)) found = std::pair{std::move(left), std::move(right)};
    else if (is_known_creator_name(right, context)) found = std::pair{std::move(right), std::move(left)};
    if (found) break;
  }
  if (!found) {
    const std::size_t at = title.rfind(" by ");
    if (at != std::string_view::npos) {
      std::string before = trimmed(title.substr(0, at));
      std::string after = trimmed(title.substr(at + 4));
      if (!before.empty() && !after.empty()) found = std::pair{std::move(after), std::move(before)};
    }
  }
  if (!found) return std::nullopt;
  MetadataChanges changes;
  changes.title = std::move(found->second);
  // The narrators, translators and others the edition has stay after the
  // new author.
  std::vector<Creator> creators{creator_named(found->first, {"aut"})};
  creators.insert(creators.end(), edition.creators.begin(), edition.creators.end());
  changes.creators = std::move(creators);
  return tidy_proposal(std::move(changes), "author-in-title", TidyField::Title,
                  "The book has no author, and the title holds one.");
}

std::optional<TidyProposal> propose_title_split(const Metadata &edition) {
  if (edition.subtitle && !format::trim_white_space(*edition.subtitle).empty()) return std::nullopt;
  const std::string_view title = edition.title;
  std::optional<std::pair<std::string, std::string>> parts;
  std::string_view reason;
  if (const std::size_t colon = title.find(": "); colon != std::string_view::npos) {
    parts = split_title_at(title, colon, 2);
    reason = "The title may hold a subtitle after its colon.";
  } else {
    // The first split point: "--", an em dash with no space on either
    // side, or a hyphen or en dash with a space after it and none before.
    std::optional<std::pair<std::size_t, std::size_t>> first;  // (position, length)
    const auto consider = [&](std::size_t at, std::size_t length) {
      if (!first || at < first->first) first = std::pair{at, length};
    };
    if (const std::size_t at = title.find("--"); at != std::string_view::npos) consider(at, 2);
    for (std::size_t at = title.find(kEmDash); at != std::string_view::npos; at = title.find(kEmDash, at + 1)) {
      const auto [before, after] = whitespace_around(title, at, kEmDash.size());
      if (!before && !after) {
        consider(at, kEmDash.size());
        break;
      }
    }
    for (const std::string &dash : {std::string("- "), std::string(kEnDash) + " "}) {
      for (std::size_t at = title.find(dash); at != std::string_view::npos; at = title.find(dash, at + 1)) {
        if (whitespace_around(title, at, 0).first) continue;
        consider(at, dash.size());
        break;
      }
    }
    if (first) parts = split_title_at(title, first->first, first->second);
    reason = "The title may hold a subtitle after its dash.";
  }
  if (!parts) return std::nullopt;
  MetadataChanges changes;
  changes.title = std::move(parts->first);
  changes.subtitle = std::move(parts->second);
  return tidy_proposal(std::move(changes), "title-split", TidyField::Title, reason);
}

std::vector<TidyProposal> title_rule_proposals(const TidyBook &book, format::EditionKind kind,
                                               const TidyContext &context) {
  const Metadata &edition = book.primary;
  std::optional<TidyProposal> found[] = {
      propose_title_author_swap(edition, context), title_spacing_rule(edition),
      title_clutter_rule(edition, kind),           title_number_rule(edition),
      propose_series_in_title(edition, context),   propose_subtitle_in_title(edition),
      propose_author_in_title(edition, context),   propose_title_split(edition),
      title_case_rule(edition)};
  std::vector<TidyProposal> out;
  for (auto &p : found)
    if (p) out.push_back(std::move(*p));
  return out;
}

std::vector<TidyProposal> edition_rule_proposals(const TidyBook &book, format::EditionKind kind,
                                                 const TidyContext &context) {
  const Metadata &edition = book.primary;
  std::vector<TidyProposal> out;
  const auto add = [&](std::optional<TidyProposal> p) {
    if (p) out.push_back(std::move(*p));
  };
  add(creator_placeholder_rule(edition));
  add(creator_split_rule(edition));
  add(name_order_rule(edition));
  add(name_spelling_rule(edition, context));
  for (TidyProposal &p : title_rule_proposals(book, kind, context)) out.push_back(std::move(p));
  add(series_spelling_rule(edition, context));
  add(genre_split_rule(edition));
  add(genre_rules_rule(edition, context));
  return out;
}

}  // namespace quelp::core
