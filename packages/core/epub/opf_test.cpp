#include "core/epub/opf.h"

#include <gtest/gtest.h>

#include "format/metadata.h"

namespace quelp::core {
namespace {

using format::Creator;
using format::Location;
using format::Metadata;

std::string message(const format::FormatError& error) { return format::display_format_error(error); }

std::string epub3(std::string metadata) {
  return R"(<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="uid">)"
         R"(<metadata xmlns:dc="http://purl.org/dc/elements/1.1/">)" +
         metadata + "</metadata><manifest/><spine/></package>";
}

OpfPackage package_of(std::string text) {
  auto package = read_opf_package(std::move(text));
  EXPECT_TRUE(package) << message(package.error());
  return package ? std::move(*package) : OpfPackage{};
}

Metadata metadata_of(std::string metadata) { return edition_metadata_from_opf(package_of(epub3(std::move(metadata)))); }

TEST(OpfPackage, ReadsStructure) {
  const OpfPackage p = package_of(
      R"(<package version="2.0" unique-identifier="id" xmlns:o="http://www.idpf.org/2007/opf" xmlns:opf = 'http://www.idpf.org/2007/opf'>)"
      R"(<metadata><DC:identifier id="id">x</DC:identifier><dc:title>  The  Book </dc:title>)"
      R"(<dc:creator>A &amp; B</dc:creator><dc:subject><![CDATA[A & B]]></dc:subject>)"
      R"(<dc:description>Hi <b>there</b> </dc:description><meta name="cover" content="c"/></metadata>)"
      R"(<manifest><item id="c" href="c.jpg" properties="nav  cover-image"/><item id="x"/></manifest>)"
      R"(<spine toc="ncx"/><guide><reference type="cover" href="c.xhtml"/><reference href="x"/></guide></package>)");
  EXPECT_EQ(p.version, "2.0");
  EXPECT_EQ(p.unique_identifier, "id");
  EXPECT_EQ(p.dc_prefix, "DC");
  EXPECT_EQ(p.opf_prefixes, (std::vector<std::string>{"opf", "o"}));
  ASSERT_EQ(p.metadata.size(), 6u);
  EXPECT_EQ(p.metadata[1].text, "The  Book");
  EXPECT_EQ(p.metadata[1].prefix, "dc");
  EXPECT_EQ(p.metadata[2].text, "A & B");
  EXPECT_EQ(p.metadata[3].text, "A & B");
  EXPECT_EQ(p.metadata[4].text, "Hi");
  EXPECT_EQ(p.metadata[5].attributes.at("content"), "c");
  EXPECT_EQ(p.manifest.size(), 2u);
  const auto items = manifest_items(p);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].properties, (std::vector<std::string>{"nav", "cover-image"}));
  EXPECT_EQ(p.spine.at("toc"), "ncx");
  ASSERT_EQ(p.guide.size(), 1u);
  EXPECT_EQ(p.guide[0].title, "");

  const OpfPackage bare = package_of("<package><metadata><title>T</title></metadata></package>");
  EXPECT_EQ(bare.version, "3.0");
  EXPECT_EQ(bare.dc_prefix, "dc");
  EXPECT_TRUE(package_of("<package><metadata></metadata></package>").metadata.empty());
}

TEST(OpfPackage, Refusals) {
  const char* cases[] = {
      "<package><metadata/></package>",
      "<package><metadata><dc:title>&nbsp;</dc:title></metadata></package>",
      R"(<package><metadata/><manifest><item id="a" id="b" href="x"/></manifest></package>)",
      "<package><metadata><dc:title>T</dc:creator></metadata></package>",
      "<package><metadata>",
  };
  const char* messages[] = {
      "invalid OPF: no <metadata> element",
      "invalid OPF: undefined entity `&nbsp;` at byte 29",
      "invalid OPF: duplicate attribute `id` at byte 43",
      "invalid OPF: mismatched end tag: expected </dc:title>, found </dc:creator> at byte 30",
      "invalid OPF: unclosed element <metadata> at byte 9",
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto p = read_opf_package(cases[i]);
    ASSERT_FALSE(p) << cases[i];
    EXPECT_EQ(message(p.error()), messages[i]);
  }
}

TEST(OpfMetadata, Titles) {
  EXPECT_EQ(edition_metadata_from_opf(package_of(epub3(""))), Metadata{});
  const Metadata main = metadata_of(
      R"(<dc:title id="a"></dc:title><dc:title id="t1">First</dc:title><dc:title id="t2">Second</dc:title>)"
      R"(<meta refines="#t2" property="title-type">main</meta><meta refines="#t2" property="file-as">Second, The</meta>)"
      R"(<dc:title id="s">Sub</dc:title><meta refines="#s" property="title-type">subtitle</meta>)");
  EXPECT_EQ(main.title, "Second");
  EXPECT_EQ(main.title_file_as, "Second, The");
  EXPECT_EQ(main.subtitle, "Sub");
  const Metadata only_subtitle =
      metadata_of(R"(<dc:title id="s">Only</dc:title><meta refines="#s" property="title-type">subtitle</meta>)");
  EXPECT_EQ(only_subtitle.title, "Only");
  EXPECT_EQ(only_subtitle.subtitle, "Only");
  const Metadata epub2 = edition_metadata_from_opf(package_of(
      R"(<package version="2.0"><metadata><dc:title opf:file-as="">T</dc:title>)"
      R"(<meta name="quelp:subtitle" content=""/><meta name="quelp:subtitle" content="late"/></metadata></package>)"));
  EXPECT_EQ(epub2.title, "T");
  EXPECT_EQ(epub2.title_file_as, std::nullopt);  // empty attribute, refinement not consulted
  EXPECT_EQ(epub2.subtitle, std::nullopt);       // only the first quelp:subtitle counts
}

TEST(OpfMetadata, CreatorsSeriesAndTexts) {
  const Metadata m = metadata_of(
      R"(<dc:creator id="c1" opf:role="aut" opf:file-as="">Ann</dc:creator><meta refines="#c1" property="role">edt</meta>)"
      R"(<dc:creator id="c2">Bob</dc:creator><meta refines="#c2" property="role" scheme="marc:relators">ill</meta>)"
      R"(<meta refines="#c2" property="file-as">B, Bob</meta><dc:creator></dc:creator><dc:contributor>X</dc:contributor>)"
      R"(<meta property="belongs-to-collection" id="s1">Dune</meta><meta refines="#s1" property="group-position">1.5</meta>)"
      R"(<meta property="belongs-to-collection" id="s2">Set</meta><meta refines="#s2" property="collection-type">set</meta>)"
      R"(<meta property="belongs-to-collection" id="s3">Other</meta><meta refines="#s3" property="group-position"> 2</meta>)"
      R"(<meta name="quelp:series" content="ignored"/>)"
      R"(<dc:subject>SF</dc:subject><dc:subject></dc:subject><dc:subject>SF</dc:subject>)"
      R"(<dc:date opf:event="modification">2020</dc:date><dc:date>2019</dc:date><dc:description></dc:description>)"
      R"(<dc:description>Text</dc:description><dc:language>en</dc:language><dc:publisher>P</dc:publisher>)");
  EXPECT_EQ(m.creators, (std::vector<Creator>{{"Ann", {"aut"}, ""}, {"Bob", {"ill"}, "B, Bob"}, {"", {}, std::nullopt}}));
  ASSERT_EQ(m.series.size(), 2u);
  EXPECT_EQ(m.series[0].name, "Dune");
  EXPECT_EQ(m.series[0].position, 1.5);
  EXPECT_EQ(m.series[1].name, "Other");
  EXPECT_EQ(m.series[1].position, 2.0);  // element text is trimmed
  EXPECT_EQ(m.genres, (std::vector<std::string>{"SF", "", "SF"}));
  EXPECT_EQ(m.published, "2020");
  EXPECT_EQ(m.description, "Text");
  EXPECT_EQ(m.language, "en");
  EXPECT_EQ(m.publisher, "P");

  const Metadata fallback = metadata_of(
      R"(<meta name="quelp:series_position" content="3"/><meta name="quelp:series" content="Saga"/>)"
      R"(<meta name="quelp:series" content="Second"/>)");
  ASSERT_EQ(fallback.series.size(), 1u);
  EXPECT_EQ(fallback.series[0].name, "Saga");
  EXPECT_EQ(fallback.series[0].position, 3.0);
  EXPECT_TRUE(metadata_of(R"(<meta name="quelp:series" content=""/><meta name="quelp:series" content="B"/>)")
                  .series.empty());
  // A position is a whole decimal number as written: no blanks, no hex.
  for (const char* bad : {" 2", "2 ", "0x10", "nan(1)", "+-2", "two", ""}) {
    const Metadata m2 = metadata_of(std::string(R"(<meta name="quelp:series" content="S"/><meta name="quelp:series_position" content=")") +
                                    bad + R"("/>)");
    EXPECT_EQ(m2.series.at(0).position, std::nullopt) << bad;
  }
  for (auto [text, value] : {std::pair{"+2", 2.0}, {"-1.5e1", -15.0}, {".5", 0.5}, {"5.", 5.0}}) {
    const Metadata m3 = metadata_of(std::string(R"(<meta name="quelp:series" content="S"/><meta name="quelp:series_position" content=")") +
                                    text + R"("/>)");
    EXPECT_EQ(m3.series.at(0).position, value) << text;
  }
}

TEST(OpfMetadata, Identifiers) {
  struct Case {
    const char* element;
    std::map<std::string, std::string> identifiers;
  };
  const Case cases[] = {
      {"<dc:identifier>urn:uuid:0b1c2d3e-aaaa</dc:identifier>", {{"uuid", "0b1c2d3e-aaaa"}}},
      {"<dc:identifier>urn:isbn:9780306406157</dc:identifier>", {{"isbn", "9780306406157"}}},
      {"<dc:identifier>978-0-306-40615-7</dc:identifier>", {{"isbn", "978-0-306-40615-7"}}},
      {"<dc:identifier>https://example.org/b?x=1</dc:identifier>", {{"url", "https://example.org/b?x=1"}}},
      {R"(<dc:identifier opf:scheme="ISBN">urn:isbn:9780306406157</dc:identifier>)", {{"isbn", "9780306406157"}}},
      {R"(<dc:identifier opf:scheme="ISBN">9780306406157</dc:identifier>)", {{"isbn", "9780306406157"}}},
      {R"(<dc:identifier opf:scheme="MOBI-ASIN">B00X</dc:identifier>)", {{"asin", "B00X"}}},
      {R"(<dc:identifier opf:scheme="amazon">B1</dc:identifier><dc:identifier opf:scheme="asin">B2</dc:identifier>)",
       {{"asin", "B2"}}},
      {R"(<dc:identifier id="i">9780306406157</dc:identifier><meta refines="#i" property="identifier-type" scheme="onix:codelist5">15</meta>)",
       {{"isbn", "9780306406157"}}},
      {R"(<dc:identifier id="i">10.1000/1</dc:identifier><meta refines="#i" property="identifier-type" scheme="onix:codelist5">06</meta>)",
       {{"doi", "10.1000/1"}}},
      {R"(<dc:identifier id="i">x:1</dc:identifier><meta refines="#i" property="identifier-type" scheme="onix:codelist5">99</meta>)",
       {{"x", "1"}}},
      {R"(<dc:identifier id="i">urn:GoodReads:42</dc:identifier><meta refines="#i" property="identifier-type"> Goodreads </meta>)",
       {{"goodreads", "42"}}},
      {"<dc:identifier>calibre:17</dc:identifier><dc:identifier>no scheme</dc:identifier><dc:identifier>a b:1</dc:identifier>",
       {{"calibre", "17"}}},
      {"<dc:identifier>Urn:Goodreads:</dc:identifier><identifier>isbn:1</identifier>", {{"goodreads", ""}}},
  };
  for (const Case& c : cases) EXPECT_EQ(metadata_of(c.element).identifiers, c.identifiers) << c.element;
}

TEST(OpfMetadata, Locations) {
  struct Case {
    const char* elements;
    std::vector<Location> locations;
  };
  const Case cases[] = {
      {R"(<meta property="dcterms:spatial" id="p">Paris</meta><meta refines="#p" property="dcterms:identifier"> wikidata:Q90 </meta>)"
       R"(<meta name="quelp:spatial" content="Rome"/><dc:coverage>London</dc:coverage>)",
       {{"Paris", "Q90"}}},
      {R"(<meta name="quelp:spatial" content=" Rome "/><meta name="quelp:spatial" content="Oslo"/><meta name="quelp:spatial_id" content="wikidata:Q220"/>)",
       {{"Rome", std::nullopt}, {"Oslo", std::nullopt}}},
      {R"(<meta name="quelp:spatial" content="Rome"/><meta name="quelp:spatial_id" content="wikidata:Q220"/>)"
       R"(<meta name="quelp:spatial" content=""/><meta name="quelp:spatial_id" content="Q1"/>)",
       {{"Rome", "Q220"}}},
      {"<dc:coverage>1914-1918</dc:coverage><dc:coverage>19th century</dc:coverage><dc:coverage>1990s</dc:coverage>"
       "<dc:coverage>Paris</dc:coverage><dc:coverage>nineteenth century</dc:coverage><dc:coverage>  </dc:coverage>",
       {{"Paris", std::nullopt}, {"nineteenth century", std::nullopt}}},
  };
  for (const Case& c : cases) EXPECT_EQ(metadata_of(c.elements).locations, c.locations) << c.elements;
}

TEST(OpfMetadata, FixedLayout) {
  EXPECT_TRUE(is_fixed_layout(package_of(epub3(R"(<meta property="rendition:layout">pre-paginated</meta>)"))));
  EXPECT_FALSE(is_fixed_layout(package_of(epub3(R"(<meta property="rendition:layout">reflowable</meta>)"))));
}

}  // namespace
}  // namespace quelp::core
