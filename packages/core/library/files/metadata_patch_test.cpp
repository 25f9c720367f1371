#include "core/library/files/metadata_patch.h"

#include <gtest/gtest.h>

#include "core/library/model/change_test_support.h"
#include "core/library/model/state.h"

namespace quelp::core {
namespace {

using format::Creator;
using format::EventKind;
using format::MetadataChanges;
using format::MetadataUpdated;
using testing::book_1;
using testing::book_2;
using testing::edition_1;
using testing::edition_2;

const EditionId edition_3 = testing::id<EditionId>("01j00000000000000000000e03");

// A change of the title, the creators, the identifiers and the publisher,
// each when given.
MetadataChanges changes(std::optional<std::string> title, std::optional<std::vector<Creator>> creators = {},
                        std::optional<format::TextMap> identifiers = {}, std::optional<std::string> publisher = {}) {
  MetadataChanges c;
  c.title = std::move(title);
  c.creators = std::move(creators);
  c.identifiers = std::move(identifiers);
  c.publisher = std::move(publisher);
  return c;
}

Creator author(std::string name) { return Creator{std::move(name), {"aut"}, std::nullopt}; }
Creator narrator(std::string name) { return Creator{std::move(name), {"nrt"}, std::nullopt}; }

class MetadataPatch : public testing::LibraryForChanges {
 protected:
  // Print editions whose metadata is what their recorded changes set.
  void edition_with(EditionId id, MetadataChanges values, BookId book = book_1) {
    add_edition(id, std::nullopt, book);
    record(format::make_event<EventKind::MetadataUpdated>(MetadataUpdated{id, std::move(values)}), book);
  }
  // The metadata.updated events of the book's log after the first `skip`.
  std::vector<MetadataUpdated> updates_after(std::size_t skip, const std::string &book_folder) {
    std::vector<MetadataUpdated> all = logged<EventKind::MetadataUpdated>(book_folder);
    return std::vector<MetadataUpdated>(all.begin() + static_cast<std::ptrdiff_t>(skip), all.end());
  }
};

TEST_F(MetadataPatch, AnEmptyPatchOfASingleEditionIsStillOneEvent) {
  edition_with(edition_1, changes("Dune"));
  ASSERT_TRUE(update_edition_metadata(model, book_1, edition_1, MetadataChanges{}));
  EXPECT_EQ(updates_after(1, folder), (std::vector<MetadataUpdated>{{edition_1, MetadataChanges{}}}));
}

TEST_F(MetadataPatch, SharedValuesCarryOverToSiblingsInIdentifierOrder) {
  edition_with(edition_1, changes("Dune", std::vector{author("Frank Herbert")},
                                  format::TextMap{{"isbn", "1"}, {"wikidata", "Q1"}}, "Ace"));
  // An audiobook with the same title but for white space, the same author
  // and a narrator, another ISBN and the same Wikidata item.
  edition_with(edition_2, changes(" Dune ", std::vector{author("Frank Herbert"), narrator("Scott Brick")},
                                  format::TextMap{{"isbn", "2"}, {"wikidata", "Q1"}}, "Ace"));
  // Another title, another Wikidata item, no author.
  edition_with(edition_3, changes("Dune (abridged)", std::nullopt, format::TextMap{{"wikidata", "Q9"}}));

  const MetadataChanges patch = changes("Dune Messiah", std::vector{author("F. Herbert")},
                                        format::TextMap{{"isbn", "3"}, {"wikidata", "Q2"}}, "Gollancz");
  ASSERT_TRUE(update_edition_metadata(model, book_1, edition_1, patch));

  const MetadataChanges to_audiobook = changes("Dune Messiah", std::vector{author("F. Herbert"), narrator("Scott Brick")},
                                               format::TextMap{{"isbn", "2"}, {"wikidata", "Q2"}});
  EXPECT_EQ(updates_after(3, folder), (std::vector<MetadataUpdated>{{edition_1, patch}, {edition_2, to_audiobook}}));
}

TEST_F(MetadataPatch, ANarratorChangeCarriesNoCreatorsAndARemovedIdentifierGoesWhereShared) {
  edition_with(edition_1, changes("A", std::vector{author("Ann")}, format::TextMap{{"wikidata", "Q1"}}));
  edition_with(edition_2, changes("B", std::vector{author("Ann")}, format::TextMap{{"wikidata", "Q1"}}));
  edition_with(edition_3, changes("C", std::vector{author("Ann")}, format::TextMap{{"wikidata", "Q5"}}));
  // The authors stay; only a narrator comes in; the Wikidata item goes.
  const MetadataChanges patch = changes(std::nullopt, std::vector{author("Ann"), narrator("Nat")}, format::TextMap{});
  ASSERT_TRUE(update_edition_metadata(model, book_1, edition_1, patch));
  EXPECT_EQ(updates_after(3, folder),
            (std::vector<MetadataUpdated>{{edition_1, patch},
                                          {edition_2, changes(std::nullopt, std::nullopt, format::TextMap{})}}));
}

TEST_F(MetadataPatch, AMergedBooksChangesGoToTheBookItWasMergedInto) {
  edition_with(edition_1, changes("A"));
  model.state.merge_redirects[book_2] = book_1;
  ASSERT_TRUE(update_edition_metadata(model, book_2, edition_1, changes("B")));
  EXPECT_EQ(updates_after(1, folder), (std::vector<MetadataUpdated>{{edition_1, changes("B")}}));
}

TEST_F(MetadataPatch, AnUnknownBookRecordsNothing) {
  const BookId unknown = testing::id<BookId>("01j00000000000000000000b09");
  auto result = update_edition_metadata(model, unknown, edition_1, changes("B"));
  ASSERT_FALSE(result);
  EXPECT_EQ(format::display_format_error(result.error()), "invalid book: 01j00000000000000000000b09");
}

}  // namespace
}  // namespace quelp::core

namespace quelp::core {
namespace {

format::Location place(std::string name, std::optional<std::string> wikidata = std::nullopt) {
  return format::Location{std::move(name), std::move(wikidata)};
}

TEST(PlaceKeys, PlacesAreOneByWikidataItemElseByTrimmedNfcName) {
  EXPECT_TRUE(locations_equal(place(" Paris "), place("Paris")));
  EXPECT_FALSE(locations_equal(place("Paris"), place("paris")));
  EXPECT_TRUE(locations_equal(place("Caf\u00e9"), place("Cafe\u0301")));
  EXPECT_FALSE(locations_equal(place("Paris", "Q90"), place("Paris", "Q167646")));
  EXPECT_TRUE(locations_equal(place("Paris", "Q90"), place("City of Light", "Q90")));
  EXPECT_TRUE(locations_equal(place("Paris", "Q90"), place("Paris")));

  EXPECT_FALSE(location_key(place(" \u00a0 ", "Q90")));
  for (const char* bad : {"q90", "Q", "Q90a"}) EXPECT_FALSE(location_key(place("Paris", bad))->wikidata) << bad;
  const auto key = location_key(place("  Paris\n", " Q90 "));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->name, "Paris");
  EXPECT_EQ(key->wikidata, "Q90");
}

}  // namespace
}  // namespace quelp::core
