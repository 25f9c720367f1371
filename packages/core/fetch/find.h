// Judging the answers of metadata providers against the edition looked up:
// whether two author lists share an author, whether a candidate describes
// the same book as the anchor, and which edition of a candidate's work is
// the one looked up.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fetch/isbn.h"
#include "core/fetch/provider.h"

namespace quelp::core {

// What a command hands to a look-up: the edition's metadata and what the
// library knows that helps to judge an answer.
struct LookupSubject {
  format::Metadata metadata{};
  std::vector<std::pair<std::string, FormatClass>> file_isbns{};
  std::vector<std::string> genre_exclusions{};
  std::map<std::string, std::string> genre_renames{};
  std::uint32_t genre_limit = 0;
  std::vector<std::string> library_genres{};
  std::vector<format::Location> library_locations{};
  std::optional<format::EditionKind> kind{};
};

// The query the providers receive: the edition's own ISBN (its `isbn`
// identifier unless the EPUB marks that one as another format's, else the
// EPUB's digital ISBN, else its one unmarked ISBN), every ISBN known, the
// title, the authors, and the edition's other values as they are.
LookupQuery lookup_query(const LookupSubject& subject);

// The look-ups of the providers whose flag is set, each on a thread of its
// own, all started before any is awaited; one list per provider, in the
// providers' order. An unset flag, a failed look-up or a failed thread gives
// an empty list.
std::vector<std::vector<Candidate>> run_providers(FetchClient& client, std::span<const Provider* const> providers,
                                                  const LookupQuery& query, const std::vector<bool>& asked);

// The folded family name: the part before the first comma, its last word.
std::string family_name_key(std::string_view name);

// The creators counted as authors: those with no role or "aut", else all.
std::vector<const format::Creator*> author_creators(const std::vector<format::Creator>& creators);

// Whether some author of each list has a close family-name key (equal under
// six characters, at most two edits apart from six on).
bool authors_match(const std::vector<format::Creator>& a, const std::vector<format::Creator>& b);

std::set<std::string> edition_isbn_set(const Candidate& candidate);

// A shared ISBN with the anchor or the query, else the same main title and
// a matching author.
bool candidate_matches_anchor(const Candidate& candidate, const Candidate& anchor, const std::set<std::string>& isbns);

struct OwnEdition {
  CandidateEdition edition;
  bool sure = false;
};

// The edition of a candidate's work that is the one looked up: the
// provider's own pick when an identifier or the ISBN proves it, else the one
// edition of the wanted kind, language and publisher, else a guess.
std::optional<OwnEdition> own_edition(const std::vector<CandidateEdition>& editions, const LookupSubject& subject,
                                      std::optional<format::EditionKind> wanted,
                                      const std::optional<std::string>& isbn);

}  // namespace quelp::core
