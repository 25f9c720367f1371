#include "core/query/sorting.h"

#include <gtest/gtest.h>

#include <cmath>

#include "format/unicode.h"

namespace quelp::core {
namespace {

class BuiltInUnicodeData : public ::testing::Environment {
 public:
  void SetUp() override { format::use_built_in_unicode_data(); }
};
[[maybe_unused]] ::testing::Environment* const built_in_data =
    ::testing::AddGlobalTestEnvironment(new BuiltInUnicodeData);

TEST(TitleSortKey, Table) {
  struct Case {
    std::string title;
    std::optional<std::string> sort_form;
    std::optional<std::string> code;
    std::string expected;
  } cases[] = {
      {"The Hobbit", {}, {}, "Hobbit, The"},  // no language: English
      {"  The  Hobbit ", {}, "en", "Hobbit, The"},
      {"THE HOBBIT", {}, "en", "HOBBIT, THE"},
      {"An Apple", {}, "en", "Apple, An"},  // "a" is tried first and fails
      {"Theatre", {}, "en", "Theatre"},
      {"The", {}, "en", "The"},
      {"The\u00A0Hobbit", {}, "en", "Hobbit, The"},
      {"The Hobbit", " Hobbit ", "en", "Hobbit"},
      {"The Hobbit", "   ", "en", "Hobbit, The"},
      {"L\u2019\u00C9tranger", {}, "fr", "\u00C9tranger, L\u2019"},
      {"L'  Amour", {}, "fr", "  Amour, L'"},
      {"L'", {}, "fr", "L'"},
      {"'t Hooft", {}, "nl", "Hooft, 't"},
      {"\u2019t Hooft", {}, "nl", "\u2019t Hooft"},
      {"Der Process", {}, "de", "Process, Der"},
      {"En man som heter Ove", {}, "sv", "man som heter Ove, En"},
      {"I promessi sposi", {}, "it", "promessi sposi, I"},
      {"The Hobbit", {}, "ja", "The Hobbit"},
      {"The Hobbit", {}, "eng", "The Hobbit"},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> form, code;
    if (c.sort_form) form = *c.sort_form;
    if (c.code) code = *c.code;
    EXPECT_EQ(title_sort_key(c.title, form, code), c.expected) << c.title;
  }
}

TEST(NameSortKey, Table) {
  std::pair<std::string, std::string> cases[] = {
      {"Ludwig van Beethoven", "Beethoven, Ludwig van"},
      {"Vincent Van Gogh", "Van Gogh, Vincent"},
      {"Jean de La Fontaine", "La Fontaine, Jean de"},
      {"Martin Luther King Jr.", "King, Martin Luther, Jr."},
      {"Martin Luther King, Jr.", "King, Martin Luther, Jr."},
      {" Ursula\u00A0K.  Le Guin ", "Le Guin, Ursula K."},
      {"John Jr.", "Jr., John"},  // a suffix needs three words
      {"Van Gogh", "Gogh, Van"},
      {"Tolkien, J.R.R.", "Tolkien, J.R.R."},
      {"Homer", "Homer"},
      {"  ", ""},
      {"", ""},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(name_sort_key(name), expected) << name;
  EXPECT_TRUE(is_name_particle("DELLA"));
  EXPECT_FALSE(is_name_particle("dell"));
}

TEST(AuthorSortKey, FileAsOfTheFirstCreatorOfThatName) {
  std::vector<ViewCreator> creators = {
      {"Ursula K. Le Guin", "Le Guin, Ursula K. "},
      {"Anne Tyler", std::string(" ")},
      {"Anne Tyler", std::string("Tyler, A.")},
  };
  EXPECT_EQ(author_sort_key(creators, " ursula k. le guin"), "Le Guin, Ursula K. ");
  // Only the first match counts, and a blank file-as is none.
  EXPECT_EQ(author_sort_key(creators, "Anne Tyler"), "Tyler, Anne");
  EXPECT_EQ(author_sort_key(creators, "Zadie Smith"), "Smith, Zadie");
}

TEST(SeriesSortKey, Table) {
  auto key = [](std::optional<MainSeries> series) { return series_sort_key(series, "Hobbit, The"); };
  EXPECT_EQ(key(std::nullopt), "~hobbit, the");
  EXPECT_EQ(key(MainSeries{"Dune", std::nullopt}), "dune");
  EXPECT_EQ(key(MainSeries{"Dune", 1}), "dune00001.00");
  EXPECT_EQ(key(MainSeries{"Dune", 12.5}), "dune00012.50");
  EXPECT_EQ(key(MainSeries{"Dune", -1.5}), "dune-0001.50");
  EXPECT_EQ(key(MainSeries{"Dune", std::nan("")}), "dune     nan");
  EXPECT_LT(key(MainSeries{"Dune", std::nullopt}), key(MainSeries{"Dune", 0}));
  EXPECT_LT(key(MainSeries{"Dune", 2}), key(MainSeries{"Dune", 10}));
}

TEST(TextFolding, EqualityAndSearchFolds) {
  EXPECT_FALSE(text_eq_folded("Zo\u00EB", "zoe"));
  EXPECT_TRUE(text_eq_folded(" Dune ", "DUNE"));
  EXPECT_TRUE(text_eq_folded("\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"));
  EXPECT_FALSE(text_eq_folded("a  b", "a b"));

  std::pair<std::string, std::string> folds[] = {
      {"\u00C9mile Zola", "emile zola"},
      {"E\u0301mile", "emile"},
      {"Stra\u00DFe", "stra\u00DFe"},
      {"\u03A3\u039F\u03A6\u038A\u0391\u03A3", "\u03C3\u03BF\u03C6\u03B9\u03B1\u03C3"},  // σ at the end too
      {"  ", "  "},
  };
  for (const auto& [text, folded] : folds) EXPECT_EQ(fold_search_text(text), folded) << text;
  // A folded search finds the accented name.
  EXPECT_NE(fold_search_text("\u00C9mile Zola").find(fold_search_text("emile")), std::string::npos);

  // Containment trims the needle only; a blank needle is in every text.
  EXPECT_TRUE(text_contains_folded("\u00C9mile Zola", " \u00E9MILE "));
  EXPECT_TRUE(text_contains_folded("Emile", "\u00C9"));
  EXPECT_FALSE(text_contains_folded("Zola Emile", "emile zola"));
  EXPECT_TRUE(text_contains_folded("", "  "));
}

TEST(CreatorsWithRole, RolelessCreatorsAreAuthorsOnly) {
  struct Creator {
    std::string name;
    std::vector<std::string> roles;
  };
  std::vector<Creator> creators = {{"A", {}}, {"B", {"edt"}}, {"C", {"aut", "edt"}}, {"D", {"nrt"}}};
  EXPECT_EQ(creator_names_with_role(creators, "aut"), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(creator_names_with_role(creators, "edt"), (std::vector<std::string>{"B", "C"}));
  EXPECT_TRUE(creator_names_with_role(creators, "ill").empty());
}

std::vector<std::string> sorted_names(std::vector<std::string> names, std::string_view locale) {
  std::vector<NameCount> entries;
  for (std::string& name : names) entries.push_back({name, name, 1});
  sort_with_collator(entries, false, locale);
  std::vector<std::string> out;
  for (NameCount& entry : entries) out.push_back(entry.name);
  return out;
}

TEST(CollatedSorting, LanguagesOrderTheSameNamesTheirOwnWay) {
  using V = std::vector<std::string>;
  const V names = {"Zola", "\u00D6st", "\u00C5kesson", "Adams", "\u00C4rlig"};
  EXPECT_EQ(sorted_names(names, "sv_SE"), (V{"Adams", "Zola", "\u00C5kesson", "\u00C4rlig", "\u00D6st"}));
  EXPECT_EQ(sorted_names(names, "de_DE"), (V{"Adams", "\u00C5kesson", "\u00C4rlig", "\u00D6st", "Zola"}));
  // French as written in Canada weighs the last accent of a word first.
  const V accents = {"c\u00F4t\u00E9", "cot\u00E9", "c\u00F4te", "cote"};
  EXPECT_EQ(sorted_names(accents, "fr_CA"), (V{"cote", "c\u00F4te", "cot\u00E9", "c\u00F4t\u00E9"}));
  EXPECT_EQ(sorted_names(accents, "de_DE"), (V{"cote", "cot\u00E9", "c\u00F4te", "c\u00F4t\u00E9"}));
  // German phone-book order, asked for by the locale's collation type.
  EXPECT_EQ(sorted_names({"Muffler", "M\u00FCller"}, "de-DE-u-co-phonebk"), (V{"M\u00FCller", "Muffler"}));
  EXPECT_EQ(sorted_names({"Muffler", "M\u00FCller"}, "de_DE"), (V{"Muffler", "M\u00FCller"}));
}

TEST(CollatedSorting, NumbersByValueCaseByBytes) {
  using V = std::vector<std::string>;
  for (std::string_view locale : {"en", "sv_SE", "ja", "en-u-kn-false", "no locale at all!", ""})
    EXPECT_EQ(sorted_names({"Book 10", "Book 2", "Book 1"}, locale), (V{"Book 1", "Book 2", "Book 10"}))
        << locale;
  // Equal to the collator; the capitalised spelling first by bytes.
  EXPECT_EQ(sorted_names({"dune", "Dune"}, "en"), (V{"Dune", "dune"}));
  EXPECT_EQ(sorted_names({}, "en"), V{});
  EXPECT_EQ(sorted_names({"x"}, "en"), V{"x"});

  std::vector<NameCount> by_books = {{"b", "b", 1}, {"a", "a", 1}, {"c", "c", 3}};
  sort_with_collator(by_books, true, "en");
  EXPECT_EQ(by_books, (std::vector<NameCount>{{"c", "c", 3}, {"a", "a", 1}, {"b", "b", 1}}));
}

TEST(CollectNameCounts, OneEntryPerNameWithBookCounts) {
  std::vector<std::vector<std::string>> names = {
      {" Ursula K. Le Guin", "Anne Tyler"},
      {"ursula k. le guin", "URSULA K. LE GUIN", "  "},
      {"Zadie Smith", ""},
  };
  std::vector<std::vector<ViewCreator>> creators = {
      {{"Ursula K. Le Guin", "Le Guin, U."}, {"Anne Tyler", {}}},
      {{"ursula k. le guin", {}}},
      {{"Zadie Smith", {}}},
  };
  std::vector<NameRow> rows;
  for (std::size_t i = 0; i < names.size(); ++i) rows.push_back({names[i], creators[i]});
  std::vector<NameCount> authors = collect_name_counts(rows, NameField::authors, "en");
  EXPECT_EQ(authors, (std::vector<NameCount>{{"Ursula K. Le Guin", "Le Guin, U.", 2},
                                             {"Zadie Smith", "Smith, Zadie", 1},
                                             {"Anne Tyler", "Tyler, Anne", 1}}));
  // Other fields sort by the name itself.
  std::vector<NameCount> genres = collect_name_counts(rows, NameField::genres, "en");
  EXPECT_EQ(genres.front().name, "Anne Tyler");
  EXPECT_TRUE(collect_name_counts({}, NameField::genres, "en").empty());
}

struct Row {
  std::string title_sort, author_sort;
  std::optional<MainSeries> series;
  std::optional<std::int64_t> last_read, added;
  std::optional<std::uint32_t> rating;
};

std::vector<std::uint32_t> order_of(const std::vector<Row>& rows, BooksSort sort, std::string_view locale = "en") {
  std::vector<RowSortKey> keys;
  for (const Row& row : rows)
    keys.push_back(make_row_sort_key(sort, {row.title_sort, row.author_sort, &row.series, row.last_read,
                                            row.added, row.rating}));
  return sort_row_keys(keys, locale);
}

TEST(SortRows, EveryBookOrder) {
  using P = std::vector<std::uint32_t>;
  const std::vector<Row> rows = {
      /*0*/ {"Dune 10", "Herbert, Frank", MainSeries{"Dune", 10}, 500, 10, 5},
      /*1*/ {"Dune 2", "Herbert, Frank", MainSeries{"Dune", 2}, {}, 30, {}},
      /*2*/ {"Anthology", "", {}, 900, 20, 1},
      /*3*/ {"Alone", "Herbert, Frank", {}, {}, {}, 3},
      /*4*/ {"dune 2", "herbert, frank", MainSeries{"Dune", std::nullopt}, 100, {}, 1},
  };
  EXPECT_EQ(order_of(rows, BooksSort::title), (P{3, 2, 1, 4, 0}));  // 1 and 4 tie: catalog order
  EXPECT_EQ(order_of(rows, BooksSort::author), (P{2, 4, 1, 0, 3}));
  EXPECT_EQ(order_of(rows, BooksSort::read), (P{2, 0, 4, 3, 1}));
  EXPECT_EQ(order_of(rows, BooksSort::added), (P{1, 2, 0, 3, 4}));
  EXPECT_EQ(order_of(rows, BooksSort::rating), (P{0, 3, 2, 4, 1}));
  EXPECT_EQ(order_of({}, BooksSort::title), P{});
  EXPECT_EQ(order_of({rows[0]}, BooksSort::rating), P{0});
}

}  // namespace
}  // namespace quelp::core
