#include "core/library/changes/book_matching.h"

#include <functional>

#include <gtest/gtest.h>

#include "core/library/model/model_test_support.h"

namespace quelp::core {
namespace {

using format::Creator;
using format::Metadata;
using testing::book_1;
using testing::book_2;
using testing::book_3;
using testing::edition_1;
using testing::edition_2;

Metadata record(std::string title, std::vector<Creator> creators = {}, format::TextMap identifiers = {}) {
  Metadata metadata;
  metadata.title = std::move(title);
  metadata.creators = std::move(creators);
  metadata.identifiers = std::move(identifiers);
  return metadata;
}

Creator author(std::string name) { return Creator{std::move(name), {"aut"}, std::nullopt}; }

TEST(BookMatching, FoldWords) {
  EXPECT_EQ(fold_words("  Émile—ZOLA!  l'Œuvre "), "emile zola l œuvre");
  EXPECT_EQ(fold_words("ÀÉÎ×Þ"), "aei þ");  // × is no letter; Latin-1 capitals lower by 0x20
  EXPECT_EQ(fold_words("Straße ΣΊΣΥΦΟΣ"), "straße σισυφοσ");
  EXPECT_EQ(fold_words("?!..."), "");
}

TEST(BookMatching, KeysOfTitlesAndNames) {
  struct Case {
    Metadata a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {record("Dune: The Novel", {author("Frank Herbert")}), record("Dune", {author("Herbert, Frank")}), true},
      {record("Dune (9780441013593)", {author("F. Herbert")}), record("Dune", {author("F.Herbert")}), true},
      {record("Dune (1965)", {author("A")}), record("Dune", {author("A")}), false},
      {record("A (Part 1) (isbn 0441013597)", {author("A")}), record("A (Part 1)", {author("A")}), true},
      {record("Ça  va, Élan", {author("zoë ann")}), record("ca va elan", {author("ZOE ANN")}), true},
      {record("T", {Creator{"Reader", {"nrt"}, std::nullopt}, author("Writer")}), record("T", {author("Writer")}),
       true},
      {record("T", {Creator{"X", {"trl"}, std::nullopt}, Creator{"Y", {"ill"}, std::nullopt}}), record("T"), true},
      {record("T", {Creator{"X", {"trl"}, std::nullopt}}), record("T", {author("X")}), false},
      {record("T", {author("King, Martin Luther, Jr.")}), record("T", {author("Martin Luther King Jr.")}), false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(match_key_of(c.a) == match_key_of(c.b), c.same) << c.a.title << " / " << c.b.title;

  // A suffix after the comma keeps the name as it is.
  EXPECT_EQ(match_key_of(record("T", {author("King, Jr.")})).author_key, "kingjr");
  EXPECT_EQ(match_key_of(record("T", {author("Le Guin, Ursula K.")})).author_key, "ursulakleguin");
  EXPECT_EQ(match_key_of(record("T", {Creator{"Ed", {"edt"}, std::nullopt}, Creator{"Bare", {}, std::nullopt}}))
                .author_key,
            "ed");
  EXPECT_EQ(match_key_of(record("!!!")).title_key, "");
}

class MatchingLibrary : public ::testing::Test {
 protected:
  LibraryModel library = empty_library_model("/lib", testing::device("dev-a"));
  void put(BookId book, EditionId edition, Metadata metadata) {
    library.books.try_emplace(book, empty_book("A/" + format::display_id(book)));
    library.index.books[book].editions[edition] = testing::indexed_edition("Ebook/x.epub", "h", std::move(metadata));
  }
};

TEST_F(MatchingLibrary, KeysAndIdentifiersFindEveryBookOnce) {
  const EditionId edition_3 = testing::id<EditionId>("01j00000000000000000000e03");
  put(book_1, edition_1, record("Dune", {author("Frank Herbert")}));
  put(book_1, edition_2, record("Dune: Deluxe", {author("Herbert, Frank")}));
  put(book_1, edition_3, record("Dune", {Creator{"Frank Herbert", {}, std::nullopt}}));
  put(book_2, edition_2, record("Other", {}, {{"isbn", "978-0-441-01359-3"}, {"doi", "10.1/x"}}));
  put(book_3, edition_3, record("Third", {}, {{"isbn", "not an isbn"}}));
  // An entry of a book the library no longer holds names nothing.
  library.index.books[testing::id<BookId>("01j00000000000000000000b09")].editions[edition_1] =
      testing::indexed_edition("Ebook/x.epub", "h", record("Dune", {author("Frank Herbert")}));

  MatchKeyCache cache;
  const BookMatchIndex index(library);
  using Find = std::function<std::vector<BookId>(const Metadata &)>;
  const std::vector<Find> searches = {
      [&](const Metadata &m) { return find_matching_book(library, m, nullptr); },
      [&](const Metadata &m) { return find_matching_book(library, m, &cache); },
      [&](const Metadata &m) { return index.find(m); }};
  for (const Find &find : searches) {
    EXPECT_EQ(find(record("DUNE", {author("frank herbert")})), std::vector<BookId>{book_1});
    // ISBN-10 and ISBN-13 of one book match; a DOI never does.
    EXPECT_EQ(find(record("Unrelated", {}, {{"isbn", "0441013597"}})), std::vector<BookId>{book_2});
    EXPECT_TRUE(find(record("Unrelated", {}, {{"doi", "10.1/x"}})).empty());
    // Texts that are no ISBN match only byte for byte.
    EXPECT_EQ(find(record("!!", {}, {{"isbn", "not an isbn"}})), std::vector<BookId>{book_3});
    EXPECT_TRUE(find(record("!!", {}, {{"isbn", "Not an ISBN"}})).empty());
    // A title key and an identifier of two books give both, in order.
    EXPECT_EQ(find(record("Dune", {author("Frank Herbert")}, {{"isbn", "978-0-441-01359-3"}})),
              (std::vector<BookId>{book_1, book_2}));
    // A book without a main author matches only books without one.
    EXPECT_TRUE(find(record("Dune", {})).empty());
  }
}

}  // namespace
}  // namespace quelp::core
