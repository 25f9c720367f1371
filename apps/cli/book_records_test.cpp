#include "cli/book_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cli/golden_test_support.h"
#include "cli/record_writer.h"
#include "core/query/book_view.h"
#include "core/library/model/model.h"
#include "core/library/model/model_test_support.h"

namespace quelp::cli {
namespace {

using core::testing::book_1;
using core::testing::book_2;
using core::testing::book_3;
using testing::expect_golden_record;

// A library of three books: Dune (everything set), a bare book, and one
// merged into Dune, whose row must lead to Dune's folder.
core::LibraryModel small_library() {
  core::LibraryModel library = core::empty_library_model("/library", core::testing::device("cli-abc"));
  library.books.emplace(book_1, core::empty_book("Frank Herbert/Dune"));
  library.books.emplace(book_2, core::empty_book("Untitled"));
  library.state.merge_redirects.emplace(book_3, book_1);
  return library;
}

core::BookView dune_view() {
  core::BookView view;
  view.id_text = format::display_id(book_1);
  view.title = "Dune";
  view.subtitle = "The \"first\" book\tof six";
  view.authors = {"Frank Herbert"};
  view.main_series = core::MainSeries{"Dune", 2.0};
  view.status = format::ReadingStatus::Paused;
  view.rating = 5;
  view.genres = {"Science fiction"};
  view.locations = {"Arrakis"};
  view.languages = {"en"};
  view.collections = {"Favourites", "To lend"};
  view.added = 86'399'999;                   // the last millisecond of 1970-01-01
  view.last_read = 86'399'999 + 60'000;      // a minute later, the next day
  return view;
}

core::BookView bare_view(format::BookId id) {
  core::BookView view;
  view.id_text = format::display_id(id);
  view.title = "Untitled";
  return view;
}

TEST(BookRecords, RowsFromTheLibrary) {
  const core::LibraryModel library = small_library();
  const BookRow dune = make_book_row(library, dune_view());
  EXPECT_EQ(dune.path, "Frank Herbert/Dune");
  EXPECT_EQ(dune.added, "1970-01-01");
  EXPECT_EQ(dune.last_read, "1970-01-02");
  // A book merged away leads to the book that holds it now; an ID that no
  // book has, or that does not parse, gives the empty folder.
  EXPECT_EQ(make_book_row(library, bare_view(book_3)).path, "Frank Herbert/Dune");
  core::BookView unknown = bare_view(core::testing::id<format::BookId>("01j00000000000000000000b09"));
  EXPECT_EQ(make_book_row(library, unknown).path, "");
  unknown.id_text = "not an id";
  EXPECT_EQ(make_book_row(library, unknown).path, "");

  // A collection is shown under the name the library shows it by, which may
  // be spelt in another normal form than its key.
  core::LibraryModel named = small_library();
  named.books.at(book_1).collections["Caf\u00e9"] = core::CollectionMembership{"Cafe\u0301", {}, true};
  core::BookView cafe = dune_view();
  cafe.collections = {"Caf\u00e9"};
  EXPECT_EQ(make_book_row(named, cafe).collections, std::vector<std::string>{"Cafe\u0301"});

  BookRow unpositioned = make_book_row(library, bare_view(book_2));
  unpositioned.series = format::Series{"Loose ends", std::nullopt};
  expect_golden_record("book_rows.json", book_rows_json({dune, make_book_row(library, bare_view(book_2)), unpositioned}));
  EXPECT_EQ(book_rows_json({}), "[]");
}

TEST(BookRecords, SeriesPositionsAsFractions) {
  struct Case {
    double position;
    const char* text;
  };
  const Case cases[] = {
      {2.0, "2.0"}, {1.5, "1.5"}, {1e-7, "1e-7"}, {0.00001, "0.00001"}, {1e16, "1e16"},
      {std::numeric_limits<double>::quiet_NaN(), "null"}, {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    BookRow row;
    row.series = format::Series{"S", c.position};
    const std::string json = book_rows_json({row});
    EXPECT_NE(json.find(std::string("\"position\": ") + c.text + "\n"), std::string::npos) << json;
  }
}

TEST(BookRecords, DetailsOfShow) {
  const core::LibraryModel library = small_library();
  BookDetails details;
  details.row = make_book_row(library, dune_view());
  details.progress = 0.25;
  details.highlights = 3;
  details.publishers = {"Chilton"};
  details.editions = {{"01j00000000000000000000e01", "Ebook", format::EditionKind::Ebook, "Ebook/Dune.epub"},
                      {"01j00000000000000000000e02", "Print", format::EditionKind::Print, std::nullopt},
                      {"01j00000000000000000000e03", "Audiobook", format::EditionKind::Audiobook, "Audiobook/"}};
  auto json = book_details_json(details);
  ASSERT_TRUE(json) << json.error().message;
  expect_golden_record("book_details.json", *json);

  // No progress: the key is left out; no editions: [].
  BookDetails bare{make_book_row(library, bare_view(book_2)), std::nullopt, 0, {}, {}};
  json = book_details_json(bare);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find("progress"), std::string::npos);
  EXPECT_NE(json->find("\"highlights\": 0,\n  \"publishers\": [],\n  \"editions\": []\n}"), std::string::npos) << *json;

  // An edition of a kind this version does not know cannot be written.
  details.editions[1].kind = format::EditionKind::Other;
  json = book_details_json(details);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().message, "the enum variant EditionKind::Other cannot be serialized");
}

TEST(BookRecords, SearchDeleteAndAddRecords) {
  const core::LibraryModel library = small_library();
  SearchResults results;
  results.books = {make_book_row(library, bare_view(book_2))};
  results.authors = {"Frank Herbert"};
  results.genres = {"Science fiction"};
  expect_golden_record("search_results.json", search_results_json(results));

  DeletedBooks deleted{{{"01j00000000000000000000b01", "Dune", "Frank Herbert/Dune"}}, true, false};
  expect_golden_record("deleted_books.json", deleted_books_json(deleted));

  auto plan = add_plan_json(AddPlan{"Dune", format::EditionKind::Print, std::nullopt, true});
  ASSERT_TRUE(plan);
  EXPECT_EQ(*plan, "{\n  \"title\": \"Dune\",\n  \"kind\": \"print\",\n  \"book\": null,\n  \"dryRun\": true\n}");
  auto added = added_edition_json(AddedEdition{"b", "e", "Dune", format::EditionKind::Audiobook, "Audiobook",
                                               "Dune/Audiobook/"});
  ASSERT_TRUE(added);
  EXPECT_EQ(*added,
            "{\n  \"book\": \"b\",\n  \"edition\": \"e\",\n  \"title\": \"Dune\",\n  \"kind\": \"audiobook\",\n"
            "  \"folder\": \"Audiobook\",\n  \"path\": \"Dune/Audiobook/\"\n}");
  EXPECT_FALSE(add_plan_json(AddPlan{"Dune", format::EditionKind::Other, std::nullopt, false}));
}

TEST(BookRecords, GenericValuesPrintKeysInByteOrder) {
  format::JsonObject object;
  put_creators(object, "creators",
               {{"Frank Herbert", {"aut"}, "Herbert, Frank"}, {"Anonymous", {}, std::nullopt}});
  put_series(object, "series", {{"Dune", 1.0}, {"Saga", std::nullopt}, {"Odd", std::nan("")}});
  put_locations(object, "locations", {{"Arrakis", std::nullopt}, {"London", "Q84"}});
  put_identifiers(object, "identifiers", {{"isbn", "9780441013593"}, {"asin", "B000"}});
  put_optional_text(object, "subtitle", std::nullopt);
  put_optional_fraction(object, "position", std::nullopt);
  put_texts(object, "genres", {});
  put_text(object, "title", "Dune");
  RecordWriter writer;
  writer.begin_object().value("metadata", format::JsonValue(object)).end_object();
  expect_golden_record("generic_values.json", std::move(writer).take_text());
}

TEST(BookRecords, KeysGivenTwiceInALocator) {
  struct Case {
    const char* json;
    const char* repeated;  // nullptr: none
  };
  const Case cases[] = {
      {R"({"href": "c.xhtml", "locations": {"position": 1, "x-k": 1, "x-k": 2}, "text": {}})", nullptr},
      {R"({"href": "c.xhtml", "locations": {"position": 1, "position": 2}})", "position"},
      {R"({"href": "c.xhtml", "text": {"after": "a", "before": "b", "after": null}})", "after"},
      {R"({"href": "a", "locations": {}, "href": "b"})", "href"},
      {R"({"href": "a", "text": ["b", "h", "a"], "other": {"href": 1, "href": 2}})", nullptr},
  };
  for (const Case& c : cases) {
    auto found = format::json_repeated_record_key(c.json, locator_input_shape);
    if (c.repeated) {
      ASSERT_TRUE(found) << c.json;
      EXPECT_EQ(found->key, c.repeated);
    } else {
      EXPECT_FALSE(found) << c.json;
    }
  }
}

TEST(BookRecords, FieldWriters) {
  RecordWriter writer;
  writer.begin_object()
      .optional_text("none", std::nullopt)
      .year("year", 2026)
      .year("before", -1)
      .count32("count", 4'294'967'295u)
      .optional_count32("width", std::nullopt)
      .count64("big", 18'446'744'073'709'551'615u)
      .fraction("infinite", std::numeric_limits<double>::infinity())
      .text("escaped", "\"\\\t\x01\xc3\xa9/\x7f")
      .end_object();
  EXPECT_EQ(std::move(writer).take_text(),
            "{\n  \"none\": null,\n  \"year\": 2026,\n  \"before\": -1,\n  \"count\": 4294967295,\n"
            "  \"width\": null,\n  \"big\": 18446744073709551615,\n  \"infinite\": null,\n"
            "  \"escaped\": \"\\\"\\\\\\t\\u0001\xc3\xa9/\x7f\"\n}");
  EXPECT_EQ(text_list_json({}), "[]");
  EXPECT_EQ(text_list_json({"epub3"}), "[\n  \"epub3\"\n]");
}

}  // namespace
}  // namespace quelp::cli
