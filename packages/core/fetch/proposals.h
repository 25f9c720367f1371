// Turning what the providers matched into proposals: one value per field
// and provider, with its source, a note when it rests on a guessed edition,
// and the marks the commands use to decide what to take; then the identifiers
// proposal and the cover pictures found.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/fetch/find.h"
#include "core/fetch/provider.h"
#include "format/records.h"

namespace quelp::core {

struct Proposal {
  MetadataField field = MetadataField::title;
  format::MetadataChanges patch{};  // sets this one field
  std::string source{};             // the provider's name, or "epub"
  // The guessed edition the value comes from, when it rests on one.
  std::optional<std::string> note{};
  bool automatic = false;  // may be taken without asking
  bool replaces = false;   // the edition has a value for the field
  friend bool operator==(const Proposal&, const Proposal&) = default;
};

struct CoverOption {
  std::string source{};
  std::string url{};
  std::optional<std::uint32_t> width{};
  std::optional<std::uint32_t> height{};
  bool of_edition = true;  // the picture of the edition matched surely
  friend bool operator==(const CoverOption&, const CoverOption&) = default;
};

// A provider's candidate that fits the edition, with its own edition.
struct ProviderMatch {
  Candidate candidate{};
  const Provider* provider = nullptr;
  std::optional<CandidateEdition> edition{};
  bool edition_sure = false;
};

struct ProposalOffer {
  format::MetadataChanges patch{};
  std::optional<std::string> note{};
  std::string source{};
};

// Whether the edition has a value for the field: a title not blank, an
// optional text present, a list not empty.
bool has_field_value(const format::Metadata& metadata, MetadataField field);

// Two places are one when both have Wikidata items and these are equal, or
// else when their trimmed names are equal in NFC and lower case.
bool same_place(const format::Location& a, const format::Location& b);

// The value one match offers for one field from title to language, or none:
// none when the provider doesn't supply the field, when the value is missing,
// or when its letters are of a writing system the edition's title, subtitle
// and creators don't use.
std::optional<ProposalOffer> proposal_for_field(MetadataField field, const LookupSubject& subject,
                                                const ProviderMatch& match);

// The proposals of every match, fields from title to language in field order
// and matches in order within a field, offers that would change nothing
// dropped, each marked; then the identifiers proposal, if any: the edition's
// identifiers with the schemes the matches add and, when there is none, the
// own ISBN.
std::vector<Proposal> build_proposals(const LookupSubject& subject, std::span<const ProviderMatch> matches,
                                      bool sure, const std::optional<std::string>& own_isbn);

// The identifiers proposal of a look-up that found nothing to compare with:
// the own ISBN read from the edition's file, when the edition has no `isbn`.
std::optional<Proposal> file_isbn_proposal(const LookupSubject& subject, const std::optional<std::string>& own_isbn);

// The covers of every edition matched surely, by providers that supply
// covers, each address once.
std::vector<CoverOption> cover_options(std::span<const ProviderMatch> matches);

}  // namespace quelp::core
