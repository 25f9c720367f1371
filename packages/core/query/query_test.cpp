#include "core/query/query.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/library/model/apply.h"
#include "core/library/model/model_test_support.h"

namespace quelp::core {
namespace {

using P = std::vector<std::uint32_t>;
using format::EditionKind;
using format::ReadingStatus;

BookView book(std::string title, std::vector<std::string> authors = {}) {
  BookView view;
  view.id_text = title;
  view.title_sort = title_sort_key(title, std::nullopt, std::nullopt);
  view.title = std::move(title);
  view.authors = std::move(authors);
  if (!view.authors.empty()) view.author_sort = name_sort_key(view.authors.front());
  return view;
}

BookCatalog catalog_of(std::vector<BookView> rows, std::string_view locale = "en") {
  return make_book_catalog(std::move(rows), locale);
}

P search(const BookCatalog& catalog, std::string_view text) {
  return query_books(catalog, {}, {}, text, BooksSort::title);
}

TEST(QueryBooks, SearchFindsOneFoldedPiece) {
  BookView zola = book("Germinal", {"\u00C9mile Zola"});
  BookView dune = book("Dune", {"Frank Herbert"});
  dune.subtitle = "The Desert Planet";
  dune.main_series = MainSeries{"Chronicles", 1};
  dune.series_names = {"Chronicles", "Hidden Saga"};
  dune.narrators = {"Scott Brick"};
  BookCatalog catalog = catalog_of({zola, dune});
  EXPECT_EQ(search(catalog, "emile"), P{0});
  EXPECT_EQ(search(catalog, " \u00C9MILE zola\t"), P{0});
  EXPECT_EQ(search(catalog, "zola emile"), P{});  // one contiguous piece, not words
  EXPECT_EQ(search(catalog, "  "), (P{1, 0}));    // title order: Dune, Germinal
  EXPECT_EQ(search(catalog, "desert"), P{1});
  EXPECT_EQ(search(catalog, "chronicles"), P{1});
  EXPECT_EQ(search(catalog, "hidden"), P{});  // not the main series
  EXPECT_EQ(search(catalog, "brick"), P{});   // narrators are not searched
  EXPECT_TRUE(book_matches_search(zola, "MILE Z"));
  EXPECT_FALSE(book_matches_search(zola, "Zola Germinal"));
}

TEST(QueryBooks, SeriesFilterListsInReadingOrder) {
  auto in_series = [](std::string title, std::optional<MainSeries> main) {
    BookView view = book(std::move(title));
    view.main_series = main;
    view.series_names = {"Dune"};
    if (main) view.series_names.push_back(main->name);
    return view;
  };
  BookCatalog catalog = catalog_of({
      /*0*/ in_series("Ten", MainSeries{"Dune", 10}),
      /*1*/ in_series("Outside", std::nullopt),
      /*2*/ in_series("Two", MainSeries{"dune", 2}),
      /*3*/ in_series("Unnumbered", MainSeries{"Dune", std::nullopt}),
      /*4*/ in_series("Elsewhere", MainSeries{"Another Saga", 1}),
      /*5*/ book("Not in it"),
      /*6*/ in_series("Two again", MainSeries{"Dune", 2}),
  });
  const ListFilter dune{ListFilterKind::series, " DUNE "};
  // The sort asked for is not used: a series comes in reading order.
  for (BooksSort sort : {BooksSort::title, BooksSort::rating})
    EXPECT_EQ(query_books(catalog, dune, {}, "", sort), (P{4, 3, 2, 6, 0, 1}));
  EXPECT_EQ(query_books(catalog, dune, {}, "ten", BooksSort::title), P{0});
}

TEST(MatchesListFilter, Table) {
  BookView view = book("T", {" Ursula K. Le Guin"});
  view.narrators = {"Ann Reader"};
  view.collections = {"To Read"};
  view.genres = {"Fantasy"};
  view.series_names = {"Earthsea"};
  view.locations = {"London, England, United Kingdom"};
  struct Case {
    ListFilter filter;
    bool passes;
  };
  const Case cases[] = {
      {{}, true},
      {{ListFilterKind::author, "ursula k. le guin "}, true},
      {{ListFilterKind::author, "Ann Reader"}, false},
      {{ListFilterKind::narrator, "ANN READER"}, true},
      {{ListFilterKind::collection, "To Read"}, true},
      {{ListFilterKind::collection, "to read"}, false},  // the collection's own spelling only
      {{ListFilterKind::genre, "fantasy"}, true},
      {{ListFilterKind::series, "earthsea"}, true},
      {{ListFilterKind::location, "United Kingdom"}, true},
      {{ListFilterKind::location, " england, united kingdom"}, true},
      {{ListFilterKind::location, "London, England, United Kingdom"}, true},
      {{ListFilterKind::location, "England"}, false},
      {{ListFilterKind::location, "London"}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(matches_list_filter(c.filter, view), c.passes) << static_cast<int>(c.filter.kind) << c.filter.text;
}

TEST(MatchesBookFilters, Table) {
  BookView rated = book("Rated");
  rated.rating = 4;
  rated.genres = {"Science Fiction"};
  rated.languages = {"en"};
  rated.publishers = {"Ace Books"};
  rated.decades = {1990, 2010};
  rated.kinds = {EditionKind::Ebook, EditionKind::Audiobook};
  rated.annotated = true;
  rated.status = ReadingStatus::Read;
  BookView unrated = book("Unrated");
  auto with = [](auto set) {
    BookFilters filters;
    set(filters);
    return filters;
  };
  struct Case {
    const char* name;
    BookFilters filters;
    bool rated, unrated;
  };
  const Case cases[] = {
      {"none", {}, true, true},
      {"5", with([](BookFilters& f) { f.stars = StarsFilter::five; }), false, false},
      {"4+", with([](BookFilters& f) { f.stars = StarsFilter::four_up; }), true, false},
      {"1+", with([](BookFilters& f) { f.stars = StarsFilter::one_up; }), true, false},
      {"unrated", with([](BookFilters& f) { f.stars = StarsFilter::unrated; }), false, true},
      {"either genre", with([](BookFilters& f) { f.genres = {"Horror", " science fiction"}; }), true, false},
      {"other genre", with([](BookFilters& f) { f.genres = {"Horror"}; }), false, false},
      {"language", with([](BookFilters& f) { f.language = "en"; }), true, false},
      {"language by bytes", with([](BookFilters& f) { f.language = "EN"; }), false, false},
      {"publisher", with([](BookFilters& f) { f.publisher = "ACE BOOKS "; }), true, false},
      {"decade", with([](BookFilters& f) { f.decade = 1990; }), true, false},
      {"not a decade start", with([](BookFilters& f) { f.decade = 1995; }), false, false},
      {"annotated", with([](BookFilters& f) { f.annotated = true; }), true, false},
      {"kind", with([](BookFilters& f) { f.kind = EditionKind::Audiobook; }), true, false},
      {"other kind", with([](BookFilters& f) { f.kind = EditionKind::Print; }), false, false},
      {"status", with([](BookFilters& f) { f.status = ReadingStatus::Read; }), true, false},
      {"all at once", with([](BookFilters& f) {
         f.status = ReadingStatus::Read;
         f.decade = 2010;
         f.stars = StarsFilter::three_up;
       }), true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matches_book_filters(c.filters, rated), c.rated) << c.name;
    EXPECT_EQ(matches_book_filters(c.filters, unrated), c.unrated) << c.name;
  }
}

TEST(BookCatalog, EachOrderComputedOnceAndSharedByQueries) {
  BookCatalog catalog = catalog_of({book("Zebra"), book("Apple"), book("Mango")});
  std::shared_ptr<const P> first;
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<const P>> seen(4);
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = sorted_order(catalog, BooksSort::title); });
  for (std::thread& t : threads) t.join();
  for (const auto& order : seen) EXPECT_EQ(order.get(), seen.front().get());
  EXPECT_EQ(*seen.front(), (P{1, 2, 0}));
  EXPECT_EQ(search(catalog, ""), (P{1, 2, 0}));
  EXPECT_EQ(sorted_order(catalog, BooksSort::title).get(), seen.front().get());
  EXPECT_NE(sorted_order(catalog, BooksSort::author).get(), seen.front().get());

  // Rows not in ID order are found all the same; a text before, between or
  // after the rows' finds none.
  EXPECT_EQ(find_row_by_id(catalog, "Zebra"), 0u);
  EXPECT_EQ(find_row_by_id(catalog, "Apple"), 1u);
  EXPECT_EQ(find_row_by_id(catalog, "Mango"), 2u);
  for (std::string_view missing : {"mango", "A", "Mang", "Mangoes", "Zz"})
    EXPECT_EQ(find_row_by_id(catalog, missing), std::nullopt) << missing;
}

TEST(BookCatalog, OrdersFollowTheCatalogsLocale) {
  const std::vector<std::string> titles = {"Zug", "\u00D6l", "c\u00F4te", "cot\u00E9", "Book 10", "Book 2"};
  auto titles_in = [&](std::string_view locale) {
    std::vector<BookView> rows;
    for (const std::string& title : titles) rows.push_back(book(title));
    BookCatalog catalog = catalog_of(std::move(rows), locale);
    std::vector<std::string> out;
    for (std::uint32_t row : search(catalog, "")) out.push_back(titles[row]);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(titles_in("sv_SE"), (V{"Book 2", "Book 10", "cot\u00E9", "c\u00F4te", "Zug", "\u00D6l"}));
  EXPECT_EQ(titles_in("de_DE"), (V{"Book 2", "Book 10", "cot\u00E9", "c\u00F4te", "\u00D6l", "Zug"}));
  // French as written in Canada weighs the last accent of a word first.
  EXPECT_EQ(titles_in("fr_CA"), (V{"Book 2", "Book 10", "c\u00F4te", "cot\u00E9", "\u00D6l", "Zug"}));
}

TEST(SortRows, ReadsEachOrdersFieldsOfTheViews) {
  BookView dune10 = book("Dune Messiah", {"Frank Herbert"});
  dune10.main_series = MainSeries{"Dune", 10};
  dune10.rating = 2;
  dune10.added = 300;
  BookView dune2 = book("The Dune", {"Frank Herbert"});
  dune2.main_series = MainSeries{"Dune", 2};
  dune2.last_read = 50;
  dune2.added = 100;
  BookView alone = book("Alone", {"Frank Herbert"});
  alone.rating = 5;
  BookView anonymous = book("Zeta");
  anonymous.last_read = 70;
  const std::vector<BookView> rows = {dune10, dune2, alone, anonymous};
  // A space sorts before a comma: "Dune Messiah" before "Dune, The".
  EXPECT_EQ(sort_rows(rows, BooksSort::title, "en"), (P{2, 0, 1, 3}));
  EXPECT_EQ(sort_rows(rows, BooksSort::author, "en"), (P{3, 1, 0, 2}));  // no author first; series in order
  EXPECT_EQ(sort_rows(rows, BooksSort::read, "en"), (P{3, 1, 2, 0}));
  EXPECT_EQ(sort_rows(rows, BooksSort::added, "en"), (P{0, 1, 2, 3}));
  EXPECT_EQ(sort_rows(rows, BooksSort::rating, "en"), (P{2, 0, 1, 3}));
}

TEST(BookCatalog, BuiltFromTheLibraryWithNameLists) {
  using namespace quelp::core::testing;
  using format::EventKind;
  LibraryModel model = empty_library_model("/lib", device("phone"));
  auto add_book = [&](BookId id, std::string title, std::string author) {
    Book book = empty_book("Author/" + title);
    apply_book_event(book, line<EventKind::LogStarted>(1, "phone", 1, {id}));
    apply_book_event(book, line<EventKind::EditionAdded>(
                               5, "phone", 2, {edition_1, std::nullopt, std::nullopt, EditionKind::Print, {}}));
    format::MetadataChanges changes;
    changes.title = std::move(title);
    changes.creators = std::vector<format::Creator>{{std::move(author), {"aut"}, {}}};
    apply_book_event(book, line<EventKind::MetadataUpdated>(6, "phone", 3, {edition_1, changes}));
    model.books.emplace(id, std::move(book));
  };
  add_book(book_2, "Second", " ursula le guin");
  add_book(book_1, "First", "Ursula Le Guin");
  add_book(book_3, "Third", "Anne Tyler");
  // A book whose identifier leads to one the library doesn't hold has no
  // row, and the rows before it stay whole.
  const BookId unheld = format::parse_book_id("01j00000000000000000000b09").value();
  add_book(format::parse_book_id("01j00000000000000000000b04").value(), "Fourth", "Nobody");
  model.state.merge_redirects.emplace(format::parse_book_id("01j00000000000000000000b04").value(), unheld);

  BookCatalog catalog = build_book_catalog(model, "sv_SE");
  ASSERT_EQ(catalog.rows.size(), 3u);
  EXPECT_EQ(catalog.rows[0].title, "First");  // ascending BookId
  EXPECT_EQ(catalog.rows[1].title, "Second");
  EXPECT_EQ(catalog.rows[2].title, "Third");
  EXPECT_EQ(catalog.locale, "sv_SE");
  EXPECT_EQ(find_row_by_id(catalog, format::display_id(book_3)), 2u);
  EXPECT_EQ(query_books(catalog, {ListFilterKind::author, "URSULA LE GUIN"}, {}, "", BooksSort::title), (P{0, 1}));
  EXPECT_EQ(collect_name_counts(catalog, NameField::authors),
            (std::vector<NameCount>{{"Ursula Le Guin", "Le Guin, Ursula", 2}, {"Anne Tyler", "Tyler, Anne", 1}}));
}

TEST(QueryArguments, FromARecordOfTheBooksCommand) {
  enum class Stars : std::uint8_t { five, four_up, three_up, two_up, one_up, unrated };
  enum class Sort : std::uint8_t { title, author, read, added, rating };
  struct Args {
    std::optional<std::string> author, series, collection, location;
    std::vector<std::string> genre;
    std::optional<ReadingStatus> status;
    std::optional<Stars> rating;
    std::optional<std::string> language, publisher;
    std::optional<std::int32_t> decade;
    bool annotated = false;
    std::optional<EditionKind> kind;
    std::optional<std::string> search;
    Sort sort = Sort::title;
  };
  Args args;
  args.location = "Paris";
  args.genre = {"SF", "Horror"};
  args.rating = Stars::two_up;
  args.decade = 1990;
  args.kind = EditionKind::Audiobook;
  args.sort = Sort::rating;
  EXPECT_EQ(list_filter_from_args(args), (ListFilter{ListFilterKind::location, "Paris"}));
  BookFilters expected;
  expected.genres = {"SF", "Horror"};
  expected.decade = 1990;
  expected.kind = EditionKind::Audiobook;
  expected.stars = StarsFilter::two_up;
  EXPECT_EQ(book_filters_from_args(args), expected);
  EXPECT_EQ(books_sort_from_args(args), BooksSort::rating);
  EXPECT_EQ(list_filter_from_args(Args{}), ListFilter{});
}

}  // namespace
}  // namespace quelp::core
