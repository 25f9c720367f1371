#include "core/tidy/suggestions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/library/model/change_test_support.h"
#include "core/metadata_changes.h"
#include "core/library/model/model_test_support.h"
#include "core/platform/workers.h"

namespace quelp::core {
namespace {

using testing::book_1;
using testing::book_2;
using testing::device;
using testing::edition_1;
using testing::edition_2;
using format::Metadata;
using format::MetadataChanges;

// The identifier is the start of a digest over the book, edition, rule, field
// and the compact text of `after`: it must come out the same on every device.
TEST(TidySuggestionId, DigestOfWhatIsProposed) {
  MetadataChanges published;
  published.published = "";
  const auto after = metadata_to_json_fields(published);
  EXPECT_EQ(tidy_value_text(after), R"({"published":""})");
  EXPECT_EQ(tidy_suggestion_id(book_1, edition_1, "date-placeholder", TidyField::Published, after), "034339649131");
  // The edition is part of the identifier.
  EXPECT_EQ(tidy_suggestion_id(book_1, edition_2, "date-placeholder", TidyField::Published, after), "8ff8328232ac");

  MetadataChanges series;
  series.series = std::vector<format::Series>{{"R\u00E9", 3.0}};
  const auto series_after = metadata_to_json_fields(series);
  EXPECT_EQ(tidy_value_text(series_after), "{\"series\":[{\"name\":\"R\u00E9\",\"position\":3.0}]}");
  EXPECT_EQ(tidy_suggestion_id(book_1, edition_1, "series-spelling", TidyField::Series, series_after), "db38a619f4f3");
}

TEST(TidySuggestion, DismissalMatchesEditionRuleFieldAndValue) {
  MetadataChanges changes;
  changes.language = "en";
  TidySuggestion suggestion;
  suggestion.book = book_1;
  suggestion.edition = edition_1;
  suggestion.rule = "language-code";
  suggestion.field = TidyField::Language;
  suggestion.after = metadata_to_json_fields(changes);
  const auto dismissed = dismissal_of(suggestion);
  EXPECT_EQ(dismissed.field, "language");
  EXPECT_EQ(dismissed.value, suggestion.after);

  Book book = empty_book("b");
  book.dismissed_suggestions.insert(DismissedSuggestion{edition_1, "language-code", "language", tidy_value_text(suggestion.after)});
  EXPECT_TRUE(is_dismissed(book, edition_1, "language-code", TidyField::Language, suggestion.after));
  EXPECT_FALSE(is_dismissed(book, edition_2, "language-code", TidyField::Language, suggestion.after));
  changes.language = "fr";
  EXPECT_FALSE(is_dismissed(book, edition_1, "language-code", TidyField::Language, metadata_to_json_fields(changes)));
}

TEST(SpellingKeys, Table) {
  struct Case {
    std::string_view text;
    std::string key;
    std::string loose;
  };
  const Case cases[] = {
      {"  Ada  K.  Vell ", "ada k vell", "ada vell"},
      {"A. B. Corr", "ab corr", "corr"},
      {"T. S. Orla", "ts orla", "orla"},
      {"TS Orla", "ts orla", "ts orla"},
      {"\u00C9mile Varo", "emile varo", "emile varo"},
      {"Dr. T. S. Orla", "dr ts orla", "orla"},
      {"Sir Alan Brey", "sir alan brey", "alan brey"},
      {"Sir", "sir", "sir"},
      {"Stra\u00DFe \u0141\u00F3d\u017A \u00C6sir", "strasse lodz aesir", "strasse lodz aesir"},
      {"!!!", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(spelling_key(c.text), c.key) << c.text;
    EXPECT_EQ(loose_name_key(c.text), c.loose) << c.text;
  }
}

TEST(NaturalNameOrder, Table) {
  using Result = std::optional<std::pair<std::string, std::string>>;
  const std::pair<std::string_view, Result> cases[] = {
      {"Orla, T. S.", std::pair{std::string("T. S. Orla"), std::string("Orla, T. S.")}},
      {" Vell,  Ada K. ", std::pair{std::string("Ada K. Vell"), std::string("Vell,  Ada K.")}},
      {"Orla, T. S., Jr.", std::nullopt},
      {"Brey, Jr.", std::nullopt},
      {"Brey, PhD", std::nullopt},
      {"Brey, Ph.D.", std::nullopt},
      {"Corr, M.D.", std::nullopt},
      {"Corr, Esq.", std::nullopt},
      {"Brey, 3rd", std::nullopt},
      {"Vell,Ada 2", std::nullopt},
      {", Ada", std::nullopt},
      {"Ada Vell", std::nullopt},
  };
  for (const auto& [name, result] : cases) EXPECT_EQ(natural_name_order(name), result) << name;
}

TEST(MajoritySpelling, CountsThenAccentsThenBytes) {
  SpellingTable table;
  count_spelling(table, "northwind", "Northwind");
  count_spelling(table, "northwind", "northwind");
  EXPECT_EQ(majority_spelling(table["northwind"]), "Northwind");
  count_spelling(table, "northwind", "northwind");
  EXPECT_EQ(majority_spelling(table["northwind"]), "northwind");
  count_spelling(table, "editions lune", "Editions Lune");
  count_spelling(table, "editions lune", "\u00C9ditions Lune");
  EXPECT_EQ(majority_spelling(table["editions lune"]), "\u00C9ditions Lune");
  count_spelling(table, "", "...");
  EXPECT_FALSE(table.contains(""));
  EXPECT_EQ(majority_spelling({}), std::nullopt);
}

TEST(PublisherSpellingRule, ProposesTheLibrarysSpelling) {
  TidyContext context;
  for (const char* spelling : {"Northwind", "Northwind", "northwind"})
    count_spelling(context.publishers_by_key, spelling_key(spelling), spelling);
  Metadata edition;
  edition.publisher = "northwind";
  const auto proposal = publisher_spelling_rule(edition, context);
  ASSERT_TRUE(proposal);
  EXPECT_EQ(proposal->changes.publisher, "Northwind");
  EXPECT_EQ(proposal->rule, "publisher-spelling");
  EXPECT_EQ(proposal->field, TidyField::Publisher);
  edition.publisher = "Northwind";
  EXPECT_FALSE(publisher_spelling_rule(edition, context));
  edition.publisher = "--";
  EXPECT_FALSE(publisher_spelling_rule(edition, context));
  edition.publisher.reset();
  EXPECT_FALSE(publisher_spelling_rule(edition, context));
}

TEST(DescriptionMarkupRule, Table) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"&lt;p&gt;Hello&lt;/p&gt;", "<p>Hello</p>"},
      {"&lt;b&gt;x&lt;/b&gt; <i>y</i>", std::nullopt},
      {"&lt;p&gt;&lt;/p&gt;", std::nullopt},
      {" &lt;p&gt;&amp;lt; &quot;a&quot; &#39;b&#39;&lt;/p&gt;&lt;p&gt;&amp;nbsp;&lt;/p&gt; ", "<p>&lt; \"a\" 'b'</p>"},
      {"a &lt; b", std::nullopt},
  };
  for (const auto& [text, result] : cases) {
    Metadata edition;
    edition.description = std::string(text);
    const auto proposal = description_markup_rule(edition);
    EXPECT_EQ(proposal ? proposal->changes.description : std::nullopt, result) << text;
  }
}

TEST(LanguageCodeRule, Table) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"English", "en"}, {"eng", "en"},       {"EN", "en"},          {"Fran\u00E7ais", "fr"},
      {"deu", "de"},     {"fr_ca", "fr-CA"},  {"pt_br", "pt-BR"},    {"zh-Hant-TW", std::nullopt},
      {"en-US", std::nullopt}, {" en ", std::nullopt}, {"   ", std::nullopt}, {"en--us", "en--US"},
  };
  for (const auto& [text, result] : cases) {
    Metadata edition;
    edition.language = std::string(text);
    const auto proposal = language_code_rule(edition);
    EXPECT_EQ(proposal ? proposal->changes.language : std::nullopt, result) << text;
  }
}

TEST(IsbnCheckRule, DropsAnIsbnWithAWrongCheckDigit) {
  Metadata edition;
  edition.identifiers = {{"isbn", "978-0-306-40615-7"}, {"asin", "B0001"}};
  EXPECT_FALSE(isbn_check_rule(edition));
  edition.identifiers["isbn"] = "978-0-306-40615-8";
  const auto proposal = isbn_check_rule(edition);
  ASSERT_TRUE(proposal);
  EXPECT_EQ(proposal->changes.identifiers, (format::TextMap{{"asin", "B0001"}}));
  edition.identifiers = {{"isbn", "bad"}};
  EXPECT_EQ(isbn_check_rule(edition)->changes.identifiers, format::TextMap{});
}

TEST(DatePlaceholderRule, Table) {
  const std::pair<std::string_view, bool> cases[] = {
      {"0101-01-01T00:00:00+00:00", true}, {"0100-01-01", true}, {"0101", false}, {"0101-02-01", false},
      {"2019-05-12", false},
  };
  for (const auto& [date, proposed] : cases) {
    Metadata edition;
    edition.published = std::string(date);
    const auto proposal = date_placeholder_rule(edition);
    EXPECT_EQ(proposal.has_value(), proposed) << date;
    if (proposal) EXPECT_EQ(proposal->changes.published, "");
  }
}

TEST(TidyContext, DefaultsWithoutSettings) {
  const LibraryModel model = empty_library_model("/nowhere", device("dev"));
  const TidyContext context = tidy_context_for(model);
  EXPECT_EQ(context.limit, 5u);
  EXPECT_TRUE(context.exclude.empty());
  EXPECT_TRUE(context.rename.empty());
}

// The run over a library on disk whose print editions get their metadata
// from recorded changes.
class TidyRun : public testing::LibraryForChanges {
 protected:
  void edition_with(EditionId id, MetadataChanges values, BookId book = book_1) {
    add_edition(id, std::nullopt, book);
    record(format::make_event<format::EventKind::MetadataUpdated>(format::MetadataUpdated{id, std::move(values)}), book);
  }
  static MetadataChanges titled(std::string title, std::vector<format::Creator> creators = {}) {
    MetadataChanges c;
    c.title = std::move(title);
    c.creators = std::move(creators);
    return c;
  }
  static std::vector<std::string> rules_of(const std::vector<TidySuggestion> &suggestions) {
    std::vector<std::string> rules;
    for (const TidySuggestion &s : suggestions) rules.push_back(s.rule + " " + format::display_id(s.edition));
    return rules;
  }
};

const EditionId edition_3 = testing::id<EditionId>("01j00000000000000000000e03");

// An identifier ending in a letter and a three-digit number.
std::string numbered_id(char letter, int n) {
  const std::string digits = std::to_string(n);
  return "01j0000000000000000000" + std::string(1, letter) + std::string(3 - digits.size(), '0') + digits;
}
TEST_F(TidyRun, NothingForBooksWithoutEditions) { EXPECT_TRUE(run_tidy_checks(model).empty()); }

TEST_F(TidyRun, FirstProposalPerFieldUntilDismissed) {
  const format::Creator joined{"Mara Quill & Otto Brenn", {"aut"}, std::nullopt};
  const format::Creator turned{"Vell, Ada", {"nrt"}, std::nullopt};
  edition_with(edition_1, titled("The_Long__Road", {joined, turned}));

  std::vector<TidySuggestion> found = run_tidy_checks(model);
  ASSERT_EQ(rules_of(found), (std::vector<std::string>{"creator-split " + format::display_id(edition_1),
                                                       "title-spacing " + format::display_id(edition_1)}));
  const TidySuggestion &spacing = found[1];
  EXPECT_EQ(tidy_value_text(spacing.before), R"({"title":"The_Long__Road"})");
  EXPECT_EQ(tidy_value_text(spacing.after), R"({"title":"The Long Road"})");
  EXPECT_EQ(spacing.id, tidy_suggestion_id(book_1, edition_1, "title-spacing", TidyField::Title, spacing.after));
  EXPECT_EQ(spacing.reason, "The title has underscores for spaces, or spaces doubled or at its ends.");
  // `before` holds the whole current value of the field the change sets.
  EXPECT_EQ(tidy_value_text(found[0].before),
            R"({"creators":[{"name":"Mara Quill & Otto Brenn","roles":["aut"]},{"name":"Vell, Ada","roles":["nrt"]}]})");

  // Dismissed, the split no longer holds the creators' place: the name
  // order shows.
  record(format::make_event<format::EventKind::SuggestionDismissed>(dismissal_of(found[0])));
  found = run_tidy_checks(model);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].rule, "name-order");
  EXPECT_EQ(found[1].rule, "title-spacing");
}

TEST_F(TidyRun, SpellingsAreCountedOverTheWholeLibraryForOnlySomeBooks) {
  edition_with(edition_1, titled("One", {{"Zoe Varga", {"aut"}, std::nullopt}}), book_1);
  edition_with(edition_2, titled("Two", {{"Zo\u00EB Varga", {"aut"}, std::nullopt}}), book_2);
  const auto found = run_tidy_checks(model, std::vector<BookId>{book_1});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].rule, "name-spelling");
  EXPECT_EQ(found[0].book, book_1);
  EXPECT_EQ(tidy_value_text(found[0].after), R"({"creators":[{"name":"Zoë Varga","roles":["aut"]}]})");
  EXPECT_TRUE(run_tidy_checks(model, std::vector<BookId>{book_2}).empty());
}

TEST_F(TidyRun, OnlySomeBooksGetTheWholeRunsSuggestionsWithTheBooksCountedOnSeveralWorkers) {
  // 600 books on three workers, each counting a run of 200: "Zo\u00EB Varga"
  // is the spelling most books of the first and of the last run have, and
  // "Zoe Varga" that of the library as a whole (220 against 380).
  set_scan_workers(4);
  for (int n = 0; n < 600; ++n) {
    const BookId book = testing::id<BookId>(numbered_id('b', n));
    model.books.emplace(book, empty_book("A/" + std::to_string(n)));
    std::filesystem::create_directories(root + "/A/" + std::to_string(n));
    const bool marked = n < 110 || (n >= 400 && n < 510);
    edition_with(testing::id<EditionId>(numbered_id('e', n)),
                 titled("Quiet Harbour", {{marked ? "Zo\u00EB Varga" : "Zoe Varga", {"aut"}, std::nullopt}}), book);
  }
  const std::vector<BookId> asked = {testing::id<BookId>(numbered_id('b', 0)), testing::id<BookId>(numbered_id('b', 400)),
                                     testing::id<BookId>(numbered_id('b', 599))};
  std::vector<TidySuggestion> whole = run_tidy_checks(model);
  const std::vector<TidySuggestion> only = run_tidy_checks(model, asked);
  set_scan_workers(0);
  std::erase_if(whole, [&](const TidySuggestion &s) { return std::ranges::find(asked, s.book) == asked.end(); });
  auto texts = [](const std::vector<TidySuggestion> &found) {
    std::vector<std::string> listed;
    for (const TidySuggestion &s : found) listed.push_back(s.id + " " + tidy_value_text(s.after));
    return listed;
  };
  EXPECT_EQ(texts(only), texts(whole));
  EXPECT_EQ(rules_of(only),
            (std::vector<std::string>{"name-spelling " + format::display_id(testing::id<EditionId>(numbered_id('e', 0))),
                                      "name-spelling " + format::display_id(testing::id<EditionId>(numbered_id('e', 400)))}));
}

TEST_F(TidyRun, LibraryWideRulesLookAtEveryEdition) {
  MetadataChanges first = titled("Book");
  first.publisher = "Northwind";
  MetadataChanges second = first;
  second.publisher = "northwind";
  second.language = "English";
  edition_with(edition_1, first, book_1);
  edition_with(edition_2, second, book_1);
  edition_with(edition_3, first, book_2);
  EXPECT_EQ(rules_of(run_tidy_checks(model)),
            (std::vector<std::string>{"publisher-spelling " + format::display_id(edition_2),
                                      "language-code " + format::display_id(edition_2)}));
}

}  // namespace
}  // namespace quelp::core
