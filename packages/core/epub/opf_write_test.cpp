#include "core/epub/opf_write.h"

#include <gtest/gtest.h>

#include "core/metadata_changes.h"
#include "format/metadata.h"

namespace quelp::core {
namespace {

using format::Creator;
using format::Metadata;
using format::MetadataChanges;

std::string message(const format::FormatError& error) { return format::display_format_error(error); }

OpfPackage package_of(std::string text) {
  auto package = read_opf_package(std::move(text));
  EXPECT_TRUE(package) << message(package.error());
  return package ? std::move(*package) : OpfPackage{};
}

std::string package_text(std::string_view version, std::string_view metadata, std::string_view unique = "uid") {
  return std::string(R"(<?xml version="1.0"?>)") + "\n<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"" +
         std::string(version) + "\" unique-identifier=\"" + std::string(unique) +
         "\">\n  <metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">" + std::string(metadata) +
         "</metadata>\n  <manifest/>\n  <spine/>\n</package>\n";
}

// The package text after the changes, as the write-back computes the target.
std::string rewritten(const std::string& text, const MetadataChanges& changes) {
  const OpfPackage package = package_of(text);
  Metadata target = edition_metadata_from_opf(package);
  apply_metadata_patch(target, changes);
  auto out = write_package_metadata(package, target, changes);
  EXPECT_TRUE(out) << message(out.error());
  return out ? *out : std::string();
}

// The metadata element's content after the rewrite.
std::string metadata_part(const std::string& text) {
  const std::size_t start = text.find('>', text.find("<metadata")) + 1;
  return text.substr(start, text.find("</metadata>") - start);
}

TEST(WritePackageMetadata, ReplacesOnlyTheChangedFields) {
  const std::string meta3 =
      "\n    <dc:identifier id=\"uid\">urn:uuid:U</dc:identifier>\n    <dc:title>Old &amp; Title</dc:title>"
      "\n    <dc:creator id=\"c1\">Ann</dc:creator>\n    <meta refines=\"#c1\" property=\"role\">aut</meta>"
      "\n    <meta refines=\"#c1\" property=\"file-as\">Ann, A</meta>\n    <dc:publisher>Old</dc:publisher>"
      "\n    <dc:publisher>Older</dc:publisher>\n    <dc:description>D</dc:description>\n  ";
  struct Case {
    const char* what;
    std::string version;
    std::string metadata;
    MetadataChanges changes;
    std::string expected;
  };
  MetadataChanges publisher;
  publisher.publisher = "New";
  MetadataChanges no_description;
  no_description.description = "";
  MetadataChanges two_creators;
  two_creators.creators = std::vector<Creator>{{"B & C", {"aut", "edt"}, "C, B"}, {"D", {}, std::nullopt}};
  MetadataChanges ampersand_title;
  ampersand_title.title = "Salt & <Iron>";
  MetadataChanges identifiers;
  identifiers.identifiers = format::TextMap{{"isbn", "9780306406157"}, {"uuid", "U"}};
  MetadataChanges series;
  series.series = std::vector<format::Series>{{"First", 3.0}, {"Second", 2.5}};
  MetadataChanges places;
  places.locations = std::vector<format::Location>{{"Paris", "Q90"}, {"Nowhere", std::nullopt}};
  const Case cases[] = {
      {"publisher", "3.0", meta3, publisher,
       "\n    <dc:identifier id=\"uid\">urn:uuid:U</dc:identifier>\n    <dc:title>Old &amp; Title</dc:title>"
       "\n    <dc:creator id=\"c1\">Ann</dc:creator>\n    <meta refines=\"#c1\" property=\"role\">aut</meta>"
       "\n    <meta refines=\"#c1\" property=\"file-as\">Ann, A</meta>\n    <dc:description>D</dc:description>"
       "\n    <dc:publisher>New</dc:publisher>\n  "},
      {"cleared description", "3.0", meta3, no_description,
       "\n    <dc:identifier id=\"uid\">urn:uuid:U</dc:identifier>\n    <dc:title>Old &amp; Title</dc:title>"
       "\n    <dc:creator id=\"c1\">Ann</dc:creator>\n    <meta refines=\"#c1\" property=\"role\">aut</meta>"
       "\n    <meta refines=\"#c1\" property=\"file-as\">Ann, A</meta>\n    <dc:publisher>Old</dc:publisher>"
       "\n    <dc:publisher>Older</dc:publisher>\n  "},
      {"creators with refinements", "3.0", meta3, two_creators,
       "\n    <dc:identifier id=\"uid\">urn:uuid:U</dc:identifier>\n    <dc:title>Old &amp; Title</dc:title>"
       "\n    <dc:publisher>Old</dc:publisher>\n    <dc:publisher>Older</dc:publisher>\n    "
       "<dc:description>D</dc:description>"
       "\n    <dc:creator id=\"quelp-creator-1\">B &amp; C</dc:creator>"
       "\n    <meta refines=\"#quelp-creator-1\" property=\"role\" scheme=\"marc:relators\">aut</meta>"
       "\n    <meta refines=\"#quelp-creator-1\" property=\"role\" scheme=\"marc:relators\">edt</meta>"
       "\n    <meta refines=\"#quelp-creator-1\" property=\"file-as\">C, B</meta>"
       "\n    <dc:creator id=\"quelp-creator-2\">D</dc:creator>\n  "},
      {"EPUB 2 creators", "2.0", "<dc:creator opf:role=\"aut\">Ann</dc:creator>", two_creators,
       "\n    <dc:creator opf:role=\"aut\" opf:file-as=\"C, B\">B &amp; C</dc:creator>"
       "\n    <dc:creator>D</dc:creator>\n  "},
      {"title beside a collection title", "3.0",
       "<dc:title id=\"t\">Old</dc:title><dc:title id=\"s\">Saga</dc:title>"
       "<meta refines=\"#s\" property=\"title-type\">collection</meta>",
       ampersand_title,
       "<dc:title id=\"s\">Saga</dc:title><meta refines=\"#s\" property=\"title-type\">collection</meta>"
       "\n    <dc:title id=\"quelp-title\">Salt &amp; &lt;Iron&gt;</dc:title>"
       "\n    <meta refines=\"#quelp-title\" property=\"title-type\">main</meta>\n  "},
      {"EPUB 2 title keeps its sort form and subtitle", "2.0",
       "<dc:title opf:file-as=\"Salt\">Salt</dc:title><meta name=\"quelp:subtitle\" content=\"Sub\"/>",
       [] {
         MetadataChanges c;
         c.title_file_as = "Salt, The";
         return c;
       }(),
       "\n    <dc:title opf:file-as=\"Salt, The\">Salt</dc:title>\n    <meta name=\"quelp:subtitle\" content=\"Sub\"/>\n  "},
      {"unique identifier stays", "3.0",
       "\n    <dc:identifier id=\"uid\">urn:uuid:U</dc:identifier>\n    <dc:identifier>urn:isbn:0306406152</dc:identifier>\n  ",
       identifiers,
       "\n    <dc:identifier id=\"uid\">urn:uuid:U</dc:identifier>"
       "\n    <dc:identifier>urn:isbn:9780306406157</dc:identifier>\n  "},
      {"EPUB 2 writes the first series", "2.0", "<dc:title>T</dc:title>", series,
       "<dc:title>T</dc:title>\n    <meta name=\"quelp:series\" content=\"First\"/>"
       "\n    <meta name=\"quelp:series_position\" content=\"3\"/>\n  "},
      {"EPUB 3 series and places", "3.0", "<dc:title>T</dc:title>",
       [&] {
         MetadataChanges c = series;
         c.locations = places.locations;
         return c;
       }(),
       "<dc:title>T</dc:title>"
       "\n    <meta property=\"belongs-to-collection\" id=\"quelp-series-1\">First</meta>"
       "\n    <meta refines=\"#quelp-series-1\" property=\"collection-type\">series</meta>"
       "\n    <meta refines=\"#quelp-series-1\" property=\"group-position\">3</meta>"
       "\n    <meta property=\"belongs-to-collection\" id=\"quelp-series-2\">Second</meta>"
       "\n    <meta refines=\"#quelp-series-2\" property=\"collection-type\">series</meta>"
       "\n    <meta refines=\"#quelp-series-2\" property=\"group-position\">2.5</meta>"
       "\n    <meta property=\"dcterms:spatial\" id=\"quelp-location-1\">Paris</meta>"
       "\n    <meta refines=\"#quelp-location-1\" property=\"dcterms:identifier\">wikidata:Q90</meta>"
       "\n    <meta property=\"dcterms:spatial\">Nowhere</meta>\n  "},
      {"EPUB 2 places", "2.0", "<meta name=\"quelp:spatial\" content=\"X\"/><dc:coverage>1920s</dc:coverage>", places,
       "<dc:coverage>1920s</dc:coverage>\n    <meta name=\"quelp:spatial\" content=\"Paris\"/>"
       "\n    <meta name=\"quelp:spatial_id\" content=\"wikidata:Q90\"/>"
       "\n    <meta name=\"quelp:spatial\" content=\"Nowhere\"/>\n    <meta name=\"quelp:spatial_id\" content=\"\"/>\n  "},
  };
  for (const Case& c : cases) {
    const std::string text = package_text(c.version, c.metadata);
    const std::string out = rewritten(text, c.changes);
    EXPECT_EQ(metadata_part(out), c.expected) << c.what;
    // Everything outside the metadata element stays as it was.
    EXPECT_EQ(out.substr(0, out.find("<metadata")), text.substr(0, text.find("<metadata"))) << c.what;
    EXPECT_EQ(out.substr(out.find("</metadata>")), text.substr(text.find("</metadata>"))) << c.what;
  }
}

TEST(WritePackageMetadata, AnotherProgramsSeriesAndSortMetasGoWithTheFieldsTheyCarry) {
  const std::string metadata =
      "<dc:title>Old Title</dc:title><dc:publisher>P</dc:publisher>"
      "<meta name=\"calibre:series\" content=\"Old Series\"/><meta name=\"calibre:series_index\" content=\"3\"/>"
      "<meta name=\"calibre:title_sort\" content=\"Old Sort\"/><meta name=\"calibre:timestamp\" content=\"T\"/>";
  MetadataChanges series;
  series.series = std::vector<format::Series>{{"New Series", 1.0}};
  MetadataChanges title;
  title.title = "New Title";
  MetadataChanges sort;
  sort.title_file_as = "Title, Old";
  MetadataChanges subtitle;
  subtitle.subtitle = "Sub";
  MetadataChanges publisher;
  publisher.publisher = "Q";
  MetadataChanges both = series;
  both.title = title.title;
  struct Case {
    const char* what;
    MetadataChanges changes;
    std::vector<std::string> kept;
  };
  const std::vector<std::string> all = {"calibre:series", "calibre:series_index", "calibre:title_sort",
                                        "calibre:timestamp"};
  const Case cases[] = {
      {"series", series, {"calibre:title_sort", "calibre:timestamp"}},
      {"title", title, {"calibre:series", "calibre:series_index", "calibre:timestamp"}},
      {"sort form", sort, {"calibre:series", "calibre:series_index", "calibre:timestamp"}},
      {"series and title", both, {"calibre:timestamp"}},
      {"subtitle", subtitle, all},
      {"publisher", publisher, all},
  };
  for (const char* version : {"2.0", "3.0"}) {
    for (const Case& c : cases) {
      const OpfPackage package = package_of(rewritten(package_text(version, metadata), c.changes));
      std::vector<std::string> kept;
      for (const std::string& name : all)
        for (const OpfElement& e : package.metadata)
          if (is_meta_with_name(e, name)) kept.push_back(name);
      EXPECT_EQ(kept, c.kept) << version << " " << c.what;
      // What the package says of the changed fields is the new value alone.
      Metadata expected = edition_metadata_from_opf(package_of(package_text(version, metadata)));
      apply_metadata_patch(expected, c.changes);
      EXPECT_EQ(edition_metadata_from_opf(package), expected) << version << " " << c.what;
    }
  }
}

TEST(WritePackageMetadata, StreamsUnchangedDocumentsThroughAsTheyAre) {
  const std::string text = package_text("3.0", "<!-- c --><dc:title a = 'x'>T</dc:title>\n\t");
  EXPECT_EQ(rewritten(text, {}), text);
}

TEST(WritePackageMetadata, BindsTheOpfPrefixWhenAnEpub2WriteNeedsIt) {
  MetadataChanges creators;
  creators.creators = std::vector<Creator>{{"Ann", {"aut"}, std::nullopt}};
  MetadataChanges publisher;
  publisher.publisher = "P";
  const std::string unbound = "<package version=\"2.0\"><metadata xmlns:dc=\"d\" >\n  </metadata></package>";
  EXPECT_EQ(rewritten(unbound, creators),
            "<package version=\"2.0\"><metadata xmlns:dc=\"d\" xmlns:opf=\"http://www.idpf.org/2007/opf\" >"
            "\n    <dc:creator opf:role=\"aut\">Ann</dc:creator>\n  </metadata></package>");
  // A write without OPF attributes, or a prefix bound already, leaves the tag.
  EXPECT_EQ(rewritten(unbound, publisher),
            "<package version=\"2.0\"><metadata xmlns:dc=\"d\" >\n    <dc:publisher>P</dc:publisher>\n  </metadata></package>");
  for (const std::string& bound :
       {std::string("<package version=\"2.0\" xmlns:opf=\"http://www.idpf.org/2007/opf\"><metadata>\n  </metadata></package>"),
        std::string("<package version=\"2.0\"><metadata xmlns:opf=\"http://www.idpf.org/2007/opf\">\n  </metadata></package>")}) {
    const std::string out = rewritten(bound, creators);
    EXPECT_EQ(out.find("xmlns:opf"), out.rfind("xmlns:opf")) << out;
  }
}

TEST(WritePackageMetadata, IndentsNewElementsWhenTheMetadataHasNoWhiteSpace) {
  MetadataChanges publisher;
  publisher.publisher = "P";
  EXPECT_EQ(rewritten("<package><metadata><dc:title>T</dc:title><dc:publisher>O</dc:publisher></metadata></package>",
                      publisher),
            "<package><metadata><dc:title>T</dc:title>\n    <dc:publisher>P</dc:publisher>\n  </metadata></package>");
}

TEST(MarkCoverInPackage, MarksTheItemAndCopiesEverythingElse) {
  const std::string manifest =
      "<manifest>\n    <item id='img' href='c.jpg' media-type='image/jpeg'/>\n"
      "    <item id=\"old\" href=\"o.png\" media-type=\"image/png\" properties=\"cover-image\"/>\n"
      "    <item id=\"two\" href=\"t.png\" media-type=\"image/png\" properties=\"svg cover-image\"/>\n  </manifest>";
  auto text = [&](std::string_view version, std::string_view metadata) {
    return "<?xml version=\"1.0\"?>\n<package version=\"" + std::string(version) +
           "\">\n  <metadata>\n    <dc:title>T</dc:title>" + std::string(metadata) + "\n  </metadata>\n  " +
           manifest + "\n</package>";
  };
  const std::string kept_items =
      "\n    <item id=\"old\" href=\"o.png\" media-type=\"image/png\"/>\n"
      "    <item id=\"two\" href=\"t.png\" media-type=\"image/png\" properties=\"svg\"/>\n  </manifest>";
  struct Case {
    const char* what;
    std::string version, metadata;
    std::optional<CoverItemToAdd> add;
    std::string expected_metadata, expected_first_item;
  };
  const Case cases[] = {
      {"EPUB 3", "3.0", "", std::nullopt, "\n    <dc:title>T</dc:title>\n    <meta name=\"cover\" content=\"img\"/>\n  ",
       "<item id=\"img\" href=\"c.jpg\" media-type=\"image/jpeg\" properties=\"cover-image\"/>"},
      {"EPUB 2 with a cover meta", "2.0", "<meta content='x' name='cover'/>", std::nullopt,
       "\n    <dc:title>T</dc:title><meta content=\"img\" name=\"cover\"/>\n  ",
       "<item id='img' href='c.jpg' media-type='image/jpeg'/>"},
      {"empty cover meta", "3.0", "<meta name=\"cover\" content=\"\"/>", std::nullopt,
       "\n    <dc:title>T</dc:title><meta name=\"cover\" content=\"img\"/>\n    <meta name=\"cover\" content=\"img\"/>\n  ",
       "<item id=\"img\" href=\"c.jpg\" media-type=\"image/jpeg\" properties=\"cover-image\"/>"},
  };
  for (const Case& c : cases) {
    const std::string out = mark_cover_in_package(package_of(text(c.version, c.metadata)), "img", c.add).value();
    EXPECT_EQ(metadata_part(out), c.expected_metadata) << c.what;
    EXPECT_EQ(out.substr(0, out.find("<metadata")), "<?xml version=\"1.0\"?>\n<package version=\"" + c.version + "\">\n  ")
        << c.what;
    EXPECT_EQ(out.substr(out.find("<manifest>")),
              "<manifest>\n    " + c.expected_first_item + kept_items + "\n</package>")
        << c.what;
  }
  // A new item goes before the white space that precedes the manifest's end.
  const std::string added =
      mark_cover_in_package(package_of(text("2.0", "")), "cover-image", CoverItemToAdd{"cover.png", "image/png"}).value();
  EXPECT_NE(added.find("properties=\"svg\"/>\n    <item id=\"cover-image\" href=\"cover.png\" media-type=\"image/png\"/>"
                       "\n  </manifest>"),
            std::string::npos)
      << added;
}

TEST(FindOpfCoverItem, NamesAnUnmarkedCoverOnly) {
  auto find = [](std::string_view version, std::string_view metadata, std::string_view manifest) {
    return find_opf_cover_item(package_of("<package version=\"" + std::string(version) + "\"><metadata>" +
                                          std::string(metadata) + "</metadata><manifest>" + std::string(manifest) +
                                          "</manifest></package>"));
  };
  EXPECT_EQ(find("3.0", "", "<item id=\"a\" href=\"c.jpg\" media-type=\"image/jpeg\" properties=\"cover-image\"/>"),
            std::nullopt);
  EXPECT_EQ(find("2.0", "<meta name=\"cover\" content=\"a\"/>", "<item id=\"a\" href=\"c.jpg\" media-type=\"image/jpeg\"/>"),
            std::nullopt);
  EXPECT_EQ(find("3.0", "", "<item id=\"my-cover\" href=\"c.jpg\" media-type=\"image/jpeg\"/>"), "my-cover");
  EXPECT_EQ(find("3.0", "", "<item id=\"pic\" href=\"c.jpg\" media-type=\"image/jpeg\"/>"), std::nullopt);
}

}  // namespace
}  // namespace quelp::core
