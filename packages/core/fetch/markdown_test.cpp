#include "core/fetch/markdown.h"

#include <gtest/gtest.h>

namespace quelp::core {
namespace {

std::optional<std::string> html(std::string_view markdown) {
  const format::JsonValue member{std::string(markdown)};
  return description_html(&member);
}

TEST(DescriptionHtml, KeepsParagraphsEmphasisAndLinksOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"One sentence.\n\nAnother one.", "<p>One sentence.</p><p>Another one.</p>"},
      {"A line\nand the next", "<p>A line<br>and the next</p>"},
      {"an *idea* and a **plan**", "<p>an <em>idea</em> and a <strong>plan</strong></p>"},
      {"[the site](https://example.org/?a=1&b=2)", "<p><a href=\"https://example.org/?a=1&amp;b=2\">the site</a></p>"},
      {"***[all](https://x.org)***", "<p><a href=\"https://x.org\"><strong><em>all</em></strong></a></p>"},
      {"# Heading\nbody", "<p><strong>Heading</strong></p><p>body</p>"},
      {"> quoted\n> words", "<p><em>quoted<br>words</em></p>"},
      {"3. three\n4. four", "<p>3. three</p><p>4. four</p>"},
      {"- outer\n  - inner", "<p>\u2022 outer</p><p>  \u2022 inner</p>"},
      {"- a\n\n- b", "<p>\u2022 a</p><p>\u2022 b</p>"},
      {"use `code` here", "<p>use code here</p>"},
      {"<b>bold</b> text", "<p>&lt;b&gt;bold&lt;/b&gt; text</p>"},
      {"~~gone~~ stays", "<p>gone stays</p>"},
      {"![a cover](https://x.org/c.jpg)", "<p>a cover</p>"},
      {"```\nline one\nline two\n```", "<p>line one<br>line two</p>"},
      {"Tom &amp; Jerry &eacute; \"q\"", "<p>Tom &amp; Jerry \u00e9 &quot;q&quot;</p>"},
  };
  for (const auto& [markdown, expected] : cases) EXPECT_EQ(html(markdown), expected) << markdown;
  EXPECT_EQ(html("   \n "), std::nullopt);
  EXPECT_EQ(html("---"), std::nullopt);
  format::JsonObject object;
  object.insert_or_assign("type", format::JsonValue(std::string("/type/text")));
  object.insert_or_assign("value", format::JsonValue(std::string("From *value*")));
  const format::JsonValue typed(std::move(object));
  EXPECT_EQ(description_html(&typed), "<p>From <em>value</em></p>");
  const format::JsonValue number(std::uint64_t{3});
  EXPECT_EQ(description_html(&number), std::nullopt);
  EXPECT_EQ(description_html(nullptr), std::nullopt);
}

}  // namespace
}  // namespace quelp::core
