#include "core/tidy/rules.h"

#include <gtest/gtest.h>

namespace quelp::core {
namespace {

using format::Creator;
using format::Metadata;

Creator person(std::string name, std::vector<std::string> roles = {}, std::optional<std::string> file_as = {}) {
  return Creator{std::move(name), std::move(roles), std::move(file_as)};
}

Metadata with_creators(std::vector<Creator> creators) {
  Metadata m;
  m.creators = std::move(creators);
  return m;
}

Metadata with_genres(std::vector<std::string> genres) {
  Metadata m;
  m.genres = std::move(genres);
  return m;
}

std::optional<std::vector<Creator>> creators_of(const std::optional<TidyProposal>& p) {
  if (!p) return std::nullopt;
  return p->changes.creators;
}
std::optional<std::vector<std::string>> genres_of(const std::optional<TidyProposal>& p) {
  if (!p) return std::nullopt;
  return p->changes.genres;
}

TEST(CreatorPlaceholderRule, DropsPlaceholders) {
  EXPECT_EQ(creators_of(creator_placeholder_rule(with_creators({person("Unknown"), person("Mara Quill")}))),
            (std::vector<Creator>{person("Mara Quill")}));
  EXPECT_EQ(creators_of(creator_placeholder_rule(with_creators({person("UNKNOWN AUTHOR")}))), std::vector<Creator>{});
  EXPECT_EQ(creators_of(creator_placeholder_rule(with_creators({person("Calibre")}))), std::vector<Creator>{});
  EXPECT_EQ(creators_of(creator_placeholder_rule(with_creators({person("...")}))), std::vector<Creator>{});
  EXPECT_FALSE(creator_placeholder_rule(with_creators({person("calibre user")})));
}

TEST(CreatorSplitRule, Table) {
  using Result = std::optional<std::vector<Creator>>;
  const std::pair<std::string, Result> cases[] = {
      {"Quill, Mara & Brenn, Otto",
       std::vector<Creator>{person("Mara Quill", {"aut"}, "Quill, Mara"), person("Otto Brenn", {"aut"}, "Brenn, Otto")}},
      {"Mara Quill and Otto Brenn", std::vector<Creator>{person("Mara Quill", {"aut"}), person("Otto Brenn", {"aut"})}},
      {"Mara Quill AND Otto Brenn", std::vector<Creator>{person("Mara Quill", {"aut"}), person("Otto Brenn", {"aut"})}},
      {"Mara Quill And Otto Brenn", std::vector<Creator>{person("Mara Quill", {"aut"}), person("Otto Brenn", {"aut"})}},
      {"Mara Quill aNd Otto Brenn", std::nullopt},
      {"Quill&Brenn", std::nullopt},
      {"Editor: Mara Quill & Otto Brenn", std::nullopt},
      {"A ; ; B", std::nullopt},
  };
  for (const auto& [name, result] : cases)
    EXPECT_EQ(creators_of(creator_split_rule(with_creators({person(name, {"aut"}, "old")}))), result) << name;
}

TEST(NameOrderRule, TurnsEveryCreatorKeepingAFileAs) {
  const auto p = name_order_rule(with_creators({person("Quill, M. A."), person("Brenn, Otto", {"nrt"}, "Kept"),
                                                person("Quill, Jr."), person("Quill, 3rd")}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->changes.creators, (std::vector<Creator>{person("M. A. Quill", {}, "Quill, M. A."),
                                                       person("Otto Brenn", {"nrt"}, "Kept"), person("Quill, Jr."),
                                                       person("Quill, 3rd")}));
  EXPECT_FALSE(name_order_rule(with_creators({person("Quill, Jr.")})));
}

TEST(NameSpellingRule, StrictThenLooseKey) {
  TidyContext context;
  for (const char* name : {"Zo\u00EB Varga", "Zo\u00EB Varga", "Zoe Varga"}) {
    count_spelling(context.names_by_key, spelling_key(name), name);
    count_spelling(context.names_by_loose_key, loose_name_key(name), name);
  }
  EXPECT_EQ(creators_of(name_spelling_rule(with_creators({person("Zoe Varga", {"aut"})}), context)),
            (std::vector<Creator>{person("Zo\u00EB Varga", {"aut"})}));
  // A narrator is not looked at.
  EXPECT_FALSE(name_spelling_rule(with_creators({person("Zoe Varga", {"nrt"})}), context));

  for (const char* name : {"Dr. Otto Brenn", "Otto Brenn"}) {
    count_spelling(context.names_by_key, spelling_key(name), name);
    count_spelling(context.names_by_loose_key, loose_name_key(name), name);
  }
  EXPECT_FALSE(name_spelling_rule(with_creators({person("Otto Brenn")}), context));
  count_spelling(context.names_by_key, spelling_key("Dr. Otto Brenn"), "Dr. Otto Brenn");
  count_spelling(context.names_by_loose_key, loose_name_key("Dr. Otto Brenn"), "Dr. Otto Brenn");
  EXPECT_EQ(creators_of(name_spelling_rule(with_creators({person("Otto Brenn")}), context)),
            (std::vector<Creator>{person("Dr. Otto Brenn")}));
}

TEST(SeriesSpellingRule, KeepsThePosition) {
  TidyContext context;
  Metadata edition;
  edition.series = {{"the long road", 2.0}};
  EXPECT_FALSE(series_spelling_rule(edition, context));
  for (const char* name : {"The Long Road", "The Long Road", "the long road"})
    count_spelling(context.series_by_key, spelling_key(name), name);
  const auto p = series_spelling_rule(edition, context);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->changes.series, (std::vector<format::Series>{{"The Long Road", 2.0}}));
}

TEST(GenreRules, SplitAndRules) {
  using Genres = std::vector<std::string>;
  TidyContext context;
  EXPECT_EQ(genres_of(genre_split_rule(with_genres({"Fantasy, Science Fiction", "fantasy"}))),
            (Genres{"Fantasy", "Science Fiction"}));
  EXPECT_FALSE(genre_split_rule(with_genres({"Fantasy;"})));
  EXPECT_FALSE(genre_split_rule(with_genres({"Fiction -- Fantasy, Epic", "Fiction (Fantasy, Epic)"})));

  for (const char* genre : {"Fantasy", "fantasy"}) count_spelling(context.genres_by_key, spelling_key(genre), genre);
  EXPECT_EQ(genres_of(genre_rules_rule(with_genres({"Fantasy", "fantasy"}), context)), (Genres{"Fantasy"}));
  EXPECT_EQ(genres_of(genre_rules_rule(with_genres({"Fantasy; Horror", "fantasy", "Fantasy"}), context)),
            (Genres{"Fantasy; Horror", "Fantasy"}));
  EXPECT_FALSE(genre_rules_rule(with_genres({"Fantasy", "Horror"}), context));

  context.rename = {{"Sci-Fi", "Science Fiction"}};
  context.exclude = {"ebook"};
  EXPECT_EQ(genres_of(genre_rules_rule(with_genres({"sci fi", "E-book", "EBOOK", "Horror"}), context)),
            (Genres{"Science Fiction", "E-book", "Horror"}));
}

Metadata titled(std::string title, std::optional<std::string> language = {}) {
  Metadata m;
  m.title = std::move(title);
  m.language = std::move(language);
  return m;
}

std::optional<std::string> title_of(const std::optional<TidyProposal>& p) {
  if (!p) return std::nullopt;
  return p->changes.title;
}

void count_author(TidyContext& context, const std::string& name) {
  count_spelling(context.names_by_key, spelling_key(name), name);
  count_spelling(context.names_by_loose_key, loose_name_key(name), name);
}

TEST(TitleTextRules, SpacingClutterNumber) {
  using Result = std::optional<std::string>;
  const std::pair<std::string, Result> spacing[] = {
      {"The_Long__Road ", "The Long Road"},
      {"The\u00A0Long Road", "The Long Road"},
      {" Book Title ", "Book Title"},
      {"Book Title", std::nullopt},
      {"___", std::nullopt},
  };
  for (const auto& [title, result] : spacing) EXPECT_EQ(title_of(title_spacing_rule(titled(title))), result) << title;

  const std::pair<std::string, Result> clutter[] = {
      {"Book Title - (z-lib)", "Book Title"},
      {"Book Title (z-lib.org)", "Book Title"},
      {"Book Title (Z-Lib).EPUB", "Book Title"},
      {"Book Title [retail].epub", "Book Title"},
      {"Book Title \u2014 (Z-Library)", "Book Title"},
      {"Book Title (12345)", "Book Title"},
      {"Book Title (1984)", std::nullopt},
      {"Book Title (12a45)", std::nullopt},
      {" Book Title ", std::nullopt},
      {"(z-lib)", std::nullopt},
      {"Book Title (Unabridged)", "Book Title"},
      // The kelvin sign lowercases to "k": the cut takes the title's own
      // characters, never part of one.
      {"Book Title.\u212AEPUB", "Book Title"},
  };
  for (const auto& [title, result] : clutter)
    EXPECT_EQ(title_of(title_clutter_rule(titled(title), format::EditionKind::Ebook)), result) << title;
  EXPECT_FALSE(title_clutter_rule(titled("Book Title (Unabridged)"), format::EditionKind::Audiobook));

  const std::pair<std::string, Result> number[] = {
      {"01 - Book Title", "Book Title"}, {"1. Book Title", "Book Title"}, {"007_Book Title", "Book Title"},
      {"12-Book Title", "Book Title"},   {"3 \u2013 Book Title", "Book Title"}, {"1984", std::nullopt},
      {"2001: A Title", std::nullopt},   {"12 Book Title", std::nullopt},  {"1234 - Book Title", std::nullopt},
      {"1 -  ", std::nullopt},
  };
  for (const auto& [title, result] : number) EXPECT_EQ(title_of(title_number_rule(titled(title))), result) << title;
}

TEST(TitleCaseRule, EnglishSingleCaseTitles) {
  using Result = std::optional<std::string>;
  const std::tuple<std::string, std::optional<std::string>, Result> cases[] = {
      {"THE LONG ROAD OF THE NIGHT", "en", "The Long Road of the Night"},
      {"a tale of two rivers", "en-GB", "A Tale of Two Rivers"},
      {"STONE AND SALT: THE RETURN", "eng", "Stone and Salt: The Return"},
      {"stra\u00DFe  of \u00DFea", "en", "Stra\u00DFe  of SSea"},
      {"\"the end\"", "en", "\"The End\""},
      {"THE LONG ROAD", "fr", std::nullopt},
      {"THE LONG ROAD", std::nullopt, std::nullopt},
      {"X", "en", std::nullopt},
      {"MIXED case", "en", std::nullopt},
      {"\u6771\u4EAC", "en", std::nullopt},
  };
  for (const auto& [title, language, result] : cases)
    EXPECT_EQ(title_of(title_case_rule(titled(title, language))), result) << title;
}

TEST(TitleAuthorSwap, NameTestAndLibraryNames) {
  Metadata swapped = titled("Quill, Mara");
  swapped.creators = {person("Star Harbor: A Novel", {"aut"}), person("Otto Brenn", {"nrt"})};
  TidyContext context;
  const auto p = propose_title_author_swap(swapped, context);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->field, TidyField::Title);
  EXPECT_EQ(p->changes.title, "Star Harbor: A Novel");
  EXPECT_EQ(p->changes.creators,
            (std::vector<Creator>{person("Mara Quill", {"aut"}, "Quill, Mara"), person("Otto Brenn", {"nrt"})}));

  const auto swaps = [&](std::string title, std::vector<Creator> creators) {
    Metadata m = titled(std::move(title));
    m.creators = std::move(creators);
    return propose_title_author_swap(m, context).has_value();
  };
  EXPECT_FALSE(swaps("Otto Brenn", {person("Edited by: Mara Quill", {"aut"})}));
  EXPECT_FALSE(swaps("Otto Brenn", {person("Star: A Novel", {"aut"}), person("Other: Two", {"aut"})}));
  EXPECT_FALSE(swaps("Otto Brenn", {person("Star Harbor", {"aut"})}));
  EXPECT_TRUE(swaps("Mara van der Quill", {person("Star: A Novel")}));
  EXPECT_TRUE(swaps("\u00C9mile Varo", {person("Star: A Novel")}));
  EXPECT_FALSE(swaps("The Long Road", {person("Star: A Novel")}));
  EXPECT_FALSE(swaps("Mara Quill 2", {person("Star: A Novel")}));
  EXPECT_FALSE(swaps("mara quill", {person("Star: A Novel")}));
  count_author(context, "Mara Quill");
  EXPECT_TRUE(swaps("mara quill", {person("Star: A Novel")}));
}

TEST(SeriesInTitle, NumberedAndNamedSeries) {
  TidyContext context;
  const auto series_of = [](const std::optional<TidyProposal>& p) { return p ? p->changes.series : std::nullopt; };
  using Series = std::vector<format::Series>;
  struct Case {
    std::string title;
    std::optional<std::string> new_title;
    std::optional<Series> series;
  };
  const Case numbered[] = {
      {"Star Harbor (Harbor Tales, Book 2)", "Star Harbor", Series{{"Harbor Tales", 2.0}}},
      {"Star Harbor [Harbor Tales #2.5]", "Star Harbor", Series{{"Harbor Tales", 2.5}}},
      {"Star Harbor (Harbor Tales Vol. 3)", "Star Harbor", Series{{"Harbor Tales", 3.0}}},
      {"Harbor Tales, #3: Star Harbor", "Star Harbor", Series{{"Harbor Tales", 3.0}}},
      {"Harbor Tales 3: Star Harbor", std::nullopt, std::nullopt},
      {"Star Harbor (Harbor Tales 1000)", std::nullopt, std::nullopt},
      {"(Harbor Tales 2)", std::nullopt, std::nullopt},
      {"Star Harbor (#2)", std::nullopt, std::nullopt},
  };
  for (const Case& c : numbered) {
    const auto p = propose_series_in_title(titled(c.title), context);
    EXPECT_EQ(title_of(p), c.new_title) << c.title;
    EXPECT_EQ(series_of(p), c.series) << c.title;
    if (p) EXPECT_EQ(p->reason, "The title holds the book's series and its place in it.");
  }
  // The library's spelling of the series is taken.
  count_spelling(context.series_by_key, spelling_key("Harbor Tales"), "Harbor TALES");
  EXPECT_EQ(series_of(propose_series_in_title(titled("Star Harbor (Harbor Tales, Book 2)"), context)),
            (Series{{"Harbor TALES", 2.0}}));

  Metadata in_series = titled("Star Harbor (The Harbor Tales)");
  in_series.series = {{"Harbor Tales", 1.0}};
  auto p = propose_series_in_title(in_series, TidyContext{});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->changes.title, "Star Harbor");
  EXPECT_FALSE(p->changes.series);
  EXPECT_EQ(p->reason, "The title holds the book's series.");

  TidyContext library;
  count_spelling(library.series_by_key, spelling_key("Harbor Tales"), "Harbor Tales");
  p = propose_series_in_title(titled("Star Harbor (A Harbor Tales Novel)"), library);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->changes.title, "Star Harbor");
  EXPECT_EQ(p->changes.series, (Series{{"Harbor Tales", std::nullopt}}));
  EXPECT_FALSE(propose_series_in_title(titled("Star Harbor (A Sea Novel)"), library));
  EXPECT_FALSE(propose_series_in_title(titled("(Harbor Tales)"), library));
}

TEST(SubtitleAndAuthorInTitle, Table) {
  const auto subtitle_rule = [](std::string title, std::optional<std::string> subtitle) {
    Metadata m = titled(std::move(title));
    m.subtitle = std::move(subtitle);
    return title_of(propose_subtitle_in_title(m));
  };
  EXPECT_EQ(subtitle_rule("Star Harbor: A Novel of the Sea", "A Novel of the Sea"), "Star Harbor");
  EXPECT_EQ(subtitle_rule("Star Harbor (a novel of the sea)", "A Novel of the Sea"), "Star Harbor");
  EXPECT_EQ(subtitle_rule("Star Harbor", "A Novel of the Sea"), std::nullopt);
  EXPECT_EQ(subtitle_rule(": A Novel", "A Novel"), std::nullopt);
  EXPECT_EQ(subtitle_rule("Star Harbor: A Novel", " "), std::nullopt);

  TidyContext context;
  count_author(context, "Mara Quill");
  const auto author_rule = [&](std::string title, std::vector<Creator> creators = {}) {
    Metadata m = titled(std::move(title));
    m.creators = std::move(creators);
    return propose_author_in_title(m, context);
  };
  auto p = author_rule("Mara Quill - Star Harbor");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->changes.title, "Star Harbor");
  EXPECT_EQ(p->changes.creators, (std::vector<Creator>{person("Mara Quill", {"aut"})}));
  EXPECT_EQ(title_of(author_rule("Star Harbor \u2013 Mara Quill")), "Star Harbor");
  EXPECT_FALSE(author_rule("Otto Brenn - Star Harbor"));
  EXPECT_FALSE(author_rule("Star Harbor - "));
  p = author_rule("Star Harbor by Brenn, Otto");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->changes.title, "Star Harbor");
  EXPECT_EQ(p->changes.creators, (std::vector<Creator>{person("Otto Brenn", {"aut"}, "Brenn, Otto")}));
  EXPECT_FALSE(author_rule("Mara Quill - Star Harbor", {person("Otto Brenn", {"aut"})}));
  // A narrator is no author, and stays beside the one found.
  p = author_rule("Mara Quill - Star Harbor", {person("Otto Brenn", {"nrt"})});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->changes.creators, (std::vector<Creator>{person("Mara Quill", {"aut"}), person("Otto Brenn", {"nrt"})}));
}

TEST(TitleSplit, ColonAndDashes) {
  using Result = std::optional<std::pair<std::string, std::string>>;
  const std::pair<std::string, Result> cases[] = {
      {"Star Harbor: A Novel", std::pair{"Star Harbor", "A Novel"}},
      {"Star Harbor\u2014A Novel", std::pair{"Star Harbor", "A Novel"}},
      {"Star Harbor -- A Novel", std::pair{"Star Harbor", "A Novel"}},
      {"Star Harbor- A Novel", std::pair{"Star Harbor", "A Novel"}},
      {"Star Harbor\u2013 A Novel", std::pair{"Star Harbor", "A Novel"}},
      {"Star Harbor - A Novel", std::nullopt},
      {"Star Harbor \u2014 A Novel", std::nullopt},
      {": Star Harbor", std::nullopt},
      {": Star Harbor--A Novel", std::nullopt},
      {"Star Harbor", std::nullopt},
  };
  for (const auto& [title, result] : cases) {
    const auto p = propose_title_split(titled(title));
    Result got;
    if (p) got = std::pair{*p->changes.title, *p->changes.subtitle};
    EXPECT_EQ(got, result) << title;
  }
  EXPECT_EQ(propose_title_split(titled("Star Harbor: A Novel"))->reason, "The title may hold a subtitle after its colon.");
  EXPECT_EQ(propose_title_split(titled("Star Harbor--A Novel"))->reason, "The title may hold a subtitle after its dash.");
  Metadata with_subtitle = titled("Star Harbor: A Novel");
  with_subtitle.subtitle = "Kept";
  EXPECT_FALSE(propose_title_split(with_subtitle));
}

TEST(EditionRuleProposals, RuleOrder) {
  TidyBook book;
  book.primary = titled("The_Long_Road (z-lib)", "en");
  book.primary.creators = {person("Quill, Mara & Brenn, Otto", {"aut"})};
  book.primary.genres = {"Fantasy; Horror", "fantasy", "Fantasy"};
  TidyContext context;
  for (const char* genre : {"Fantasy", "fantasy", "Fantasy"}) count_spelling(context.genres_by_key, spelling_key(genre), genre);
  std::vector<std::string> rules;
  for (const TidyProposal& p : edition_rule_proposals(book, format::EditionKind::Ebook, context)) rules.push_back(p.rule);
  EXPECT_EQ(rules, (std::vector<std::string>{"creator-split", "title-spacing", "title-clutter", "genre-split",
                                             "genre-rules"}));
}

}  // namespace
}  // namespace quelp::core
