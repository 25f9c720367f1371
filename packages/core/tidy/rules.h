// The tidy rules that look at one book's primary edition: its creators, its
// title (the text of it, and other fields' values found inside it), its
// series and its genres. Each reads the edition's metadata and the
// library-wide context, never another rule's result, and proposes at most
// one complete new value for its field.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "core/tidy/suggestions.h"
#include "format/metadata.h"

namespace quelp::core {

// The creators whose name is not a placeholder ("Unknown", "admin", an empty
// name …), in order.
std::vector<format::Creator> non_placeholder_creators(const std::vector<format::Creator> &creators);
// Every piece of every text cut at every occurrence of the separator, empty
// pieces included.
std::vector<std::string> split_all_at(const std::vector<std::string> &texts, std::string_view separator);
// Each genre renamed, excluded (left out) or respelled by the library's rules.
std::vector<std::string> apply_genre_rules(const std::vector<std::string> &genres, const TidyContext &context);
// The first text of each spelling key, in order.
std::vector<std::string> dedupe_by_spelling_key(const std::vector<std::string> &texts);

std::optional<TidyProposal> creator_placeholder_rule(const format::Metadata &edition);
std::optional<TidyProposal> creator_split_rule(const format::Metadata &edition);
std::optional<TidyProposal> name_order_rule(const format::Metadata &edition);
std::optional<TidyProposal> name_spelling_rule(const format::Metadata &edition, const TidyContext &context);
std::optional<TidyProposal> series_spelling_rule(const format::Metadata &edition, const TidyContext &context);
std::optional<TidyProposal> genre_split_rule(const format::Metadata &edition);
std::optional<TidyProposal> genre_rules_rule(const format::Metadata &edition, const TidyContext &context);

// ---- titles ----

std::optional<TidyProposal> title_spacing_rule(const format::Metadata &edition);
std::optional<TidyProposal> title_clutter_rule(const format::Metadata &edition, format::EditionKind kind);
std::optional<TidyProposal> title_number_rule(const format::Metadata &edition);
std::optional<TidyProposal> title_case_rule(const format::Metadata &edition);

// At least two letters, and all of them capitals, or all small letters.
bool is_single_case(std::string_view text);
// Each word's first letter a capital, the small words ("of", "the", …) in
// lowercase except first, last and after a colon; spacing kept.
std::string title_case(std::string_view text);
// One character of a lowercased word in title case: the word's first letter
// in its full upper case, anything else as it is.
std::string capitalize_step(char32_t c, bool &first_letter_met);

// The rules that move text out of the title, or a name into it. Their field
// is the title, whatever else they set.
std::optional<TidyProposal> propose_title_author_swap(const format::Metadata &edition, const TidyContext &context);
std::optional<TidyProposal> propose_series_in_title(const format::Metadata &edition, const TidyContext &context);
std::optional<TidyProposal> propose_subtitle_in_title(const format::Metadata &edition);
std::optional<TidyProposal> propose_author_in_title(const format::Metadata &edition, const TidyContext &context);
std::optional<TidyProposal> propose_title_split(const format::Metadata &edition);

// The name (turned to first name first where it reads last name first) is
// one the library's work creators have, by spelling key.
bool is_known_creator_name(std::string_view text, const TidyContext &context);
// "Harbor Tales, Book 2" gives ("Harbor Tales", 2): a name with a letter,
// then a number up to 999, with "#" or a volume word between.
std::optional<std::pair<std::string, double>> parse_series_and_number(std::string_view text);
// The series (the edition's own first, then the library's) whose name the
// text gives, a leading "The" and spelling aside.
std::optional<std::string> match_series_name(std::string_view text, const std::vector<format::Series> &series,
                                             const TidyContext &context);
// The trimmed texts before the position and after position plus length;
// none when either is empty.
std::optional<std::pair<std::string, std::string>> split_title_at(std::string_view title, std::size_t position,
                                                                  std::size_t length);
// Whether white space stands just before the position and just after
// position plus length.
std::pair<bool, bool> whitespace_around(std::string_view title, std::size_t position, std::size_t length);

// The nine title rules in their order.
std::vector<TidyProposal> title_rule_proposals(const TidyBook &book, format::EditionKind kind,
                                               const TidyContext &context);
// Every rule on the primary edition, in order: creators, names, the title
// rules, series, genres.
std::vector<TidyProposal> edition_rule_proposals(const TidyBook &book, format::EditionKind kind,
                                                 const TidyContext &context);

}  // namespace quelp::core
