#include "core/fetch/find.h"

#include <gtest/gtest.h>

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
