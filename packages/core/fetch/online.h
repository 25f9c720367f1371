// Looking one edition up online: the library-wide genre and place lists a
// look-up reuses the spelling of, the look-up itself over every configured
// provider, and taking the chosen proposals into the edition.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/fetch/proposals.h"
#include "core/library/model/model.h"
#include "format/format_error.h"

namespace quelp::core {

// Every genre of every edition's effective record, sorted by bytes, each
// once.
std::vector<std::string> library_genres(const LibraryModel& library);

// Every place of every edition's effective record, those with a Wikidata item
// first, each place once (the first met is kept).
std::vector<format::Location> library_locations(const LibraryModel& library);

struct LookupOutcome {
  std::vector<Proposal> proposals{};
  std::vector<CoverOption> covers{};
  bool sure = false;  // the edition was identified surely
  std::optional<format::EditionKind> kind{};
};

// Asks every provider at once, picks an anchor (a candidate found by ISBN
// or identifier, else a title-and-author hit), takes each provider's first
// candidate that fits it, asks again the providers with none using what the
// others revealed, and turns the fits into proposals and covers. Never
// fails: a provider that fails contributes nothing.
LookupOutcome find_edition_online(FetchClient& client, std::span<const Provider* const> providers,
                                  const LookupSubject& subject);

// One patch from the proposals of the given fields, a later proposal of a
// field replacing an earlier one.
format::MetadataChanges merge_taken_proposals(std::span<const Proposal> proposals,
                                              std::span<const MetadataField> fields);

// Records the merged patch for the edition (when it sets anything), then
// stores the cover bytes as its cover; the first error is given, and a
// recorded change stays when storing the cover fails.
std::expected<void, format::FormatError> apply_lookup_proposals(LibraryModel& library, BookId book,
                                                                EditionId edition,
                                                                std::span<const Proposal> proposals,
                                                                std::span<const MetadataField> fields,
                                                                const std::optional<std::string>& cover_bytes);

}  // namespace quelp::core
