#include "core/fetch/find.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace quelp::core {
namespace {

using format::EditionKind;

format::Creator author(std::string name) { return creator_with_role(name, "aut"); }

TEST(Matching, FamilyNamesAndAuthors) {
  EXPECT_EQ(family_name_key("Le Guin, Ursula K."), "guin");
  EXPECT_EQ(family_name_key("Ursula K. Le Guin"), "guin");
  EXPECT_EQ(family_name_key("Brontë, Charlotte"), "bronte");
  EXPECT_EQ(family_name_key("Charlotte Brontë"), "bronte");
  struct Case {
    const char* a;
    const char* b;
    bool match;
  };
  const Case cases[] = {
      {"Ann Smith", "A. Smyth", false},                  // five letters, one apart
      {"Jo Dostoevsky", "Fyodor Dostoevski", true},      // long keys two apart
      {"Jo Thompson", "Jo Thomson", true},               // eight and seven letters, one missing
      {"Jo Hemingway", "Jo Hemmingway", true},           // nine and ten letters, one more
      {"Jo Hemingway", "Jo Washington", false},
      {"", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(authors_match({author(c.a)}, {author(c.b)}), c.match) << c.a << " / " << c.b;
  // Authors only, unless nobody is one.
  EXPECT_FALSE(authors_match({author("Ann Writer"), format::Creator{"Tom Translator", {"trl"}, {}}},
                             {author("Tom Translator")}));
  EXPECT_TRUE(authors_match({format::Creator{"Tom Translator", {"trl"}, {}}}, {author("T. Translator")}));
}

TEST(Matching, CandidatesAgainstTheAnchor) {
  Candidate anchor{.metadata = {.title = "Dune", .creators = {author("Frank Herbert")}}};
  anchor.editions.push_back(CandidateEdition{.isbns = {"9780441013593"}});
  Candidate other{.metadata = {.title = "Something Else", .creators = {author("Nobody")}}};
  other.editions.push_back(CandidateEdition{.isbns = {"9780441013593"}});
  EXPECT_TRUE(candidate_matches_anchor(other, anchor, {}));
  other.editions.clear();
  EXPECT_FALSE(candidate_matches_anchor(other, anchor, {}));
  other.editions.push_back(CandidateEdition{.isbns = {"9780306406157"}});
  EXPECT_TRUE(candidate_matches_anchor(other, anchor, {"9780306406157"}));
  Candidate titled{.metadata = {.title = "DUNE: the novel", .creators = {author("Herbert, Frank")}}};
  EXPECT_TRUE(candidate_matches_anchor(titled, anchor, {}));
}

TEST(Matching, FindsTheOwnEditionOfAWork) {
  LookupSubject subject;
  subject.metadata.identifiers = {{"goodreads", "42"}};
  subject.metadata.publisher = "Penguin";
  const CandidateEdition picked{.isbns = {"9780000000001"}, .identifiers = {{"goodreads", "42"}}, .looked_up = true,
                                .kind = EditionKind::Print};
  auto by_id = own_edition({picked}, subject, EditionKind::Audiobook, std::nullopt);
  ASSERT_TRUE(by_id);
  EXPECT_TRUE(by_id->sure);

  // Two audiobooks agree with the publisher: nothing sure, the guess decides.
  subject.metadata.identifiers.clear();
  const CandidateEdition a{.publisher = "Penguin Audio", .kind = EditionKind::Audiobook};
  const CandidateEdition b{.kind = EditionKind::Audiobook};
  auto two = own_edition({a, b}, subject, EditionKind::Audiobook, std::nullopt);
  EXPECT_FALSE(two);
  auto one = own_edition({a, CandidateEdition{.publisher = "Other House", .kind = EditionKind::Audiobook}}, subject,
                         EditionKind::Audiobook, std::nullopt);
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->sure);
  EXPECT_EQ(one->edition.publisher, "Penguin Audio");

  // No edition of a known kind: none, unless the identifier or ISBN proves one.
  const CandidateEdition unknown{.isbns = {"9780306406157"}, .looked_up = true};
  EXPECT_FALSE(own_edition({unknown}, LookupSubject{}, std::nullopt, std::nullopt));
  auto by_isbn = own_edition({unknown}, LookupSubject{}, std::nullopt, std::string("9780306406157"));
  ASSERT_TRUE(by_isbn);
  EXPECT_TRUE(by_isbn->sure);

  // A guess by language: the provider's pick when it fits, else the first that does.
  LookupSubject french;
  french.metadata.language = "fre";
  const CandidateEdition fr1{.language = "fr", .publisher = "A", .kind = EditionKind::Ebook};
  const CandidateEdition fr2{.language = "fr", .publisher = "B", .looked_up = true, .kind = EditionKind::Ebook};
  auto guessed = own_edition({fr1, fr2}, french, std::nullopt, std::nullopt);
  ASSERT_TRUE(guessed);
  EXPECT_FALSE(guessed->sure);
  EXPECT_EQ(guessed->edition.publisher, "B");
}

}  // namespace
}  // namespace quelp::core

namespace quelp::core {
namespace {

TEST(LookupQueryFromSubject, PicksTheEditionsOwnIsbn) {
  const FormatClass d = FormatClass::digital, o = FormatClass::other_format, u = FormatClass::unmarked;
  const std::string hard = "9780306406157", ebook = "9781402894626", other = "9780140328721";
  struct Case {
    std::optional<std::string> identifier;
    std::vector<std::pair<std::string, FormatClass>> file;
    std::optional<std::string> own;
    std::vector<std::string> isbns;
  };
  const Case cases[] = {
      {hard, {{hard, o}, {ebook, d}}, ebook, {ebook, hard}},
      {std::nullopt, {{hard, u}}, hard, {hard}},
      {std::nullopt, {{hard, u}, {ebook, u}}, std::nullopt, {hard, ebook}},
      {"978-0-306-40615-8", {{hard, u}}, hard, {hard}},  // a failed check digit is ignored
      {"0-14-032872-6", {{ebook, o}}, other, {other, ebook}},
  };
  for (const Case& c : cases) {
    LookupSubject subject;
    if (c.identifier) subject.metadata.identifiers["isbn"] = *c.identifier;
    subject.file_isbns = c.file;
    LookupQuery query = lookup_query(subject);
    EXPECT_EQ(query.isbn, c.own) << c.identifier.value_or("none");
    EXPECT_EQ(query.isbns, c.isbns) << c.identifier.value_or("none");
  }
  LookupSubject people;
  people.metadata.creators = {format::Creator{"T", {"trl"}, {}}, format::Creator{"I", {"ill"}, {}}};
  EXPECT_EQ(lookup_query(people).authors, (std::vector<std::string>{"T", "I"}));
  people.metadata.creators.push_back(format::Creator{"A", {}, {}});
  EXPECT_EQ(lookup_query(people).authors, std::vector<std::string>{"A"});
}

// Answers after a delay of its own, or fails, or throws.
class StubProvider final : public Provider {
 public:
  StubProvider(std::string title, int delay_ms, int behaviour = 0) : title_(std::move(title)), delay_(delay_ms), behaviour_(behaviour) {}
  std::string_view name() const override { return "stub"; }
  std::span<const MetadataField> fields() const override { return {}; }
  std::expected<std::vector<Candidate>, format::FormatError> lookup(FetchClient&, const LookupQuery&) const override {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_));
    if (behaviour_ == 1) return std::unexpected(format::FormatError::message("failed"));
    if (behaviour_ == 2) throw std::runtime_error("thrown");
    return std::vector<Candidate>{Candidate{.metadata = {.title = title_}}};
  }

 private:
  std::string title_;
  int delay_;
  int behaviour_;
};

class NoTransport final : public FetchTransport {
 public:
  std::expected<HttpResponse, std::string> get(const std::string&) override { return std::unexpected("unused"); }
};

TEST(RunProviders, KeepsTheProvidersOrderAndCountsFailuresAsNothing) {
  NoTransport transport;
  FetchClient client(transport, std::nullopt, {std::chrono::seconds(2), std::chrono::seconds(4)});
  const StubProvider slow("slow", 200), fast("fast", 0), failing("x", 0, 1), throwing("y", 0, 2), skipped("z", 0);
  const Provider* providers[] = {&slow, &fast, &failing, &throwing, &skipped};
  auto lists = run_providers(client, providers, LookupQuery{}, {true, true, true, true, false});
  ASSERT_EQ(lists.size(), 5u);
  EXPECT_EQ(lists[0][0].metadata.title, "slow");
  EXPECT_EQ(lists[1][0].metadata.title, "fast");
  EXPECT_TRUE(lists[2].empty());
  EXPECT_TRUE(lists[3].empty());
  EXPECT_TRUE(lists[4].empty());
}

}  // namespace
}  // namespace quelp::core
