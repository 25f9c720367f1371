#include "core/description.h"

#include <gtest/gtest.h>

namespace quelp::core {
namespace {

DescriptionRun plain(std::string text) { return {std::move(text), std::nullopt, false, false}; }
DescriptionRun bold(std::string text) { return {std::move(text), std::nullopt, true, false}; }
DescriptionRun italic(std::string text) { return {std::move(text), std::nullopt, false, true}; }
DescriptionRun linked(std::string text, std::string href) { return {std::move(text), std::move(href), false, false}; }

}  // namespace

void PrintTo(const DescriptionRun& run, std::ostream* os) {
  *os << '"' << run.text << '"' << (run.bold ? " bold" : "") << (run.italic ? " italic" : "")
      << (run.link ? " -> " + *run.link : "");
}

namespace {

using Paragraphs = std::vector<std::vector<DescriptionRun>>;

TEST(DescriptionToText, Markup) {
  struct Case {
    std::string_view text;
    Paragraphs paragraphs;
  };
  const Case cases[] = {
      {"Hello <b>world</b>", {{plain("Hello "), bold("world")}}},
      {"<p>One</p><p>Two</p>", {{plain("One")}, {plain("Two")}}},
      {"<ul><li>One</li><li>Two</li></ul>", {{plain("\u2022 One")}, {plain("\u2022 Two")}}},
      {"<h2>Title</h2>Text", {{bold("Title")}, {plain("Text")}}},
      {"Line one   <br>Line two", {{plain("Line one\nLine two")}}},
      {"<p>Tom & Jerry</p>", {{plain("Tom & Jerry")}}},
      {"<p>&amp;amp;</p>", {{plain("&amp;")}}},
      {"<p>&#65;&#x41;&#X41;</p>", {{plain("AAA")}}},
      {"<p>a&nbsp; &nbsp;b</p>", {{plain("a\u00A0 \u00A0b")}}},
      {"<p>&madeup; &#xZZ; &#0;</p>", {{plain("&madeup; &#xZZ; &#0;")}}},
      {"x</b>y <b>z</b>", {{plain("xy "), bold("z")}}},
      {R"(<a href="http://a/?x=1&amp;y=2">one</a> <a>two</a>)",
       {{linked("one", "http://a/?x=1&y=2"), plain(" two")}}},
      {R"(<a href='u'>x <a>y</a> z</a> w)", {{linked("x y z", "u"), plain(" w")}}},
      {R"(<a href="&bogus;">x</a>)", {{plain("x")}}},
      {"<br/><p></p>", {}},
      {"<P>  Loud\n\t  words </P>", {{plain("Loud words")}}},
      {"<i>a <em>b</em></i> c</cite></i>d", {{italic("a b"), plain(" cd")}}},
      {"<x:p>One</x:p><DIV>Two</DIV >", {{plain("One")}, {plain("Two")}}},
      {"<p>A<!-- hidden <b> -->B<![CDATA[ <C> ]]><?pi x?><!DOCTYPE html></p>", {{plain("AB <C>")}}},
      {"<b>bold</b><b>er</b> <unknown attr=\"1\">kept</unknown>", {{bold("bolder"), plain(" kept")}}},
      {"<p>a <b>b<br/>c</b></p>", {{plain("a "), bold("b\nc")}}},
  };
  for (const Case& c : cases) EXPECT_EQ(description_to_text(c.text).paragraphs, c.paragraphs) << c.text;
}

// Markup that the reader cannot finish leaves the rest of the input as text
// without its tags.
TEST(DescriptionToText, BrokenMarkup) {
  struct Case {
    std::string_view text;
    Paragraphs paragraphs;
  };
  const Case cases[] = {
      {"<p>a < b</p>", {{plain("a < b")}}},
      {"<p>x", {{plain("x")}}},
      {"<a href=x>y</a>", {{plain("y")}}},
      {"<p>Hello <b world", {{plain("Hello")}}},
      {"<b>x</b", {{bold("x")}}},
      {"<p>one <a title>two</a> <i>three</i>", {{plain("one two three")}}},
      {"<p>one<!-- never closed", {{plain("one")}}},
      {"x <![CDATA[ y", {{plain("x")}}},
  };
  for (const Case& c : cases) EXPECT_EQ(description_to_text(c.text).paragraphs, c.paragraphs) << c.text;
}

TEST(DescriptionToText, PlainText) {
  struct Case {
    std::string_view text;
    Paragraphs paragraphs;
  };
  const Case cases[] = {
      {"First\r\n\r\nSecond", {{plain("First")}, {plain("Second")}}},
      {"a\n\n\nb", {{plain("a")}, {plain("b")}}},
      {"  one\nline &amp; more \n\n \n\n", {{plain("one\nline &amp; more")}}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(description_to_text(c.text).paragraphs, c.paragraphs) << c.text;
}

TEST(DescriptionParagraphTexts, JoinsRunsAndSkipsBlankParagraphs) {
  Description description;
  description.paragraphs = {{plain("One "), bold("two")}, {plain("\u2003"), bold(" "), italic("\t")}, {plain(" x ")}};
  EXPECT_EQ(description_paragraph_texts(description), (std::vector<std::string>{"One two", " x "}));
  EXPECT_EQ(description_paragraph_texts(description_to_text("<p>A <i>b</i></p><ul><li>c</li></ul>")),
            (std::vector<std::string>{"A b", "\u2022 c"}));
}

}  // namespace
}  // namespace quelp::core
