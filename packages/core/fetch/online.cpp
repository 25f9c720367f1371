#include "core/fetch/online.h"

#include <algorithm>

#include "core/fetch/fold.h"
#include "core/library/model/lookup.h"
#include "core/metadata_changes.h"
#include "core/library/files/metadata_patch.h"
#include "core/library/model/state.h"
#include "core/library/index/covers.h"
#include "format/result.h"

namespace quelp::core {

namespace {

template <class Visit>
void each_edition_record(const LibraryModel& library, Visit visit) {
  for (const auto& [book_id, book] : library.books)
    for (const auto& [edition_id, edition] : book.editions)
      if (std::optional<format::Metadata> record = edition_view(library, book_id, edition_id)) visit(*record);
}

// Which candidate every other is judged against, and whether it makes the
// look-up sure.
struct Anchor {
  const Candidate* candidate = nullptr;
  bool sure = false;
};

Anchor choose_anchor(const std::vector<std::vector<Candidate>>& lists, const LookupSubject& subject,
                     const LookupQuery& query) {
  for (const auto& list : lists)
    for (const Candidate& c : list)
      if (!c.from_search) return {&c, true};
  for (const auto& list : lists) {
    std::vector<const Candidate*> hits;
    for (const Candidate& c : list)
      if (same_main_title(c.metadata.title, query.title) && authors_match(c.metadata.creators, subject.metadata.creators))
        hits.push_back(&c);
    if (hits.empty()) continue;
    bool sure = false;
    if (hits.size() == 1 && !query.authors.empty()) {
      const std::vector<const format::Creator*> authors = author_creators(hits.front()->metadata.creators);
      sure = !authors.empty() && fold(authors.front()->name) == fold(query.authors.front());
    }
    return {hits.front(), sure};
  }
  return {};
}

std::optional<Candidate> first_fitting(const std::vector<Candidate>& list, const Candidate& anchor,
                                       const std::set<std::string>& isbns) {
  for (const Candidate& c : list)
    if (candidate_matches_anchor(c, anchor, isbns)) return c;
  return std::nullopt;
}

}  // namespace

std::vector<std::string> library_genres(const LibraryModel& library) {
  std::vector<std::string> out;
  each_edition_record(library, [&](const format::Metadata& m) { out.insert(out.end(), m.genres.begin(), m.genres.end()); });
  std::stable_sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<format::Location> library_locations(const LibraryModel& library) {
  std::vector<format::Location> all;
  each_edition_record(library,
                      [&](const format::Metadata& m) { all.insert(all.end(), m.locations.begin(), m.locations.end()); });
  std::stable_partition(all.begin(), all.end(), [](const format::Location& l) { return l.wikidata.has_value(); });
  std::vector<format::Location> out;
  for (format::Location& place : all)
    if (std::none_of(out.begin(), out.end(), [&](const format::Location& kept) { return same_place(kept, place); }))
      out.push_back(std::move(place));
  return out;
}

LookupOutcome find_edition_online(FetchClient& client, std::span<const Provider* const> providers,
                                  const LookupSubject& subject) {
  LookupQuery query = lookup_query(subject);
  const std::vector<std::vector<Candidate>> first =
      run_providers(client, providers, query, std::vector<bool>(providers.size(), true));

  const Anchor anchor = choose_anchor(first, subject, query);
  if (anchor.candidate == nullptr) {
    LookupOutcome outcome;
    if (std::optional<Proposal> p = file_isbn_proposal(subject, query.isbn)) outcome.proposals.push_back(std::move(*p));
    return outcome;
  }
  const std::set<std::string> query_isbns(query.isbns.begin(), query.isbns.end());

  std::vector<std::optional<Candidate>> choices(providers.size());
  for (std::size_t i = 0; i < providers.size(); ++i) choices[i] = first_fitting(first[i], *anchor.candidate, query_isbns);

  std::vector<bool> again(providers.size());
  for (std::size_t i = 0; i < providers.size(); ++i) again[i] = !choices[i];
  if (std::find(again.begin(), again.end(), true) != again.end()) {
    if (!query.isbn && anchor.sure)
      for (const auto& choice : choices) {
        if (!choice) continue;
        std::optional<OwnEdition> own = own_edition(choice->editions, subject, query.kind, std::nullopt);
        if (own && own->sure && !own->edition.isbns.empty()) {
          query.isbn = own->edition.isbns.front();
          break;
        }
      }
    for (const auto& choice : choices) {
      if (!choice) continue;
      for (const std::string& isbn : edition_isbn_set(*choice))
        if (std::find(query.isbns.begin(), query.isbns.end(), isbn) == query.isbns.end()) query.isbns.push_back(isbn);
    }
    for (const auto& choice : choices) {
      if (!choice) continue;
      for (const auto& [scheme, value] : choice->metadata.identifiers) query.identifiers.try_emplace(scheme, value);
    }
    // The anchor points into the first pass's lists, which live on.
    const std::vector<std::vector<Candidate>> second = run_providers(client, providers, query, again);
    for (std::size_t i = 0; i < providers.size(); ++i)
      if (again[i]) choices[i] = first_fitting(second[i], *anchor.candidate, query_isbns);
  }

  std::vector<ProviderMatch> matches;
  for (std::size_t i = 0; i < providers.size(); ++i) {
    if (!choices[i]) continue;
    ProviderMatch match{.candidate = std::move(*choices[i]), .provider = providers[i]};
    if (std::optional<OwnEdition> own = own_edition(match.candidate.editions, subject, query.kind, query.isbn)) {
      match.edition = std::move(own->edition);
      match.edition_sure = own->sure;
    }
    matches.push_back(std::move(match));
  }

  LookupOutcome outcome;
  outcome.sure = anchor.sure;
  for (const ProviderMatch& m : matches)
    if (m.edition && m.edition_sure && m.edition->kind && *m.edition->kind != format::EditionKind::Other) {
      outcome.kind = m.edition->kind;
      break;
    }
  outcome.proposals = build_proposals(subject, matches, anchor.sure, query.isbn);
  outcome.covers = cover_options(matches);
  return outcome;
}

format::MetadataChanges merge_taken_proposals(std::span<const Proposal> proposals,
                                              std::span<const MetadataField> fields) {
  format::MetadataChanges out;
  for (const Proposal& p : proposals)
    if (std::find(fields.begin(), fields.end(), p.field) != fields.end()) overlay_metadata_changes(out, p.patch);
  return out;
}

std::expected<void, format::FormatError> apply_lookup_proposals(LibraryModel& library, BookId book,
                                                                EditionId edition,
                                                                std::span<const Proposal> proposals,
                                                                std::span<const MetadataField> fields,
                                                                const std::optional<std::string>& cover_bytes) {
  const BookId target = resolve_book_id(library.state, book);
  const format::MetadataChanges patch = merge_taken_proposals(proposals, fields);
  if (!metadata_is_empty(patch)) TRY(update_edition_metadata(library, target, edition, patch));
  if (cover_bytes) TRY(set_edition_cover(library, target, edition, *cover_bytes));
  return {};
}

}  // namespace quelp::core
