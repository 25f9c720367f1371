#include "core/fetch/proposals.h"

#include <gtest/gtest.h>

namespace quelp::core {
namespace {

using format::Creator;
using format::EditionKind;
using F = MetadataField;

// A provider that only names itself and its fields; proposals never ask it.
class FieldsOnly final : public Provider {
 public:
  FieldsOnly(std::string name, std::vector<MetadataField> fields) : name_(std::move(name)), fields_(std::move(fields)) {}
  std::string_view name() const override { return name_; }
  std::span<const MetadataField> fields() const override { return fields_; }
  std::expected<std::vector<Candidate>, format::FormatError> lookup(FetchClient&, const LookupQuery&) const override {
    return std::vector<Candidate>{};
  }

 private:
  std::string name_;
  std::vector<MetadataField> fields_;
};

const FieldsOnly everything("openlibrary", {F::title, F::subtitle, F::creators, F::series, F::genres, F::locations,
                                            F::description, F::publisher, F::published, F::language, F::identifiers,
                                            F::cover});
const FieldsOnly second("inventaire", {F::title, F::subtitle, F::creators, F::series, F::genres, F::locations,
                                       F::publisher, F::published, F::language, F::identifiers, F::cover});
const FieldsOnly covers_only("applebooks", {F::cover});

Creator person(std::string name, std::vector<std::string> roles = {}) { return Creator{std::move(name), std::move(roles), {}}; }

ProviderMatch match_of(const Provider& provider, format::Metadata found, std::optional<CandidateEdition> edition = {},
                       bool sure = true) {
  return ProviderMatch{.candidate = Candidate{.metadata = std::move(found), .source = std::string(provider.name())},
                       .provider = &provider,
                       .edition = std::move(edition),
                       .edition_sure = sure};
}

std::vector<const Proposal*> of_field(const std::vector<Proposal>& proposals, MetadataField field) {
  std::vector<const Proposal*> out;
  for (const Proposal& p : proposals)
    if (p.field == field) out.push_back(&p);
  return out;
}

TEST(Proposals, MarksFollowSurenessEmptinessAndNotes) {
  LookupSubject subject;
  subject.metadata.title = "Dune";
  subject.metadata.creators = {person("Frank Herbert")};
  subject.metadata.published = "2019-04-02";
  const CandidateEdition print{.publisher = "Ace", .published = "2004-05-01", .kind = EditionKind::Print};
  format::Metadata found{.title = "Dune", .subtitle = "A novel", .published = "x"};
  const ProviderMatch guessed = match_of(everything, found, print, false);

  const std::vector<Proposal> sure = build_proposals(subject, std::span(&guessed, 1), true, std::nullopt);
  ASSERT_EQ(of_field(sure, F::subtitle).size(), 1u);
  EXPECT_TRUE(of_field(sure, F::subtitle)[0]->automatic);  // sure, empty, no note
  EXPECT_TRUE(of_field(sure, F::title).empty());           // the same title changes nothing
  ASSERT_EQ(of_field(sure, F::publisher).size(), 1u);
  const Proposal& publisher = *of_field(sure, F::publisher)[0];
  EXPECT_EQ(publisher.note, "Ace, 2004, print");
  EXPECT_FALSE(publisher.automatic);
  EXPECT_FALSE(publisher.replaces);
  ASSERT_EQ(of_field(sure, F::published).size(), 1u);
  EXPECT_TRUE(of_field(sure, F::published)[0]->replaces);

  // Not sure: nothing automatic.
  for (const Proposal& p : build_proposals(subject, std::span(&guessed, 1), false, std::nullopt))
    EXPECT_FALSE(p.automatic) << static_cast<int>(p.field);
  // Not sure, but an ISBN read from the file: the identifiers proposal is.
  const std::vector<Proposal> with_isbn = build_proposals(subject, {}, false, "9780441013593");
  ASSERT_EQ(with_isbn.size(), 1u);
  EXPECT_EQ(with_isbn[0].source, "epub");
  EXPECT_TRUE(with_isbn[0].automatic);
  EXPECT_EQ(with_isbn[0].patch.identifiers, (format::TextMap{{"isbn", "9780441013593"}}));
}

TEST(Proposals, PublishedDatesAndDescriptionsThatSayTheSame) {
  LookupSubject subject;
  subject.metadata.title = "Dune";
  subject.metadata.published = "2019-04-02";
  subject.metadata.description = "<p>A desert   planet.</p>";
  struct Case {
    const char* published;
    const char* description;
    bool published_proposed;
    bool description_proposed;
  };
  const Case cases[] = {
      {"2019", "A desert planet.", false, false},
      {"2018", "A desert\nplanet.", true, false},
      {"2019-04", "A wet planet.", false, true},
  };
  for (const Case& c : cases) {
    const ProviderMatch m = match_of(everything, {.title = "Dune", .description = c.description},
                                     CandidateEdition{.published = c.published, .kind = EditionKind::Ebook});
    const std::vector<Proposal> out = build_proposals(subject, std::span(&m, 1), true, std::nullopt);
    EXPECT_EQ(of_field(out, F::published).size(), c.published_proposed ? 1u : 0u) << c.published;
    EXPECT_EQ(of_field(out, F::description).size(), c.description_proposed ? 1u : 0u) << c.description;
  }
}

TEST(Proposals, TwoProvidersAndTheFieldsEachSupplies) {
  LookupSubject subject;
  const ProviderMatch matches[] = {
      match_of(everything, {.title = "Dune", .description = "Sand."}),
      match_of(second, {.title = "Dune (novel)", .description = "Not supplied."}),
      match_of(covers_only, {.title = "Dune!"}, CandidateEdition{.covers = {{.url = "https://c/1.jpg"}}}),
  };
  const std::vector<Proposal> out = build_proposals(subject, matches, true, std::nullopt);
  const auto titles = of_field(out, F::title);
  ASSERT_EQ(titles.size(), 2u);
  EXPECT_EQ(titles[0]->source, "openlibrary");
  EXPECT_EQ(titles[1]->source, "inventaire");
  EXPECT_EQ(titles[0]->automatic, titles[1]->automatic);
  ASSERT_EQ(of_field(out, F::description).size(), 1u);
  EXPECT_EQ(of_field(out, F::description)[0]->source, "openlibrary");
  // Covers come only from an edition matched surely, each address once.
  const ProviderMatch cover_matches[] = {
      match_of(everything, {}, CandidateEdition{.covers = {{.url = "https://c/1.jpg"}, {.url = "https://c/2.jpg"}}}),
      match_of(covers_only, {}, CandidateEdition{.covers = {{.url = "https://c/1.jpg"}, {.url = "https://c/3.jpg"}}}),
      match_of(second, {}, CandidateEdition{.covers = {{.url = "https://c/4.jpg"}}}, false),
  };
  const std::vector<CoverOption> covers = cover_options(cover_matches);
  ASSERT_EQ(covers.size(), 3u);
  EXPECT_EQ(covers[2].url, "https://c/3.jpg");
  EXPECT_EQ(covers[2].source, "applebooks");
}

TEST(Proposals, WritingSystemsOfTheEdition) {
  LookupSubject subject;
  subject.metadata.title = "War and Peace";
  subject.metadata.creators = {person("Leo Tolstoy")};
  const ProviderMatch m = match_of(everything, {.title = "Война и мир"},
                                   CandidateEdition{.publisher = "Vintage", .kind = EditionKind::Ebook});
  EXPECT_FALSE(proposal_for_field(F::title, subject, m));
  ASSERT_TRUE(proposal_for_field(F::publisher, subject, m));
  // Without letters in the edition's record, any script goes.
  subject.metadata = {};
  EXPECT_TRUE(proposal_for_field(F::title, subject, m));
  // A title in the wrong language for a known one is not offered.
  subject.metadata.language = "fr";
  ProviderMatch english = match_of(everything, {.title = "War and Peace"});
  english.candidate.title_language = "en";
  EXPECT_FALSE(proposal_for_field(F::title, subject, english));
  english.candidate.title_language = "fra";
  EXPECT_TRUE(proposal_for_field(F::title, subject, english));
}

TEST(Proposals, GenresSpelledAsTheLibrarySpellsThem) {
  LookupSubject subject;
  subject.library_genres = {"Science fiction", "Space Opera"};
  subject.genre_renames = {{"SF", " Fantasy "}};
  subject.genre_exclusions = {"fiction"};
  subject.genre_limit = 3;
  const ProviderMatch m = match_of(
      everything, {.genres = {"Science Fiction", " science-fiction ", "", "Fiction", "sf", "space opera", "Drama"}});
  std::optional<ProposalOffer> offer = proposal_for_field(F::genres, subject, m);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->patch.genres, (std::vector<std::string>{"Science fiction", "Fantasy", "Space Opera"}));
  // The same genres as the edition's, in other spelling: nothing to propose.
  subject.metadata.genres = {"science fiction", "FANTASY", "Space opera"};
  EXPECT_FALSE(proposal_for_field(F::genres, subject, m));
}

TEST(Proposals, PlacesAsTheLibraryHasThem) {
  LookupSubject subject;
  subject.library_locations = {{"Paris", "Q90"}};
  const ProviderMatch m = match_of(everything, {.locations = {{" paris ", std::nullopt},
                                                              {"Lyon", " Q456 "},
                                                              {"Nowhere", "X1"},
                                                              {"  ", std::nullopt},
                                                              {"Lyon", "Q456"}}});
  std::optional<ProposalOffer> offer = proposal_for_field(F::locations, subject, m);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->patch.locations,
            (std::vector<format::Location>{{"Paris", "Q90"}, {"Lyon", "Q456"}, {"Nowhere", std::nullopt}}));
  EXPECT_TRUE(same_place({"Cafe\u0301 ", std::nullopt}, {" CAF\u00c9", "Q1"}));
  EXPECT_FALSE(same_place({"Paris", "Q90"}, {"Paris", "Q167646"}));
}

TEST(Proposals, CreatorsWithNarratorsOfASureAudiobook) {
  LookupSubject subject;
  subject.metadata.creators = {person("Ann Author", {"aut"}), person("Tom Translator", {"trl"}),
                               person("Old Narrator", {"nrt"})};
  const CandidateEdition audio{.narrators = {"Nina Narrator", "ann author"}, .kind = EditionKind::Audiobook};
  ProviderMatch m = match_of(everything, {.creators = {person("ANN AUTHOR", {"aut"}), person("Ill Ustrator", {"ill"})}},
                             audio, true);
  std::optional<ProposalOffer> offer = proposal_for_field(F::creators, subject, m);
  ASSERT_TRUE(offer);
  const std::vector<Creator> expected = {person("Ann Author", {"aut"}), person("Nina Narrator", {"nrt"}),
                                         person("ann author", {"nrt"}), person("Tom Translator", {"trl"})};
  EXPECT_EQ(offer->patch.creators, expected);
  // A guessed edition's narrators don't count; the old narrator stays.
  m.edition_sure = false;
  offer = proposal_for_field(F::creators, subject, m);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->patch.creators, (std::vector<Creator>{person("Ann Author", {"aut"}), person("Tom Translator", {"trl"}),
                                                         person("Old Narrator", {"nrt"})}));
  // Narrators alone bring the edition's authors along.
  m.edition_sure = true;
  m.candidate.metadata.creators.clear();
  offer = proposal_for_field(F::creators, subject, m);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->patch.creators->front(), person("Ann Author", {"aut"}));
  m.edition->narrators.clear();
  EXPECT_FALSE(proposal_for_field(F::creators, subject, m));
}

TEST(Proposals, IdentifiersFromSureEditionsThenCandidates) {
  LookupSubject subject;
  subject.metadata.identifiers = {{"goodreads", "1"}};
  ProviderMatch a = match_of(everything, {.identifiers = {{"openlibrary", "OL1W"}, {"goodreads", "2"}}},
                             CandidateEdition{.identifiers = {{"openlibrary", "OL1M"}}}, true);
  ProviderMatch b = match_of(second, {.identifiers = {{"wikidata", "Q1"}}});
  const ProviderMatch both[] = {a, b};
  std::vector<Proposal> out = build_proposals(subject, both, false, "9780441013593");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].source, "openlibrary");
  EXPECT_FALSE(out[0].automatic);
  EXPECT_FALSE(out[0].replaces);
  EXPECT_EQ(out[0].patch.identifiers, (format::TextMap{{"goodreads", "1"},
                                                       {"isbn", "9780441013593"},
                                                       {"openlibrary", "OL1M"},
                                                       {"wikidata", "Q1"}}));
  // Nothing new: no proposal.
  subject.metadata.identifiers = {{"openlibrary", "x"}, {"goodreads", "1"}, {"wikidata", "Q2"}, {"isbn", "1"}};
  EXPECT_TRUE(build_proposals(subject, both, true, std::nullopt).empty());
}

}  // namespace
}  // namespace quelp::core
