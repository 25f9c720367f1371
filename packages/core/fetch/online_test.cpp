#include "core/fetch/online.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "core/metadata_changes.h"
#include "core/library/model/model_test_support.h"

namespace quelp::core {
namespace {

using format::Creator;
using F = MetadataField;

class NoTransport final : public FetchTransport {
 public:
  std::expected<HttpResponse, std::string> get(const std::string&) override { return std::unexpected("no network"); }
};

// A provider whose answers are worked out from the query; it remembers the
// queries it was asked.
class ScriptedProvider final : public Provider {
 public:
  using Answer = std::function<std::expected<std::vector<Candidate>, format::FormatError>(const LookupQuery&, int)>;
  ScriptedProvider(std::string name, Answer answer) : name_(std::move(name)), answer_(std::move(answer)) {}
  std::string_view name() const override { return name_; }
  std::span<const MetadataField> fields() const override {
    static const MetadataField all[] = {F::title,     F::subtitle,  F::creators,  F::series,   F::genres,
                                        F::locations, F::description, F::publisher, F::published, F::language,
                                        F::identifiers, F::cover};
    return all;
  }
  std::expected<std::vector<Candidate>, format::FormatError> lookup(FetchClient&, const LookupQuery& q) const override {
    int call = 0;
    {
      std::lock_guard lock(mutex_);
      queries.push_back(q);
      call = static_cast<int>(queries.size());
    }
    return answer_(q, call);
  }
  mutable std::vector<LookupQuery> queries;

 private:
  std::string name_;
  Answer answer_;
  mutable std::mutex mutex_;
};

Creator author(std::string name) { return Creator{std::move(name), {"aut"}, {}}; }

Candidate candidate(std::string title, std::string who, bool from_search, std::vector<std::string> isbns = {}) {
  Candidate c;
  c.metadata.title = std::move(title);
  c.metadata.creators = {author(std::move(who))};
  c.from_search = from_search;
  if (!isbns.empty())
    c.editions.push_back(CandidateEdition{.isbns = std::move(isbns), .looked_up = !from_search,
                                          .kind = format::EditionKind::Ebook});
  return c;
}

ScriptedProvider::Answer always(std::vector<Candidate> list) {
  return [list](const LookupQuery&, int) { return list; };
}

LookupSubject dune_subject() {
  LookupSubject subject;
  subject.metadata.title = "Dune";
  subject.metadata.creators = {author("Frank Herbert")};
  subject.genre_limit = 5;
  return subject;
}

struct Lookup {
  NoTransport transport;
  FetchClient client{transport, std::nullopt, {std::chrono::seconds(2), std::chrono::seconds(4)}};
  LookupOutcome run(std::vector<const Provider*> providers, const LookupSubject& subject) {
    return find_edition_online(client, providers, subject);
  }
};

const Proposal* proposal_of(const LookupOutcome& outcome, MetadataField field, std::string_view source) {
  for (const Proposal& p : outcome.proposals)
    if (p.field == field && p.source == source) return &p;
  return nullptr;
}

TEST(FindOnline, AnIsbnAnswerAnchorsTheSearchHitsOfOthers) {
  Candidate by_isbn = candidate("Dune", "Frank Herbert", false, {"9780441013593"});
  by_isbn.metadata.subtitle = "Deluxe";
  ScriptedProvider first("openlibrary", always({by_isbn}));
  ScriptedProvider second("inventaire", always({candidate("Dune Messiah", "Frank Herbert", true),
                                                candidate("DUNE: a novel", "Herbert, Frank", true)}));
  Lookup lookup;
  const LookupOutcome outcome = lookup.run({&first, &second}, dune_subject());
  EXPECT_TRUE(outcome.sure);
  EXPECT_EQ(second.queries.size(), 1u);  // both chose: no second pass
  const Proposal* title = proposal_of(outcome, F::title, "inventaire");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->patch.title, "DUNE: a novel");
  EXPECT_TRUE(title->replaces);
  const Proposal* subtitle = proposal_of(outcome, F::subtitle, "openlibrary");
  ASSERT_NE(subtitle, nullptr);
  EXPECT_TRUE(subtitle->automatic);
  EXPECT_EQ(outcome.kind, format::EditionKind::Ebook);  // its one ebook edition is sure
}

TEST(FindOnline, TwoSearchHitsAreNotSure) {
  Candidate hit = candidate("Dune", "Frank Herbert", true);
  hit.metadata.description = "Sand.";
  ScriptedProvider first("openlibrary", always({}));
  ScriptedProvider second("inventaire", always({hit, candidate("Dune", "F. Herbert", true)}));
  Lookup lookup;
  const LookupOutcome outcome = lookup.run({&first, &second}, dune_subject());
  EXPECT_FALSE(outcome.sure);
  const Proposal* description = proposal_of(outcome, F::description, "inventaire");
  ASSERT_NE(description, nullptr);
  EXPECT_FALSE(description->automatic);
  // One hit whose first author folds to the query's first author is sure.
  ScriptedProvider single("inventaire", always({hit}));
  EXPECT_TRUE(lookup.run({&single}, dune_subject()).sure);
}

TEST(FindOnline, ASecondPassWithWhatTheFirstRevealed) {
  Candidate by_isbn = candidate("Dune", "Frank Herbert", false, {"9780441013593", "9780340960196"});
  by_isbn.metadata.identifiers = {{"openlibrary", "OL1W"}};
  ScriptedProvider first("openlibrary", always({by_isbn}));
  ScriptedProvider late("inventaire", [](const LookupQuery& q, int call) -> std::expected<std::vector<Candidate>, format::FormatError> {
    if (call == 1) return std::vector<Candidate>{candidate("Other", "Someone", true)};
    std::vector<Candidate> out{candidate("Other", "Someone", true)};
    if (std::find(q.isbns.begin(), q.isbns.end(), "9780340960196") != q.isbns.end())
      out.push_back(candidate("Der Wüstenplanet", "Nobody", false, {"9780340960196"}));
    return out;
  });
  Lookup lookup;
  LookupSubject subject = dune_subject();
  const LookupOutcome outcome = lookup.run({&first, &late}, subject);
  ASSERT_EQ(late.queries.size(), 2u);
  EXPECT_EQ(first.queries.size(), 1u);
  const LookupQuery& again = late.queries[1];
  // The one sure ebook edition gave the own ISBN; every ISBN and identifier was added.
  EXPECT_EQ(again.isbn, "9780441013593");
  EXPECT_EQ(again.isbns, (std::vector<std::string>{"9780340960196", "9780441013593"}));
  EXPECT_EQ(again.identifiers, (format::TextMap{{"openlibrary", "OL1W"}}));
  EXPECT_NE(proposal_of(outcome, F::title, "inventaire"), nullptr);
}

TEST(FindOnline, NothingFoundLeavesOnlyTheFilesIsbn) {
  ScriptedProvider failing("openlibrary", [](const LookupQuery&, int) -> std::expected<std::vector<Candidate>, format::FormatError> {
    return std::unexpected(format::FormatError(format::FormatError::Message{"offline"}));
  });
  ScriptedProvider throwing("inventaire", [](const LookupQuery&, int) -> std::expected<std::vector<Candidate>, format::FormatError> {
    throw std::runtime_error("boom");
  });
  Lookup lookup;
  LookupSubject subject = dune_subject();
  LookupOutcome outcome = lookup.run({&failing, &throwing}, subject);
  EXPECT_TRUE(outcome.proposals.empty());
  EXPECT_TRUE(outcome.covers.empty());
  EXPECT_FALSE(outcome.sure);

  subject.file_isbns = {{"9780441013593", FormatClass::digital}};
  outcome = lookup.run({&failing, &throwing}, subject);
  ASSERT_EQ(outcome.proposals.size(), 1u);
  EXPECT_EQ(outcome.proposals[0].source, "epub");
  EXPECT_TRUE(outcome.proposals[0].automatic);
  EXPECT_EQ(outcome.proposals[0].patch.identifiers, (format::TextMap{{"isbn", "9780441013593"}}));

  subject.metadata.identifiers = {{"isbn", "9780441013593"}};
  EXPECT_TRUE(lookup.run({&failing, &throwing}, subject).proposals.empty());
}

Proposal creators_proposal(std::string name, std::string source) {
  Proposal p{.field = F::creators, .source = std::move(source)};
  p.patch.creators = std::vector<Creator>{author(std::move(name))};
  return p;
}

TEST(TakingProposals, TheLaterOfAFieldWinsAndOnlyTakenFieldsCount) {
  Proposal title{.field = F::title};
  title.patch.title = "Dune";
  const std::vector<Proposal> proposals = {creators_proposal("A", "openlibrary"), title,
                                           creators_proposal("B", "inventaire")};
  const MetadataField creators[] = {F::creators};
  const format::MetadataChanges patch = merge_taken_proposals(proposals, creators);
  EXPECT_EQ(patch.creators, (std::vector<Creator>{author("B")}));
  EXPECT_FALSE(patch.title);
  EXPECT_TRUE(metadata_is_empty(merge_taken_proposals(proposals, {})));
}

TEST(LibraryLists, GenresSortedAndPlacesOnce) {
  using namespace testing;
  LibraryModel library;
  auto edition_with = [](std::vector<std::string> genres, std::vector<format::Location> places) {
    Edition e;
    e.kind = format::EditionKind::Print;
    MetadataEdit edit;
    edit.changes.genres = std::move(genres);
    edit.changes.locations = std::move(places);
    e.metadata_edits.push_back(std::move(edit));
    return e;
  };
  library.books[book_1].editions[edition_1] =
      edition_with({"b", "a"}, {{"Paris", std::nullopt}, {"caf\u00e9", std::nullopt}});
  library.books[book_2].editions[edition_2] =
      edition_with({"a", "B"}, {{"Paris", "Q90"}, {" CAFE\u0301 ", std::nullopt}, {"Lyon", std::nullopt}});
  EXPECT_EQ(library_genres(library), (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(library_locations(library), (std::vector<format::Location>{
                                            {"Paris", "Q90"}, {"caf\u00e9", std::nullopt}, {"Lyon", std::nullopt}}));
}

}  // namespace
}  // namespace quelp::core
