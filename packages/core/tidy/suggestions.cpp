#include "core/tidy/suggestions.h"

#include <algorithm>
#include <array>
#include <set>

#include "core/isbn.h"
#include "core/language.h"
#include "core/metadata_changes.h"
#include "core/library/model/lookup.h"
#include "core/library/model/scan.h"
#include "core/platform/workers.h"
#include "core/tidy/rules.h"
#include "format/id.h"
#include "format/unicode.h"
#include "format/utf8.h"

namespace quelp::core {
namespace {

using format::JsonValue;
using format::Metadata;
using format::MetadataChanges;

// Calls `each` with every character of a UTF-8 text (an invalid byte as
// U+FFFD, one byte long).
template <class F>
void for_each_char(std::string_view text, F each) {
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = format::decode_utf8(text, i);
    if (!decoded) {
      each(U'\uFFFD');
      ++i;
      continue;
    }
    each(decoded->code_point);
    i += decoded->length;
  }
}

// The words of a folded text: a fold holds no white space but the spaces it
// put in, so cutting at spaces is cutting at white space.
std::vector<std::string_view> folded_words(std::string_view folded) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (start < folded.size()) {
    const std::size_t space = folded.find(' ', start);
    const std::size_t end = space == std::string_view::npos ? folded.size() : space;
    if (end > start) words.push_back(folded.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for_each_char(text, [&](char32_t) { ++count; });
  return count;
}

// Every occurrence of `from` replaced by `to`, from left to right, without
// looking again at replaced text.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = text.find(from, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out.append(to);
    pos = at + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

TidyProposal tidy_proposal(MetadataChanges changes, std::string_view rule, TidyField field, std::string_view reason) {
  return TidyProposal{std::move(changes), std::string(reason), std::string(rule), field};
}

std::string_view tidy_field_name(TidyField field) {
  switch (field) {
    case TidyField::Title: return "title";
    case TidyField::Creators: return "creators";
    case TidyField::Series: return "series";
    case TidyField::Genres: return "genres";
    case TidyField::Description: return "description";
    case TidyField::Language: return "language";
    case TidyField::Identifiers: return "identifiers";
    case TidyField::Published: return "published";
    case TidyField::Publisher: return "publisher";
  }
  return "title";
}

std::string tidy_value_text(const JsonValue &value) { return format::to_canonical_json(value); }

std::string tidy_suggestion_id(BookId book, EditionId edition, std::string_view rule, TidyField field,
                               const JsonValue &after) {
  std::string text = format::display_id(book);
  text += '|';
  text += format::display_id(edition);
  text += '|';
  text += rule;
  text += '|';
  text += tidy_field_name(field);
  text += '|';
  text += tidy_value_text(after);
  return sha256_hex(text).substr(0, 12);
}

bool is_dismissed(const Book &book, EditionId edition, std::string_view rule, TidyField field,
                  const JsonValue &after) {
  const std::string value = tidy_value_text(after);
  const std::string_view field_name = tidy_field_name(field);
  return std::any_of(book.dismissed_suggestions.begin(), book.dismissed_suggestions.end(),
                     [&](const DismissedSuggestion &dismissed) {
                       return dismissed.edition == edition && dismissed.rule == rule &&
                              dismissed.field == field_name && dismissed.value == value;
                     });
}

format::SuggestionDismissed dismissal_of(const TidySuggestion &suggestion) {
  return format::SuggestionDismissed{suggestion.edition, suggestion.rule,
                                     std::string(tidy_field_name(suggestion.field)), suggestion.after};
}

// ---- spellings

std::string spelling_fold(std::string_view text) {
  std::string out;
  // ASCII needs no decomposition and has no marks: letters are lowered,
  // digits kept, anything else is a space.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    out.resize(text.size());
    std::transform(text.begin(), text.end(), out.begin(), [](char c) {
      if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return c;
      return ' ';
    });
    return out;
  }
  const std::string decomposed = format::to_nfd(text);
  for_each_char(decomposed, [&](char32_t c) {
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
      else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += static_cast<char>(c);
      else out += ' ';
      return;
    }
    if (format::is_mark(c)) return;
    std::string lower;
    if (c < 0xC0) {
      format::append_utf8(lower, c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else {
      format::append_lowercase_char(lower, c);
    }
    for_each_char(lower, [&](char32_t l) {
      switch (l) {
        case U'ß': out += "ss"; return;
        case U'æ': out += "ae"; return;
        case U'ø': out += "o"; return;
        case U'þ': out += "th"; return;
        case U'đ': out += "d"; return;
        case U'ħ': out += "h"; return;
        case U'ı': out += "i"; return;
        case U'ł': out += "l"; return;
        case U'œ': out += "oe"; return;
        default: break;
      }
      if (format::is_alphabetic(l) || format::is_numeric(l)) format::append_utf8(out, l);
      else out += ' ';
    });
  });
  return out;
}

std::string spelling_key(std::string_view text) {
  const std::string folded = spelling_fold(text);
  const std::vector<std::string_view> words = folded_words(folded);
  std::string key;
  key.reserve(folded.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0 && !(char_count(words[i - 1]) == 1 && char_count(words[i]) == 1)) key += ' ';
    key += words[i];
  }
  return key;
}

std::string loose_name_key(std::string_view name) {
  const std::string folded = spelling_fold(name);
  std::vector<std::string_view> words = folded_words(folded);
  if (words.size() >= 2 && (words[0] == "dr" || words[0] == "dame" || words[0] == "sir")) words.erase(words.begin());
  std::string key;
  for (std::string_view word : words) {
    if (char_count(word) == 1) continue;
    if (!key.empty()) key += ' ';
    key += word;
  }
  return key;
}

std::optional<std::pair<std::string, std::string>> natural_name_order(std::string_view name) {
  const std::string_view trimmed = format::trim_white_space(name);
  if (std::count(trimmed.begin(), trimmed.end(), ',') != 1) return std::nullopt;
  if (trimmed.find_first_of("0123456789") != std::string_view::npos) return std::nullopt;
  const std::size_t comma = trimmed.find(',');
  const std::string_view before = format::trim_white_space(trimmed.substr(0, comma));
  const std::string_view after = format::trim_white_space(trimmed.substr(comma + 1));
  if (before.empty() || after.empty()) return std::nullopt;
  static constexpr std::array<std::string_view, 9> kSuffixes = {"v", "jr", "sr", "ii", "iv", "md", "iii", "phd", "esq"};
  // The key is also tried without its spaces: "Ph.D." keys as "ph d", and
  // is as much a suffix as "PhD".
  std::string after_key = spelling_key(after);
  const auto is_suffix = [&](std::string_view key) {
    return std::find(kSuffixes.begin(), kSuffixes.end(), key) != kSuffixes.end();
  };
  if (is_suffix(after_key)) return std::nullopt;
  std::erase(after_key, ' ');
  if (is_suffix(after_key)) return std::nullopt;
  std::string turned(after);
  turned += ' ';
  turned += before;
  return std::pair{std::move(turned), std::string(trimmed)};
}

void count_spelling(SpellingTable &table, const std::string &key, const std::string &spelling) {
  if (key.empty()) return;
  ++table[key][spelling];
}

std::size_t non_ascii_letter_count(std::string_view text) {
  std::size_t count = 0;
  for_each_char(format::to_nfc(text), [&](char32_t c) {
    if (c >= 0x80 && format::is_alphabetic(c)) ++count;
  });
  return count;
}

std::optional<std::string> majority_spelling(const std::map<std::string, unsigned> &spellings) {
  if (spellings.size() == 1) return spellings.begin()->first;
  const std::string *best = nullptr;
  unsigned best_count = 0;
  std::size_t best_letters = 0;
  // The map walks spellings in byte order, so on a full tie the first stays.
  for (const auto &[spelling, count] : spellings) {
    const std::size_t letters = non_ascii_letter_count(spelling);
    if (best == nullptr || count > best_count || (count == best_count && letters > best_letters)) {
      best = &spelling;
      best_count = count;
      best_letters = letters;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

TidyContext tidy_context_for(const LibraryModel &library) {
  const Fetch fetch = library.settings.fetch.value_or(Fetch{});
  TidyContext context;
  context.exclude = fetch.genres.exclude;
  context.rename = fetch.genres.rename;
  context.limit = fetch.genres.limit;
  return context;
}

// ---- rules

std::optional<TidyProposal> publisher_spelling_rule(const Metadata &edition, const TidyContext &context) {
  if (!edition.publisher) return std::nullopt;
  const auto entry = context.publishers_by_key.find(spelling_key(*edition.publisher));
  if (entry == context.publishers_by_key.end()) return std::nullopt;
  auto majority = majority_spelling(entry->second);
  if (!majority || *majority == *edition.publisher) return std::nullopt;
  MetadataChanges changes;
  changes.publisher = std::move(*majority);
  return tidy_proposal(std::move(changes), "publisher-spelling", TidyField::Publisher,
                  "The library writes this publisher another way more often.");
}

std::optional<TidyProposal> description_markup_rule(const Metadata &edition) {
  if (!edition.description) return std::nullopt;
  const std::string &text = *edition.description;
  if (text.find("&lt;") == std::string::npos || text.find("&gt;") == std::string::npos ||
      text.find('<') != std::string::npos)
    return std::nullopt;
  std::string out = text;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kEntities = {{
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}}};
  for (const auto &[from, to] : kEntities) out = replace_all(out, from, to);
  static constexpr std::array<std::string_view, 6> kEmptyParagraphs = {
      "<p></p>", "<p> </p>", "<p>&nbsp;</p>", "<p><br></p>", "<p><br/></p>", "<p><br /></p>"};
  for (std::string_view empty : kEmptyParagraphs) out = replace_all(out, empty, "");
  const std::string_view trimmed = format::trim_white_space(out);
  if (trimmed.empty()) return std::nullopt;
  MetadataChanges changes;
  changes.description = std::string(trimmed);
  return tidy_proposal(std::move(changes), "description-markup", TidyField::Description,
                  "The description shows its HTML tags as text.");
}

std::optional<TidyProposal> language_code_rule(const Metadata &edition) {
  if (!edition.language) return std::nullopt;
  const std::string_view language = format::trim_white_space(*edition.language);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kNames = {{
      {"chinese", "zh"},    {"czech", "cs"},     {"danish", "da"},    {"deutsch", "de"},  {"dutch", "nl"},
      {"english", "en"},    {"español", "es"},   {"finnish", "fi"},   {"français", "fr"}, {"french", "fr"},
      {"german", "de"},     {"greek", "el"},     {"italian", "it"},   {"italiano", "it"}, {"japanese", "ja"},
      {"korean", "ko"},     {"nederlands", "nl"}, {"norwegian", "no"}, {"polish", "pl"},  {"portuguese", "pt"},
      {"português", "pt"},  {"russian", "ru"},   {"spanish", "es"},   {"swedish", "sv"}}};
  const std::string lower = format::to_lowercase(language);
  std::string value;
  const auto named = std::find_if(kNames.begin(), kNames.end(), [&](const auto &entry) { return entry.first == lower; });
  if (named != kNames.end()) {
    value = named->second;
  } else {
    const std::size_t separator = language.find_first_of("-_");
    const auto code = iso639_1_code(language.substr(0, separator));
    if (!code) return std::nullopt;
    value = *code;
    if (separator != std::string_view::npos) {
      std::string_view rest = language.substr(separator + 1);
      while (true) {
        const std::size_t next = rest.find_first_of("-_");
        std::string piece(rest.substr(0, next));
        if (piece.size() == 2)
          for (char &c : piece)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        value += '-';
        value += piece;
        if (next == std::string_view::npos) break;
        rest.remove_prefix(next + 1);
      }
    }
  }
  if (value.empty() || value == language) return std::nullopt;
  MetadataChanges changes;
  changes.language = std::move(value);
  return tidy_proposal(std::move(changes), "language-code", TidyField::Language,
                  "The language isn't written as its BCP 47 tag.");
}

std::optional<TidyProposal> isbn_check_rule(const Metadata &edition) {
  const auto isbn = edition.identifiers.find("isbn");
  if (isbn == edition.identifiers.end()) return std::nullopt;
  if (normalize_isbn(format::trim_white_space(isbn->second))) return std::nullopt;
  format::TextMap rest = edition.identifiers;
  rest.erase("isbn");
  MetadataChanges changes;
  changes.identifiers = std::move(rest);
  return tidy_proposal(std::move(changes), "isbn-check", TidyField::Identifiers,
                  "The ISBN's check digit is wrong, so it's likely not one.");
}

std::optional<TidyProposal> date_placeholder_rule(const Metadata &edition) {
  if (!edition.published) return std::nullopt;
  const std::string &date = *edition.published;
  if (!date.starts_with("0101-01-01") && !date.starts_with("0100-")) return std::nullopt;
  MetadataChanges changes;
  changes.published = std::string();
  return tidy_proposal(std::move(changes), "date-placeholder", TidyField::Published, "The date stands for none.");
}

// ---- the run

namespace {

// The book as the run sees it; none without a primary edition whose
// effective record can be formed.
std::optional<TidyBook> tidy_book(const LibraryModel &library, BookId id, const Book &book) {
  const std::optional<EditionId> primary = primary_edition(book);
  if (!primary) return std::nullopt;
  TidyBook tidy{id, *primary, {}, {}};
  tidy.editions.reserve(book.editions.size());
  const format::Metadata *primary_record = nullptr;
  for (const auto &[edition_id, edition] : book.editions) {
    std::optional<format::Metadata> view = edition_view(library, id, edition_id);
    if (!view) continue;
    tidy.editions.emplace_back(edition_id, std::move(*view));
  }
  for (const auto &[edition_id, record] : tidy.editions)
    if (edition_id == *primary) primary_record = &record;
  if (primary_record == nullptr) return std::nullopt;
  tidy.primary = *primary_record;
  return tidy;
}

void count_book_spellings(TidyContext &context, const TidyBook &book) {
  std::set<std::string> names;
  for (const format::Creator &creator : book.primary.creators) {
    if (!is_principal_creator(creator)) continue;
    auto turned = natural_name_order(creator.name);
    names.insert(turned ? std::move(turned->first) : creator.name);
  }
  for (const std::string &name : names) {
    count_spelling(context.names_by_key, spelling_key(name), name);
    count_spelling(context.names_by_loose_key, loose_name_key(name), name);
  }
  for (const format::Series &series : book.primary.series)
    count_spelling(context.series_by_key, spelling_key(series.name), series.name);
  std::set<std::string> publishers;
  for (const auto &[edition_id, record] : book.editions)
    if (record.publisher) publishers.insert(*record.publisher);
  for (const std::string &publisher : publishers)
    count_spelling(context.publishers_by_key, spelling_key(publisher), publisher);
  for (const std::string &genre : book.primary.genres)
    count_spelling(context.genres_by_key, spelling_key(genre), genre);
}

}  // namespace

std::vector<TidyBook> tidy_books(const LibraryModel &library) {
  std::vector<TidyBook> books;
  books.reserve(library.books.size());
  for (const auto &[id, book] : library.books)
    if (std::optional<TidyBook> tidy = tidy_book(library, id, book)) books.push_back(std::move(*tidy));
  return books;
}

void count_tidy_spellings(TidyContext &context, const std::vector<TidyBook> &books) {
  for (const TidyBook &book : books) count_book_spellings(context, book);
}

namespace {

// Adds the counts of one table to another's.
void add_spelling_counts(SpellingTable &into, SpellingTable &&from) {
  if (into.empty()) {
    into = std::move(from);
    return;
  }
  for (auto &[key, spellings] : from) {
    auto [at, fresh] = into.try_emplace(key);
    if (fresh) {
      at->second = std::move(spellings);
      continue;
    }
    for (const auto &[spelling, count] : spellings) at->second[spelling] += count;
  }
}

}  // namespace

void add_tidy_spellings(TidyContext &context, TidyContext &&counted) {
  add_spelling_counts(context.names_by_key, std::move(counted.names_by_key));
  add_spelling_counts(context.names_by_loose_key, std::move(counted.names_by_loose_key));
  add_spelling_counts(context.series_by_key, std::move(counted.series_by_key));
  add_spelling_counts(context.publishers_by_key, std::move(counted.publishers_by_key));
  add_spelling_counts(context.genres_by_key, std::move(counted.genres_by_key));
}

namespace {

// The kind the rules are told: the file's, when the edition has one whose
// name says it, else the kind recorded for the edition.
EditionKind tidy_edition_kind(const Edition &edition) {
  if (edition.file)
    if (auto kind = file_kind_of_path(*edition.file)) return *kind;
  return edition.kind;
}

}  // namespace

std::vector<TidySuggestion> run_tidy_checks(const LibraryModel &library, const std::optional<std::vector<BookId>> &only) {
  TidyContext context = tidy_context_for(library);
  std::vector<TidyBook> books;
  if (only) {
    // Every book's spellings are counted, but only the books asked about
    // are kept: the others' records go as soon as they are counted. The
    // books are counted on workers, each over its own run of books into
    // tables of its own, which are then added up; the asked-about books
    // come out in identifier order, as the runs are.
    const std::set<BookId> wanted(only->begin(), only->end());
    std::vector<const std::pair<const BookId, Book> *> all;
    all.reserve(library.books.size());
    for (const auto &entry : library.books) all.push_back(&entry);
    const std::size_t workers = std::min(scan_workers(), all.size() / 256 + 1);
    std::vector<TidyContext> counted(workers);
    std::vector<std::vector<TidyBook>> kept(workers);
    auto count = [&](std::size_t slot) {
      for (std::size_t i = all.size() * slot / workers; i < all.size() * (slot + 1) / workers; ++i) {
        const auto &[id, book] = *all[i];
        std::optional<TidyBook> tidy = tidy_book(library, id, book);
        if (!tidy) continue;
        count_book_spellings(counted[slot], *tidy);
        if (wanted.contains(id)) kept[slot].push_back(std::move(*tidy));
      }
    };
    if (workers == 1) count(0);
    else run_worker_threads(workers, count, Descriptors::Own);
    for (std::size_t slot = 0; slot < workers; ++slot) {
      add_tidy_spellings(context, std::move(counted[slot]));
      for (TidyBook &book : kept[slot]) books.push_back(std::move(book));
    }
  } else {
    books = tidy_books(library);
    count_tidy_spellings(context, books);
  }

  std::vector<TidySuggestion> suggestions;
  for (const TidyBook &book : books) {
    auto found = book_by_id(library, book.id);
    if (!found) continue;
    const auto primary = (*found)->editions.find(book.primary_edition);
    if (primary == (*found)->editions.end()) continue;

    std::vector<std::pair<const format::Metadata *, std::pair<EditionId, TidyProposal>>> proposals;
    for (TidyProposal &p : edition_rule_proposals(book, tidy_edition_kind(primary->second), context))
      proposals.push_back({&book.primary, {book.primary_edition, std::move(p)}});
    for (const auto &[edition_id, record] : book.editions) {
      std::optional<TidyProposal> library_wide[] = {
          publisher_spelling_rule(record, context), description_markup_rule(record), language_code_rule(record),
          isbn_check_rule(record), date_placeholder_rule(record)};
      for (auto &p : library_wide)
        if (p) proposals.push_back({&record, {edition_id, std::move(*p)}});
    }

    std::set<std::pair<EditionId, TidyField>> done;
    for (auto &[record, entry] : proposals) {
      auto &[edition_id, p] = entry;
      if (done.contains({edition_id, p.field})) continue;
      format::JsonValue after = metadata_to_json_fields(p.changes);
      if (is_dismissed(**found, edition_id, p.rule, p.field, after)) continue;
      format::Metadata patched = *record;
      apply_metadata_patch(patched, p.changes);
      format::JsonValue before = metadata_to_json_fields(diff_metadata(patched, *record));
      done.insert({edition_id, p.field});
      TidySuggestion suggestion;
      suggestion.id = tidy_suggestion_id(book.id, edition_id, p.rule, p.field, after);
      suggestion.book = book.id;
      suggestion.edition = edition_id;
      suggestion.rule = std::move(p.rule);
      suggestion.field = p.field;
      suggestion.changes = std::move(p.changes);
      suggestion.before = std::move(before);
      suggestion.after = std::move(after);
      suggestion.reason = std::move(p.reason);
      suggestions.push_back(std::move(suggestion));
    }
  }
  return suggestions;
}

}  // namespace quelp::core
