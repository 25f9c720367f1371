#include "core/query/book_view.h"

#include <gtest/gtest.h>

#include "core/library/model/apply.h"
#include "core/library/model/lookup.h"
#include "core/library/model/model_test_support.h"
#include "format/metadata.h"

namespace quelp::core {
namespace {

using format::Creator;
using format::EditionKind;
using format::Metadata;
using V = std::vector<std::string>;

// An edition's metadata with a title and creators; tests set the rest.
Metadata edition(std::string title, std::vector<Creator> creators = {}) {
  Metadata metadata;
  metadata.title = std::move(title);
  metadata.creators = std::move(creators);
  return metadata;
}

BookViewSource source_of(std::vector<Metadata> editions, std::optional<std::size_t> main = std::nullopt) {
  BookViewSource source;
  source.main_edition = main;
  source.kinds.assign(editions.size(), EditionKind::Ebook);
  source.editions = std::move(editions);
  source.id_text = "01j00000000000000000000b01";
  return source;
}

TEST(CompleteBookView, BookWithoutEditions) {
  BookViewSource source = source_of({});
  source.rating = 4;
  source.annotated = true;
  source.status = format::ReadingStatus::Read;
  source.collections = {"To read"};
  source.last_read = 20;
  source.added = 10;
  BookView view = complete_book_view(source);
  EXPECT_EQ(view.title, "Untitled");
  EXPECT_EQ(view.title_sort, "Untitled");
  EXPECT_EQ(view.subtitle, std::nullopt);
  EXPECT_EQ(view.main_series, std::nullopt);
  EXPECT_TRUE(view.authors.empty() && view.creators.empty() && view.narrators.empty() && view.genres.empty() &&
              view.languages.empty() && view.decades.empty() && view.kinds.empty());
  EXPECT_EQ(view.author_sort, "");
  // The reading facts are taken over as they are.
  EXPECT_EQ(view.id_text, source.id_text);
  EXPECT_EQ(view.rating, 4);
  EXPECT_TRUE(view.annotated);
  EXPECT_EQ(view.status, format::ReadingStatus::Read);
  EXPECT_EQ(view.collections, V{"To read"});
  EXPECT_EQ(view.last_read, 20u);
  EXPECT_EQ(view.added, 10u);
}

TEST(CompleteBookView, MainEditionGivesTitleSortTextsAndCreators) {
  Metadata french = edition("L\u2019\u00C9tranger", {{"Albert Camus", {"aut"}, "Camus, A."}, {"Ann Reader", {"nrt"}, {}}});
  french.subtitle = "roman";
  french.series = {{"Cycle", 2}, {"Other", 1}};
  french.language = "fre";
  Metadata english = edition("The Stranger", {{"Albert Camus", {}, {}}});
  english.language = "en";
  // The primary edition is the second.
  BookView view = complete_book_view(source_of({english, french}, 1));
  EXPECT_EQ(view.title, "L\u2019\u00C9tranger");
  EXPECT_EQ(view.title_sort, "\u00C9tranger, L\u2019");
  EXPECT_EQ(view.subtitle, "roman");
  EXPECT_EQ(view.main_series, (MainSeries{"Cycle", 2}));
  EXPECT_EQ(view.authors, V{"Albert Camus"});
  EXPECT_EQ(view.author_sort, "Camus, A.");
  EXPECT_EQ(view.creators, (std::vector<ViewCreator>{{"Albert Camus", "Camus, A."}, {"Ann Reader", {}}}));
  EXPECT_EQ(series_sort_key(view), "cycle00002.00");

  // A primary position outside the list falls back to the first edition.
  view = complete_book_view(source_of({english, french}, 7));
  EXPECT_EQ(view.title_sort, "Stranger, The");
  EXPECT_EQ(view.author_sort, "Camus, Albert");
  EXPECT_EQ(series_sort_key(view), "~stranger, the");

  // A blank title is kept; its sort text is the title trimmed.
  view = complete_book_view(source_of({edition("   ")}));
  EXPECT_EQ(view.title, "   ");
  EXPECT_EQ(view.title_sort, "");
}

TEST(CompleteBookView, AuthorsAreAuthorsElseEditors) {
  struct Case {
    std::vector<Creator> creators;
    V authors;
  };
  const Case cases[] = {
      {{{"Ed One", {"edt"}, {}}, {"Ed Two", {"edt"}, {}}}, {"Ed One", "Ed Two"}},
      {{{"Ed One", {"edt"}, {}}, {"No Role", {}, {}}}, {"No Role"}},
      {{{"Tra Nslator", {"trl"}, {}}}, {}},
  };
  for (const Case& c : cases) {
    BookView view = complete_book_view(source_of({edition("T", c.creators)}));
    EXPECT_EQ(view.authors, c.authors);
    EXPECT_EQ(view.author_sort, c.authors.empty() ? "" : name_sort_key(c.authors.front()));
  }
}

TEST(CompleteBookView, DistinctListsOverAllEditions) {
  Metadata first = edition("A", {{"Ann Reader", {"nrt"}, {}}, {"Nobody", {}, {}}});
  first.series = {{"Dune", 1}};
  first.language = "en";
  first.publisher = "Ace";
  first.published = "2019-05-12T10:00";
  first.genres = {"Fantasy", "", " "};
  first.locations = {{"London, England", {}}};
  Metadata second = edition("B", {{"ann reader ", {"nrt"}, {}}, {"Bo Voice", {"aut", "nrt"}, {}}});
  second.series = {{"DUNE", 2}, {"Saga", {}}};
  second.language = "EN-GB";
  second.publisher = "ace";
  second.published = "2011-01-01 10:00";
  second.genres = {"fantasy", "SF"};
  Metadata third = edition("C");
  third.language = "ger";
  third.published = "1987";
  Metadata fourth = edition("D");
  fourth.language = "  ";
  fourth.published = "circa 1990";
  BookViewSource source = source_of({first, second, third, fourth});
  source.kinds = {EditionKind::Audiobook, EditionKind::Ebook, EditionKind::Audiobook, EditionKind::Other};
  BookView view = complete_book_view(source);
  EXPECT_EQ(view.narrators, (V{"Ann Reader", "Bo Voice"}));
  EXPECT_EQ(view.series_names, (V{"Dune", "Saga"}));
  EXPECT_EQ(view.genres, (V{"Fantasy", "", "SF"}));  // one blank genre is kept
  EXPECT_EQ(view.locations, V{"London, England"});
  EXPECT_EQ(view.publishers, V{"Ace"});
  EXPECT_EQ(view.languages, (V{"en", "de"}));
  EXPECT_EQ(view.decades, (std::vector<std::int32_t>{2010, 1980}));
  EXPECT_EQ(view.kinds, (std::vector<EditionKind>{EditionKind::Audiobook, EditionKind::Ebook, EditionKind::Other}));
}

TEST(BuildBookView, ViewOfABookInTheLibrary) {
  using namespace quelp::core::testing;
  using format::EventKind;
  LibraryModel model = empty_library_model("/lib", device("phone"));
  Book book = empty_book("Author/Title");
  apply_book_event(book, line<EventKind::LogStarted>(1, "phone", 1, {book_1}));
  apply_book_event(book, line<EventKind::EditionAdded>(
                             5, "phone", 2, {edition_1, std::nullopt, std::nullopt, EditionKind::Print, {}}));
  format::MetadataChanges title;
  title.title = "A Tale";
  apply_book_event(book, line<EventKind::MetadataUpdated>(6, "phone", 3, {edition_1, title}));
  model.books.emplace(book_1, std::move(book));

  std::optional<BookView> view = build_book_view(model, book_1);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->id_text, format::display_id(book_1));
  EXPECT_EQ(view->title_sort, "Tale, A");
  EXPECT_EQ(view->kinds, std::vector<EditionKind>{EditionKind::Print});
  EXPECT_EQ(build_book_view(model, book_2), std::nullopt);
}

// The title alone is the one the whole view gives: from the primary edition,
// "Untitled" without editions or without a title, merges followed.
TEST(BookViewTitle, TheViewsTitle) {
  using namespace quelp::core::testing;
  using format::EventKind;
  LibraryModel model = empty_library_model("/lib", device("phone"));
  const auto two_digits = [](int n) { return (n < 10 ? "0" : "") + std::to_string(n); };
  const auto book_id = [&](int n) { return format::parse_book_id("01j00000000000000000000b" + two_digits(n)).value(); };
  const auto edition_id = [&](int n) {
    return format::parse_edition_id("01j00000000000000000000e" + two_digits(n)).value();
  };
  struct Made {
    int book;
    std::vector<std::pair<int, std::string>> editions;  // edition and its title, empty for none
    std::optional<int> primary;
    std::string title;
  };
  const Made books[] = {
      {1, {{1, "A Tale"}}, {}, "A Tale"},
      {2, {}, {}, "Untitled"},
      {3, {{2, "First Added"}, {3, "Chosen"}}, 3, "Chosen"},
      {4, {{4, "First Added"}, {5, "Later"}}, {}, "First Added"},
      {5, {{6, ""}}, {}, "Untitled"},
  };
  for (const Made& made : books) {
    Book book = empty_book("A/" + std::to_string(made.book));
    std::uint64_t sequence = 0;
    apply_book_event(book, line<EventKind::LogStarted>(1, "phone", ++sequence, {book_id(made.book)}));
    for (const auto& [edition, title] : made.editions) {
      ++sequence;
      apply_book_event(book, line<EventKind::EditionAdded>(sequence + 5, "phone", sequence,
                                                           {edition_id(edition), std::nullopt, std::nullopt,
                                                            EditionKind::Print, {}}));
      if (title.empty()) continue;
      format::MetadataChanges changes;
      changes.title = title;
      ++sequence;
      apply_book_event(book, line<EventKind::MetadataUpdated>(sequence + 5, "phone", sequence,
                                                              {edition_id(edition), changes}));
    }
    if (made.primary) book.primary_edition = edition_id(*made.primary);
    model.books.emplace(book_id(made.book), std::move(book));
  }
  // Editions with a file: the index's record of it, under the pending
  // changes; without a record the view's main edition is an empty record.
  const std::tuple<int, std::string, std::optional<std::string>, std::string> filed[] = {
      {10, "Indexed", std::nullopt, "Indexed"},
      {11, "Indexed", "Pending", "Pending"},
      {12, "", std::nullopt, "Untitled"},
  };
  for (const auto& [n, indexed, pending, title] : filed) {
    Book book = empty_book("A/" + std::to_string(n));
    book.editions[edition_id(n)].file = "x.epub";
    if (pending) {
      format::MetadataChanges changes;
      changes.title = *pending;
      book.editions[edition_id(n)].metadata_edits.push_back({{device("phone"), 1, 1}, changes});
    }
    if (!indexed.empty()) model.index.books[book_id(n)].editions[edition_id(n)].metadata.title = indexed;
    model.books.emplace(book_id(n), std::move(book));
  }
  model.state.merge_redirects[book_id(7)] = book_id(3);
  for (const Made& made : books) {
    EXPECT_EQ(book_view_title(model, book_id(made.book)), made.title) << made.book;
    EXPECT_EQ(book_view_title(model, book_id(made.book)), build_book_view(model, book_id(made.book))->title) << made.book;
  }
  for (const auto& [n, indexed, pending, title] : filed) {
    EXPECT_EQ(book_view_title(model, book_id(n)), title) << n;
    EXPECT_EQ(book_view_title(model, book_id(n)), build_book_view(model, book_id(n))->title) << n;
  }
  EXPECT_EQ(book_view_title(model, book_id(7)), "Chosen");
  EXPECT_EQ(book_view_title(model, book_id(8)), std::nullopt);
}

TEST(EditionNameParts, FromAnEditionsMetadata) {
  Metadata metadata =
      edition("T", {{"Author", {"aut"}, {}}, {"No Role", {}, {}}, {"First", {"nrt"}, {}}, {"Second", {"nrt"}, {}}});
  metadata.language = "en-GB";
  metadata.publisher = " ";
  metadata.published = "2019-05-12";
  EXPECT_EQ(ebook_name_parts(metadata), (EditionNameParts{"Ebook", {"en-GB", "2019", " "}}));
  EXPECT_EQ(audiobook_name_parts(metadata), (EditionNameParts{"Audiobook", {"en-GB", "First", "2019"}}));
  EXPECT_EQ(audiobook_name_parts(edition("T", {{"No Role", {}, {}}})),
            (EditionNameParts{"Audiobook", {std::nullopt, std::nullopt, std::nullopt}}));
}

}  // namespace
}  // namespace quelp::core
