// Tidy suggestions: proposed fixes to one field group of one edition, each
// named by a short identifier computed from what it proposes, so that every
// run and every device gives the same suggestion the same identifier. Also
// what the rules share across the library (spelling keys and the counted
// spellings) and the five rules that look at every edition.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/library/model/model.h"
#include "format/json.h"
#include "format/metadata.h"
#include "format/records.h"

namespace quelp::core {

enum class TidyField : std::uint8_t {
  Title = 0,
  Creators = 1,
  Series = 2,
  Genres = 3,
  Description = 4,
  Language = 5,
  Identifiers = 6,
  Published = 7,
  Publisher = 8,
};

// "title", "creators", … as identifiers, dismissals and output write it.
std::string_view tidy_field_name(TidyField field);

// What a rule proposes for the edition it was asked about.
struct TidyProposal {
  format::MetadataChanges changes;  // only the rule's fields set
  std::string reason;
  std::string rule;
  TidyField field = TidyField::Title;
  friend bool operator==(const TidyProposal &, const TidyProposal &) = default;
};

TidyProposal tidy_proposal(format::MetadataChanges changes, std::string_view rule, TidyField field,
                           std::string_view reason);

// One book as the run sees it: the effective metadata of its primary
// edition, and of every edition whose record can be formed, in identifier
// order (the primary among them).
struct TidyBook {
  BookId id;
  EditionId primary_edition;
  format::Metadata primary;
  std::vector<std::pair<EditionId, format::Metadata>> editions;
};

struct TidySuggestion {
  std::string id;  // 12 lower-case hexadecimal digits
  BookId book;
  EditionId edition;
  std::string rule;
  TidyField field = TidyField::Title;
  format::MetadataChanges changes;
  format::JsonValue before;  // the edition's current values of the changed fields
  format::JsonValue after;   // the changes as an object
  std::string reason;
};

// The first 6 bytes, in hexadecimal, of the SHA-256 of
// "{book}|{edition}|{rule}|{field}|{compact after}".
std::string tidy_suggestion_id(BookId book, EditionId edition, std::string_view rule, TidyField field,
                               const format::JsonValue &after);

// The compact JSON text of a proposed value: no white space, keys in byte
// order, whole floats with ".0". It is what dismissals compare.
std::string tidy_value_text(const format::JsonValue &value);

// True when the book holds a dismissal of this edition, rule, field and value.
bool is_dismissed(const Book &book, EditionId edition, std::string_view rule, TidyField field,
                  const format::JsonValue &after);

// The `suggestion.dismissed` payload for a suggestion.
format::SuggestionDismissed dismissal_of(const TidySuggestion &suggestion);

// ---- spellings shared by the rules ----

// Decomposed, marks dropped, lower-cased, a few letters spelled out ("ß" to
// "ss", "æ" to "ae", …), every character that is neither a letter nor a digit
// turned into a space (spaces not collapsed).
std::string spelling_fold(std::string_view text);
// The folded words joined by single spaces, except that two one-character
// words are joined with nothing ("T. S. Orla" and "TS Orla" give "ts orla").
std::string spelling_key(std::string_view text);
// The folded words without a leading "dr", "dame" or "sir" (when more words
// follow) and without one-character words, joined by single spaces.
std::string loose_name_key(std::string_view name);
// "Vell, Ada K." gives ("Ada K. Vell", "Vell, Ada K."): a trimmed name with
// exactly one comma, no digits, both parts non-empty and no suffix such as
// "Jr." after the comma. Nothing otherwise.
std::optional<std::pair<std::string, std::string>> natural_name_order(std::string_view name);

// Key to the spellings written under it, each with how often it was counted.
using SpellingTable = std::map<std::string, std::map<std::string, unsigned>>;

// Counts one spelling under its key; an empty key is not counted.
void count_spelling(SpellingTable &table, const std::string &key, const std::string &spelling);
// The spelling counted most; on a tie the one with more non-ASCII letters,
// then the smallest by bytes. Nothing for no spellings.
std::optional<std::string> majority_spelling(const std::map<std::string, unsigned> &spellings);
// Letters outside ASCII in the text's NFC form.
std::size_t non_ascii_letter_count(std::string_view text);

// What every rule may read, built once per run.
struct TidyContext {
  std::vector<std::string> exclude;            // genres never taken
  std::map<std::string, std::string> rename;   // genres taken under another name
  std::uint32_t limit = 5;
  SpellingTable names_by_key;
  SpellingTable names_by_loose_key;
  SpellingTable series_by_key;
  SpellingTable publishers_by_key;
  SpellingTable genres_by_key;
};

// The library's genre settings (its defaults when the library has none) in
// a context with empty spelling tables.
TidyContext tidy_context_for(const LibraryModel &library);

// ---- the rules that look at every edition ----

std::optional<TidyProposal> publisher_spelling_rule(const format::Metadata &edition, const TidyContext &context);
std::optional<TidyProposal> description_markup_rule(const format::Metadata &edition);
std::optional<TidyProposal> language_code_rule(const format::Metadata &edition);
std::optional<TidyProposal> isbn_check_rule(const format::Metadata &edition);
std::optional<TidyProposal> date_placeholder_rule(const format::Metadata &edition);

// ---- the run ----

// Every book with a primary edition whose effective record can be formed,
// in identifier order.
std::vector<TidyBook> tidy_books(const LibraryModel &library);

// Fills the five spelling tables from every book given.
void count_tidy_spellings(TidyContext &context, const std::vector<TidyBook> &books);

// The suggestions for the whole library, or for the books in `only`
// (spellings are still counted over the whole library): books in identifier
// order; for each, the primary edition's rules in their order, then the
// library-wide rules edition by edition. One suggestion per edition and
// field, the first that was not dismissed. Reads the library only.
std::vector<TidySuggestion> run_tidy_checks(const LibraryModel &library,
                                            const std::optional<std::vector<BookId>> &only = std::nullopt);

}  // namespace quelp::core
