#include "format/xml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelp::format {
namespace {

struct Seen {
  std::vector<XmlEvent> events;
  std::optional<XmlError> error;
};

Seen read_all(std::string_view text, XmlReaderOptions options = {}) {
  Seen seen;
  XmlReader reader(text, options);
  for (int guard = 0; guard < 10000; ++guard) {
    auto e = reader.next();
    if (!e) {
      seen.error = e.error();
      break;
    }
    seen.events.push_back(*e);
    if (e->kind == XmlEventKind::Eof) break;
  }
  return seen;
}

TEST(XmlReader, EventsCarryTheirExactBytes) {
  const std::string doc =
      "\xEF\xBB\xBF<?xml version='1.0'?>\n<!DOCTYPE html [<!ENTITY x \"y>\">]>\n"
      "<!-- note --><?pi data?><opf:package a='1' b=\"x>y\">"
      "A &amp; B&#x41;<![CDATA[<raw>]]><br/><dc:title id=\"t\">T</dc:title></opf:package>  ";
  Seen seen = read_all(doc);
  ASSERT_FALSE(seen.error) << seen.error->message;
  std::string joined;
  std::vector<XmlEventKind> kinds;
  for (const XmlEvent& e : seen.events) {
    EXPECT_EQ(doc.substr(e.offset, e.raw.size()), e.raw);
    joined += e.raw;
    kinds.push_back(e.kind);
  }
  EXPECT_EQ(joined, doc);
  using K = XmlEventKind;
  EXPECT_EQ(kinds, (std::vector<K>{K::Text, K::Declaration, K::Text, K::DocType, K::Text, K::Comment,
                                   K::Instruction, K::Start, K::Text, K::Reference, K::Text, K::Reference,
                                   K::CData, K::Empty, K::Start, K::Text, K::End, K::End, K::Text, K::Eof}));
  const XmlEvent& package = seen.events[7];
  EXPECT_EQ(package.name, "opf:package");
  EXPECT_EQ(package.local_name(), "package");
  EXPECT_EQ(package.body, " a='1' b=\"x>y\"");
  EXPECT_EQ(seen.events[9].name, "amp");
  EXPECT_EQ(seen.events[11].name, "#x41");
  EXPECT_EQ(seen.events[12].body, "<raw>");
  EXPECT_EQ(seen.events[13].name, "br");
  EXPECT_EQ(seen.events[5].body, " note ");
}

TEST(XmlReader, StrictErrors) {
  struct Case {
    const char* doc;
    const char* message;
  };
  const Case cases[] = {
      {"<a><b></a>", "mismatched end tag: expected </b>, found </a> at byte 6"},
      {"<a></a></a>", "unexpected end tag </a> at byte 7"},
      {"<a><b>text", "unclosed element <b> at byte 3"},
      {"<a b='1'", "unclosed tag <a> at byte 0"},
      {"<a>A & B</a>", "unterminated reference at byte 5"},
      {"<a>&#;</a>", "unterminated reference at byte 3"},
      {"<!-- x", "unclosed comment at byte 0"},
      {"<![CDATA[ x", "unclosed CDATA section at byte 0"},
      {"<!ELEMENT x>", "unknown markup declaration at byte 0"},
      {"<a <b>", "unclosed tag <a> at byte 0"},
      {"< a>", "malformed tag at byte 0"},
      {"<a></ a>", "malformed end tag at byte 3"},
  };
  for (const Case& c : cases) {
    Seen seen = read_all(c.doc);
    ASSERT_TRUE(seen.error) << c.doc;
    EXPECT_EQ(seen.error->message, c.message) << c.doc;
  }
}

TEST(XmlReader, ErrorIsSticky) {
  XmlReader reader("<a></b><c/>");
  ASSERT_TRUE(reader.next());
  auto first = reader.next();
  ASSERT_FALSE(first);
  auto again = reader.next();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, first.error().message);
}

TEST(XmlReader, LenientModeLeavesEndTagsUnchecked) {
  Seen seen = read_all("<body><p>One</div> two<span>", {.check_end_tags = false});
  ASSERT_FALSE(seen.error);
  ASSERT_EQ(seen.events.size(), 7u);
  EXPECT_EQ(seen.events[3].kind, XmlEventKind::End);
  EXPECT_EQ(seen.events[3].name, "div");
  EXPECT_EQ(seen.events.back().kind, XmlEventKind::Eof);
}

TEST(XmlAttributes, ValuesNamesAndErrors) {
  XmlReader reader(R"(<item id="c1" href='a&amp;b.xhtml' media-type = "x"/>)");
  auto tag = reader.next();
  ASSERT_TRUE(tag);
  auto list = xml_attributes(*tag);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[1].name, "href");
  EXPECT_EQ((*list)[1].raw_value, "a&amp;b.xhtml");
  EXPECT_EQ((*list)[1].quote, '\'');
  EXPECT_EQ((*list)[1].raw, "href='a&amp;b.xhtml'");
  EXPECT_EQ((*list)[2].raw_value, "x");

  struct Case {
    const char* tag;
    const char* message;
  };
  const Case bad[] = {
      {R"(<a id="1" id="2">)", "duplicate attribute `id` at byte 10"},
      {R"(<a checked>)", "attribute without a value at byte 3"},
      {R"(<a x=1>)", "attribute value without quotes at byte 3"},
      {R"(<a x="1"y="2">)", "attributes must be separated by white space at byte 8"},
  };
  for (const Case& c : bad) {
    XmlReader r(c.tag);
    auto t = r.next();
    ASSERT_TRUE(t) << c.tag;
    auto attrs = xml_attributes(*t);
    ASSERT_FALSE(attrs) << c.tag;
    EXPECT_EQ(attrs.error().message, c.message) << c.tag;
  }
}

TEST(XmlAttributes, WalkGoesOnAfterAMalformedAttribute) {
  XmlReader reader(R"(<a bad x=1 href="h" id="1" id="2" last="z">)");
  auto tag = reader.next();
  ASSERT_TRUE(tag);
  XmlAttributes walk(*tag);
  std::vector<std::string> outcome;
  while (auto a = walk.next()) outcome.push_back(*a ? std::string((*a)->name) : std::string("!"));
  EXPECT_EQ(outcome, (std::vector<std::string>{"!", "!", "href", "id", "!", "last"}));
}

TEST(XmlAttributes, RepeatedNameFoundInALongList) {
  std::string tag = "<a";
  for (int i = 0; i < 40; ++i) tag += " n" + std::to_string(i) + "=\"v\"";
  tag += " n3=\"again\">";
  XmlReader reader(tag);
  auto t = reader.next();
  ASSERT_TRUE(t);
  auto attrs = xml_attributes(*t);
  ASSERT_FALSE(attrs);
  EXPECT_NE(attrs.error().message.find("duplicate attribute `n3`"), std::string::npos);
}

TEST(XmlUnescape, ReferencesAndRefusals) {
  struct Case {
    const char* raw;
    const char* text;  // nullptr: an error
  };
  const Case cases[] = {
      {"A &amp; B &lt;&gt;&apos;&quot;", "A & B <>'\""},
      {"&#65;&#x42;&#x1F600;", "AB\xF0\x9F\x98\x80"},
      {"no references", "no references"},
      {"&nbsp;", nullptr},
      {"&#0;", nullptr},
      {"&#xD800;", nullptr},
      {"&#99999999999999999999;", nullptr},
      {"A & B", nullptr},
      {"&amp", nullptr},
  };
  for (const Case& c : cases) {
    auto out = xml_unescape(c.raw);
    if (c.text == nullptr) {
      EXPECT_FALSE(out) << c.raw;
    } else {
      ASSERT_TRUE(out) << c.raw << ": " << out.error().message;
      EXPECT_EQ(*out, c.text);
    }
  }
  EXPECT_EQ(xml_unescape("x &nbsp;", 100).error().message, "undefined entity `&nbsp;` at byte 102");
}

TEST(HtmlNamedReferences, WholeTable) {
  EXPECT_EQ(html_named_reference_count(), 2231u);
  EXPECT_EQ(html_named_reference("nbsp;"), "\xC2\xA0");
  EXPECT_EQ(html_named_reference("amp"), "&");  // a legacy name without ';'
  EXPECT_EQ(html_named_reference("NotEqualTilde;"), "\xE2\x89\x82\xCC\xB8");
  EXPECT_EQ(html_named_reference("nbsp"), "\xC2\xA0");
  EXPECT_FALSE(html_named_reference("notaname;"));
  EXPECT_FALSE(html_named_reference(""));
}

}  // namespace
}  // namespace quelp::format
