// The closed word lists that options and positionals take: each list's words
// in their fixed order (the order of help, completions and error messages),
// the help of the words that have one, and the matching of a typed word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/grammar/command_table.h"
#include "format/values.h"

namespace quelp::cli {

// The library's own values, whose lists below have the library's words in
// the library's order.
using AnnotationColor = format::AnnotationColor;
using ReadingStatus = format::ReadingStatus;
using EditionKind = format::EditionKind;

// The command line's edition kinds, print first; a value turns into the
// library's kind of the same name, never by position (edition_kind_of).
enum class KindValue : std::uint8_t { print, ebook, audiobook };
enum class BooksSort : std::uint8_t { title, author, read, added, rating };
enum class StarsFilter : std::uint8_t { five, four_up, three_up, two_up, one_up, unrated };
enum class NamesSort : std::uint8_t { name, books };
enum class ConfigSetting : std::uint8_t { library };
// The library's metadata field codes 0 to 10; the cover (11) is not offered.
enum class MetadataField : std::uint8_t {
  title, subtitle, creators, series, genres, locations, description, publisher, published, language, identifiers,
};
enum class ClearableField : std::uint8_t {
  title_sort, subtitle, series, genres, locations, identifiers, description, publisher, published, language,
};
enum class SkillState : std::uint8_t { on, off };
enum class CompletionShell : std::uint8_t { bash, elvish, fish, powershell, zsh };

inline constexpr PossibleValue kAnnotationColorValues[] = {
    {"yellow", ""}, {"green", ""}, {"blue", ""}, {"pink", ""}, {"purple", ""},
};
inline constexpr PossibleValue kKindValues[] = {
    {"print", "On paper"}, {"ebook", ""}, {"audiobook", ""},
};
inline constexpr PossibleValue kBooksSortValues[] = {
    {"title", ""},
    {"author", "By author, each author's series together and in order"},
    {"read", "The most recently read first"},
    {"added", "The most recently added first"},
    {"rating", "The most stars first"},
};
inline constexpr PossibleValue kStarsFilterValues[] = {
    {"5", ""}, {"4+", ""}, {"3+", ""}, {"2+", ""}, {"1+", ""}, {"unrated", ""},
};
inline constexpr PossibleValue kReadingStatusValues[] = {
    {"unread", ""}, {"reading", ""}, {"paused", ""}, {"read", ""}, {"stopped", ""},
};
inline constexpr PossibleValue kNamesSortValues[] = {
    {"name", "By name, as your language orders them"},
    {"books", "The most books first"},
};
inline constexpr PossibleValue kConfigSettingValues[] = {
    {"library", "The library to use outside a library's folder"},
};
inline constexpr PossibleValue kMetadataFieldValues[] = {
    {"title", ""},       {"subtitle", ""},  {"creators", ""},  {"series", ""},
    {"genres", ""},      {"locations", ""}, {"description", ""}, {"publisher", ""},
    {"published", ""},   {"language", ""},  {"identifiers", ""},
};
inline constexpr PossibleValue kClearableFieldValues[] = {
    {"title-sort", ""},  {"subtitle", ""},    {"series", ""},    {"genres", ""},    {"locations", ""},
    {"identifiers", ""}, {"description", ""}, {"publisher", ""}, {"published", ""}, {"language", ""},
};
inline constexpr PossibleValue kSkillStateValues[] = {{"on", ""}, {"off", ""}};
inline constexpr PossibleValue kCompletionShellValues[] = {
    {"bash", ""}, {"elvish", ""}, {"fish", ""}, {"powershell", ""}, {"zsh", ""},
};

// The words of each list, by its enumeration.
template <class E> constexpr std::span<const PossibleValue> value_list();
template <> constexpr std::span<const PossibleValue> value_list<AnnotationColor>() { return kAnnotationColorValues; }
template <> constexpr std::span<const PossibleValue> value_list<KindValue>() { return kKindValues; }
template <> constexpr std::span<const PossibleValue> value_list<BooksSort>() { return kBooksSortValues; }
template <> constexpr std::span<const PossibleValue> value_list<StarsFilter>() { return kStarsFilterValues; }
template <> constexpr std::span<const PossibleValue> value_list<ReadingStatus>() { return kReadingStatusValues; }
template <> constexpr std::span<const PossibleValue> value_list<NamesSort>() { return kNamesSortValues; }
template <> constexpr std::span<const PossibleValue> value_list<ConfigSetting>() { return kConfigSettingValues; }
template <> constexpr std::span<const PossibleValue> value_list<MetadataField>() { return kMetadataFieldValues; }
template <> constexpr std::span<const PossibleValue> value_list<ClearableField>() { return kClearableFieldValues; }
template <> constexpr std::span<const PossibleValue> value_list<SkillState>() { return kSkillStateValues; }
template <> constexpr std::span<const PossibleValue> value_list<CompletionShell>() { return kCompletionShellValues; }

// The place of the word that is byte for byte `text`, if any. A text that is
// not UTF-8 matches no word.
std::optional<std::size_t> match_value_word(std::span<const PossibleValue> list, std::string_view text);

// The words of all values, in order, for an invalid-value error.
std::vector<std::string> value_words(std::span<const PossibleValue> list);

template <class E> std::optional<E> match_word(std::string_view text) {
  if (auto i = match_value_word(value_list<E>(), text)) return static_cast<E>(*i);
  return std::nullopt;
}

template <class E> constexpr std::string_view word_of(E value) {
  return value_list<E>()[static_cast<std::size_t>(value)].name;
}

// The library's edition kind of the same name.
EditionKind edition_kind_of(KindValue kind);

// The `rate` command's STARS: "none" gives no stars, a decimal 1 to 5 (one
// leading "+" and leading zeros allowed) that many; anything else is the
// error text "give 1 to 5 stars, or none".
std::expected<std::optional<std::uint8_t>, std::string> parse_stars_value(std::string_view text);

// A reading status word as the Calibre import's status mapping gives it: the
// status whose name equals the text with ASCII letters compared without case,
// else "invalid variant: " and the text as given.
std::expected<ReadingStatus, std::string> parse_reading_status_word(std::string_view text);

// The defaults of `books --sort` and of the name lists' `--sort`: the first
// word of each list.
std::string_view default_books_sort_name();
std::string_view default_names_sort_name();

}  // namespace quelp::cli
