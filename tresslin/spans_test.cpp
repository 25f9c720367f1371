#include "spans.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace tresslin {
namespace {

std::string body(std::string_view inner) {
  return "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>T. Two.</title></head><body>" +
         std::string(inner) + "</body></html>";
}

// Inside the body only, for readable expectations.
std::string spanned_body(std::string_view inner, std::string_view language = "en") {
  auto out = add_kobo_spans(body(inner), language);
  EXPECT_TRUE(out.has_value()) << out.error();
  if (!out) return {};
  const std::size_t begin = out->find("<body>") + 6;
  return out->substr(begin, out->rfind("</body>") - begin);
}

TEST(AddKoboSpans, WrapsEachSentenceOfEachBlock) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"<p>One. Two.</p>",
       R"(<p><span class="koboSpan" id="kobo.1.1">One. </span><span class="koboSpan" id="kobo.1.2">Two.</span></p>)"},
      // blocks are numbered in order; m starts again in each
      {"<p>A.</p>\n<p>B. C.</p>",
       R"(<p><span class="koboSpan" id="kobo.1.1">A.</span></p>)"
       "\n"
       R"(<p><span class="koboSpan" id="kobo.2.1">B. </span><span class="koboSpan" id="kobo.2.2">C.</span></p>)"},
      // a sentence crossing an inline edge gives a fragment on each side
      {"<p>He said <em>no. Then</em> left.</p>",
       R"(<p><span class="koboSpan" id="kobo.1.1">He said </span><em><span class="koboSpan" id="kobo.1.2">no. </span>)"
       R"(<span class="koboSpan" id="kobo.1.3">Then</span></em><span class="koboSpan" id="kobo.1.4"> left.</span></p>)"},
      // white space alone stays bare; empty blocks take no number
      {"<div>\n  <p></p>\n  <p>Text</p>\n</div>",
       "<div>\n  <p></p>\n  <p><span class=\"koboSpan\" id=\"kobo.1.1\">Text</span></p>\n</div>"},
      // text directly in the body is the body's block
      {"Loose. <p>In.</p>",
       R"(<span class="koboSpan" id="kobo.1.1">Loose. </span><p><span class="koboSpan" id="kobo.2.1">In.</span></p>)"},
      // nothing inside script, style, svg or math
      {"<p>x<script>a. b.</script><svg><text>c.</text></svg><math><mi>d</mi></math></p>",
       R"(<p><span class="koboSpan" id="kobo.1.1">x</span><script>a. b.</script><svg><text>c.</text></svg><math><mi>d</mi></math></p>)"},
      // references stay as written and never split
      {"<p>Fish &amp; chips. &#8220;Yes.&#8221;</p>",
       R"(<p><span class="koboSpan" id="kobo.1.1">Fish &amp; chips. </span><span class="koboSpan" id="kobo.1.2">&#8220;Yes.&#8221;</span></p>)"},
      // old spans unwrapped and renumbered; another element's "kobo." id removed
      {R"(<p id="kobo.9.9" class="x"><span class="koboSpan" id="kobo.5.1">Old.</span> <span class="koboSpan" id="kobo.5.2">New.</span></p>)",
       R"(<p class="x"><span class="koboSpan" id="kobo.1.1">Old.</span> <span class="koboSpan" id="kobo.1.2">New.</span></p>)"},
      // an attribute written right after a removed id, and a second such id
      {R"(<table id="kobo.1.1"class="x" id="kobo.2.2"><tr><td id="kobo.3.3"/>A.</tr></table>)",
       R"(<table class="x"><tr><td/><span class="koboSpan" id="kobo.1.1">A.</span></tr></table>)"},
      // other ids and spans are kept
      {R"(<p id="p1"><span class="note">A.</span></p>)",
       R"(<p id="p1"><span class="note"><span class="koboSpan" id="kobo.1.1">A.</span></span></p>)"},
      // standard suppressions: an abbreviation doesn't end the sentence
      {"<p>Mr. Smith left.</p>", R"(<p><span class="koboSpan" id="kobo.1.1">Mr. Smith left.</span></p>)"},
      // self-closing elements and comments leave the block's text alone
      {"<p>Line<br/>two. <!-- c. -->End.</p>",
       R"(<p><span class="koboSpan" id="kobo.1.1">Line</span><br/><span class="koboSpan" id="kobo.1.2">two. </span><!-- c. --><span class="koboSpan" id="kobo.1.3">End.</span></p>)"},
      // CJK sentences
      {"<p lang=\"ja\">今日は。明日も。</p>",
       R"(<p lang="ja"><span class="koboSpan" id="kobo.1.1">今日は。</span><span class="koboSpan" id="kobo.1.2">明日も。</span></p>)"},
  };
  for (const Case& c : cases) EXPECT_EQ(spanned_body(c.input), c.expected) << c.input;
}

TEST(AddKoboSpans, LeavesTheHeadAndTheDocumentAroundTheBody) {
  const std::string input = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE html>\n" + body("<p>A.</p>");
  auto out = add_kobo_spans(input, "en");
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->substr(0, out->find("<body>")), input.substr(0, input.find("<body>")));
}

TEST(AddKoboSpans, KeepsTheTextAndGivesUniqueIds) {
  const std::string input = body(
      "<h1>Chapter One</h1><p>It was late. <i>Very</i> late! Was it? <a href=\"#n1\">1</a></p>"
      "<table><tr><td>Cell one. Cell two.</td><td>x</td></tr></table><pre>  code. more.\n  </pre>"
      "<p dir=\"rtl\" lang=\"ar\">مرحبا. كيف حالك؟</p><blockquote><p>Quote.</p> tail.</blockquote>");
  auto out = add_kobo_spans(input, "en");
  ASSERT_TRUE(out.has_value()) << out.error();
  // every added span holds text only, so unwrapping them gives the input back
  static const std::regex added(R"(<span class="koboSpan" id="kobo\.[0-9]+\.[0-9]+">([^<]*)</span>)");
  EXPECT_EQ(std::regex_replace(*out, added, "$1"), input);
  std::set<std::string> ids;
  for (auto it = std::sregex_iterator(out->begin(), out->end(), added); it != std::sregex_iterator(); ++it) {
    const std::string whole = (*it)[0];
    EXPECT_TRUE(ids.insert(whole.substr(0, whole.find('>'))).second) << whole;
    EXPECT_NE((*it)[1].str().find_first_not_of(" \t\r\n"), std::string::npos) << whole;
  }
  EXPECT_GE(ids.size(), 11u);
}

TEST(AddKoboSpans, UsesTheBookLanguageWithoutALangAttribute) {
  // German standard suppressions know "Nr."; the root locale does not
  EXPECT_EQ(spanned_body("<p>Nr. 5 kam.</p>", "de"), R"(<p><span class="koboSpan" id="kobo.1.1">Nr. 5 kam.</span></p>)");
}

TEST(AddKoboSpans, RefusesMarkupItCannotFollow) {
  const char* inputs[] = {
      "<!DOCTYPE html [<!ENTITY x \"y\">]><html><body><p>&x;</p></body></html>",
      "<html><body><p>Open</body></html>",
      "<html><body></p></body></html>",
      "<html><body><p class=\"x",
  };
  for (const char* input : inputs) EXPECT_FALSE(add_kobo_spans(input, "en").has_value()) << input;
}

}  // namespace
}  // namespace tresslin
