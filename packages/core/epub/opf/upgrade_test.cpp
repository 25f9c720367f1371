#include "core/epub/opf/upgrade.h"

#include <gtest/gtest.h>

#include "format/xml.h"

namespace quelp::core {
namespace {

std::string message(const format::FormatError& error) { return format::display_format_error(error); }

std::string upgraded(std::string text, const PackageUpgrade& upgrade) {
  auto package = read_opf_package(std::move(text));
  EXPECT_TRUE(package) << message(package.error());
  if (!package) return {};
  auto out = write_upgraded_package(*package, upgrade);
  EXPECT_TRUE(out) << message(out.error());
  return out ? *out : std::string();
}

PackageUpgrade nav_upgrade() {
  PackageUpgrade u;
  u.modified = "2024-05-06T07:08:09Z";
  u.nav_id = "nav";
  u.nav_href = "nav.xhtml";
  return u;
}

TEST(WriteUpgradedPackage, TurnsEpub2FormsIntoEpub3Ones) {
  const std::string before = R"(<?xml version="1.0" encoding="utf-8"?>
<package xmlns="http://www.idpf.org/2007/opf" unique-identifier="uid" version="2.0">
  <metadata xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:opf="http://www.idpf.org/2007/opf">
    <dc:title opf:file-as="Salt">Salt &amp; Iron</dc:title>
    <dc:creator opf:role="aut" opf:file-as="Vale, Corin">Corin Vale</dc:creator>
    <dc:creator opf:role="trl" opf:file-as="">Tam</dc:creator>
    <dc:contributor opf:extra="x" z="1" a="2">Plain</dc:contributor>
    <dc:identifier id="uid" opf:scheme="UUID">abc</dc:identifier>
    <dc:identifier opf:scheme="ISBN">9780306406157</dc:identifier>
    <dc:date>2000</dc:date>
    <!-- after a removed date -->
    <dc:date opf:event="publication">2001-02-03</dc:date>
    <!-- after a replaced date -->
    <dc:language>fr</dc:language>
    <!-- kept -->
    <meta name="quelp:subtitle" content="A Tale"/>
    <meta name="quelp:series" content="Harbour"/>
    <meta name="quelp:series_position" content="2.0"/>
    <meta name="quelp:spatial" content="Paris"/>
    <meta name="quelp:spatial_id" content="wikidata:Q90"/>
    <meta property="dcterms:modified">2000-01-01T00:00:00Z</meta>
  </metadata>
  <manifest>
    <item id='ncx'   href='toc.ncx' media-type="application/x-dtbncx+xml" />
    <item id="c1" href="c1.xhtml" media-type="application/xhtml+xml" properties="svg"/>
    <item id="f" href="f.TTF" media-type="application/x-font-ttf"></item>
  </manifest>
  <spine toc="ncx"><itemref idref="c1"/></spine>
</package>
)";
  const std::string after = R"(<?xml version="1.0" encoding="utf-8"?>
<package xmlns="http://www.idpf.org/2007/opf" unique-identifier="uid" version="3.0">
  <metadata xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:opf="http://www.idpf.org/2007/opf">
    <dc:title id="quelp-title-1">Salt &amp; Iron</dc:title>
    <meta refines="#quelp-title-1" property="title-type">main</meta>
    <meta refines="#quelp-title-1" property="file-as">Salt</meta>
    <dc:creator id="quelp-creator-1">Corin Vale</dc:creator>
    <meta refines="#quelp-creator-1" property="role" scheme="marc:relators">aut</meta>
    <meta refines="#quelp-creator-1" property="file-as">Vale, Corin</meta>
    <dc:creator id="quelp-creator-2">Tam</dc:creator>
    <meta refines="#quelp-creator-2" property="role" scheme="marc:relators">trl</meta>
    <dc:contributor a="2" z="1">Plain</dc:contributor>
    <dc:identifier id="uid">abc</dc:identifier>
    <meta refines="#uid" property="identifier-type">uuid</meta>
    <dc:identifier>urn:isbn:9780306406157</dc:identifier>
    <dc:date>2001-02-03</dc:date>
    <dc:language>fr</dc:language><!-- kept -->
    <dc:title id="quelp-subtitle-1">A Tale</dc:title>
    <meta refines="#quelp-subtitle-1" property="title-type">subtitle</meta>
    <meta property="belongs-to-collection" id="quelp-series-1">Harbour</meta>
    <meta refines="#quelp-series-1" property="collection-type">series</meta>
    <meta refines="#quelp-series-1" property="group-position">2</meta>
    <meta property="dcterms:spatial" id="quelp-location-1">Paris</meta>
    <meta refines="#quelp-location-1" property="dcterms:identifier">wikidata:Q90</meta>
    <meta property="dcterms:modified">2024-05-06T07:08:09Z</meta>
  </metadata>
  <manifest>
    <item id="ncx" href="toc.ncx" media-type="application/x-dtbncx+xml"/>
    <item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/>
    <item id="c1" href="c1.xhtml" media-type="application/xhtml+xml" properties="svg scripted"/>
    <item id="f" href="f.TTF" media-type="font/ttf"></item>
  </manifest>
  <spine toc="ncx"><itemref idref="c1"/></spine>
</package>
)";
  PackageUpgrade u = nav_upgrade();
  u.properties["c1"] = {"scripted", "svg"};
  u.media_types["f"] = "font/ttf";
  EXPECT_EQ(upgraded(before, u), after);
}

TEST(WriteUpgradedPackage, PicksFreeIdsAndKeepsIndentationAndQuoting) {
  // quelp-title-1 is taken by a manifest item; the package is indented with
  // tabs; a single-quoted value holds a double quote; the NCX item has an
  // end tag, so the navigation item follows that.
  const std::string before =
      "<package version=\"2.0\">\n\t<metadata>\n\t\t<dc:title opf:file-as=\"T\">T</dc:title>\n\t</metadata>\n"
      "\t<manifest>\n\t\t<item id=\"quelp-title-1\" href='a\"b.xhtml' media-type=\"application/xhtml+xml\"/>\n"
      "\t\t<item id=\"toc\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"></item>\n\t</manifest>\n"
      "\t<spine toc=\"toc\"/>\n</package>";
  const std::string after =
      "<package version=\"3.0\">\n\t<metadata>\n\t\t<dc:title id=\"quelp-title-2\">T</dc:title>"
      "\n\t\t<meta refines=\"#quelp-title-2\" property=\"file-as\">T</meta>"
      "\n    <meta property=\"dcterms:modified\">2024-05-06T07:08:09Z</meta>\n\t</metadata>\n"
      "\t<manifest>\n\t\t<item id=\"quelp-title-1\" href=\"a&quot;b.xhtml\" media-type=\"application/xhtml+xml\"/>\n"
      "\t\t<item id=\"toc\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"></item>"
      "\n\t\t<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>\n\t</manifest>\n"
      "\t<spine toc=\"toc\"/>\n</package>";
  EXPECT_EQ(upgraded(before, nav_upgrade()), after);
}

TEST(RewriteStartTag, OverridesAndAddsProperties) {
  struct Case {
    const char* tag;
    std::optional<std::pair<std::string, std::string>> override;
    std::optional<std::vector<std::string>> properties;
    const char* expected;
  };
  const Case cases[] = {
      {"<package  a='1'   version=\"2.0\" b=\"2\">", std::pair<std::string, std::string>{"version", "3.0"}, std::nullopt,
       "<package a=\"1\" version=\"3.0\" b=\"2\">"},
      {"<package a='1'>", std::pair<std::string, std::string>{"version", "3.0"}, std::nullopt,
       "<package a=\"1\" version=\"3.0\">"},
      {"<item id='x' properties=' nav  svg '/>", std::nullopt, std::vector<std::string>{"svg", "scripted"},
       "<item id=\"x\" properties=\"nav svg scripted\"/>"},
      {"<item id='x'/>", std::nullopt, std::vector<std::string>{"svg"}, "<item id=\"x\" properties=\"svg\"/>"},
      {"<item v=\"a&amp;b\" w='&lt;\"'/>", std::nullopt, std::nullopt, "<item v=\"a&amp;b\" w=\"&lt;&quot;\"/>"},
  };
  for (const Case& c : cases) {
    format::XmlReader reader(c.tag);
    auto tag = reader.next();
    ASSERT_TRUE(tag) << c.tag;
    auto out = rewrite_start_tag(*tag, c.override, c.properties);
    ASSERT_TRUE(out) << c.tag;
    EXPECT_EQ(*out, c.expected) << c.tag;
  }
  format::XmlReader reader("<item properties=\"&bad;\"/>");
  auto tag = reader.next();
  EXPECT_FALSE(rewrite_start_tag(*tag, std::nullopt, std::vector<std::string>{"svg"}));
}

}  // namespace
}  // namespace quelp::core
