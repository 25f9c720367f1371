#include "core/library/tidy.h"

#include <gtest/gtest.h>

#include "core/library/metadata_merge.h"
#include "core/library/model_test_support.h"

namespace quelp::core {
namespace {

using testing::book_1;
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

}  // namespace
}  // namespace quelp::core
