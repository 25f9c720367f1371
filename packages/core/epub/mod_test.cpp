#include "core/epub/mod.h"

#include <gtest/gtest.h>

#include "core/test_zip.h"
#include "format/xml.h"

namespace quelp::core {
namespace {

using testing::make_test_zip;
using testing::TestZipEntry;

constexpr const char* kContainer =
    R"(<?xml version="1.0"?><container xmlns="urn:oasis:names:tc:opendocument:xmlns:container" version="1.0">)"
    R"(<rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>)";

std::string message(const format::FormatError& error) { return format::display_format_error(error); }

ZipArchive archive_of(std::vector<TestZipEntry> entries) {
  auto archive = open_epub_archive(make_test_zip(entries));
  EXPECT_TRUE(archive);
  return std::move(*archive);
}

TEST(EpubContainer, ReadsEntriesUpToTheCap) {
  const std::string exact(kEpubXmlCap, 'a');
  ZipArchive zip = archive_of({{"exact", exact, true}, {"over", exact + "a", true}});
  auto read = read_epub_entry_capped(zip, "exact", kEpubXmlCap);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), kEpubXmlCap);
  auto over = read_epub_entry_capped(zip, "over", kEpubXmlCap);
  ASSERT_FALSE(over);
  EXPECT_EQ(message(over.error()), "invalid EPUB: an entry is larger than 16777216 bytes");
  EXPECT_EQ(message(read_epub_entry_capped(zip, "Exact", 10).error()), "invalid EPUB: missing Exact");
}

TEST(EpubContainer, FindsTheRootfile) {
  struct Case {
    const char* container;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {kContainer, "OEBPS/content.opf"},
      {R"(<container><rootfiles><rootfile media-type="x"/><rootfile full-path="b.opf"/></rootfiles></container>)",
       "b.opf"},
      {R"(<c:container xmlns:c="x"><c:rootfile full-path="a&amp;b.opf"/></c:container>)", "a&b.opf"},
      {R"(<container><rootfile id="1" id="2" full-path="a.opf"/><rootfile full-path="c.opf"/></container>)",
       "c.opf"},
      {R"(<container><rootfile full-path="&nbsp;.opf"/><rootfile full-path="c.opf"/></container>)", std::nullopt},
      {R"(<container></rootfiles><rootfile full-path="a.opf"/></container>)", std::nullopt},  // not well-formed
      {R"(<container></container>)", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_container_rootfile(c.container), c.path) << c.container;

  ZipArchive broken = archive_of({{"META-INF/container.xml", "<container><rootfile full-path='a'</container>"}});
  EXPECT_EQ(message(read_epub_rootfile_path(broken).error()), "invalid EPUB: container.xml has no rootfile");
  ZipArchive none = archive_of({{"mimetype", "application/epub+zip"}});
  EXPECT_EQ(message(read_epub_rootfile_path(none).error()), "invalid EPUB: missing META-INF/container.xml");
}

TEST(EpubContainer, DecodesXmlParts) {
  auto utf16le = [](std::string_view ascii, bool odd) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
      out += c;
      out += '\0';
    }
    if (odd) out += 'x';
    return out;
  };
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {utf16le(R"(<?xml version="1.0" encoding="UTF-16"?><a/>)", false), R"(<?xml version="1.0" encoding="UTF-8"?><a/>)"},
      {utf16le(R"(<?xml version='1.0' encoding='utf-16le' standalone='yes'?><a/>)", true),
       R"(<?xml version='1.0' encoding='UTF-8' standalone='yes'?><a/>)"},
      {std::string("\xFE\xFF\0<\0a\0/\0>", 10), "<a/>"},
      {"\xEF\xBB\xBF<a/>", "<a/>"},
      {"<a/>", "<a/>"},
  };
  for (const Case& c : cases) {
    auto text = decode_xml_text(c.bytes);
    ASSERT_TRUE(text) << message(text.error());
    EXPECT_EQ(*text, c.text);
  }
  // A lone FE is no mark, and not UTF-8 either.
  EXPECT_EQ(message(decode_xml_text("\xFE<a/>").error()),
            "invalid EPUB: invalid utf-8 sequence of 1 bytes from index 0");
  auto surrogate = decode_xml_text(std::string("\xFF\xFE\x3C\x00\x00\xD8\x3E\x00", 8));
  ASSERT_FALSE(surrogate);
  EXPECT_EQ(message(surrogate.error()), "invalid EPUB: invalid utf-16: lone surrogate found");
}

TEST(EpubContainer, ResolvesHrefs) {
  struct Case {
    const char* base;
    const char* href;
    const char* path;
  };
  const Case cases[] = {
      {"OEBPS/content.opf", "../Images/My%20Cover.jpg#top", "Images/My Cover.jpg#top"},
      {"content.opf", "/OEBPS/ch1.xhtml", "OEBPS/ch1.xhtml"},
      {"OEBPS/content.opf", "Text/../Text/./c.xhtml", "OEBPS/Text/c.xhtml"},
      {"OEBPS/content.opf", "../../x.xhtml", "x.xhtml"},
      {"OEBPS/content.opf", "100%25", "OEBPS/100%"},
      {"OEBPS/content.opf", "a%ZZ", "OEBPS/a%ZZ"},
      {"OEBPS/content.opf", "a#", "OEBPS/a#"},
      {"OEBPS/content.opf", "c.xhtml#p%20", "OEBPS/c.xhtml#p%20"},
      {"OEBPS/content.opf", "%FF.xhtml", "OEBPS/%FF.xhtml"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_epub_href(c.base, c.href), c.path) << c.href;
  EXPECT_EQ(href_without_fragment("c.xhtml#p3"), "c.xhtml");
  EXPECT_EQ(href_without_fragment("#p3"), "");
}

TEST(EpubContainer, AttributeLookupsAndLabels) {
  auto tag_of = [](std::string_view text) {
    format::XmlReader reader(text);
    return *reader.next();
  };
  const std::string malformed = R"(<a bad href="x&amp;y" id='i&lt;' o:id="second">)";
  const format::XmlEvent tag = tag_of(malformed);
  EXPECT_EQ(xml_attribute_value(tag, "href"), std::nullopt);
  EXPECT_EQ(xml_attribute_value(tag, "href", true), "x&y");
  EXPECT_EQ(xml_element_id(tag), "i&lt;");  // raw, and the first by local name
  EXPECT_FALSE(start_attribute_value(tag, "href"));
  const std::string undefined = R"(<a href="&nbsp;" type="t">)";
  const format::XmlEvent tag2 = tag_of(undefined);
  EXPECT_EQ(xml_attribute_value(tag2, "href"), std::nullopt);
  EXPECT_EQ(message(start_attribute_value(tag2, "href").error()), "invalid OPF: undefined entity `&nbsp;` at byte 9");
  EXPECT_EQ(start_attribute_value(tag2, "type").value(), "t");
  EXPECT_EQ(start_attribute_value(tag2, "rel").value(), std::nullopt);

  const std::string label_doc = "<text>\n  Chapter <![CDATA[A & <B>]]> &amp; &nbsp; <i>One</i>\t</text>";
  format::XmlReader reader(label_doc);
  std::string buffer;
  while (true) {
    auto e = reader.next();
    ASSERT_TRUE(e);
    if (e->kind == format::XmlEventKind::Eof) break;
    append_label_text(*e, buffer);
  }
  EXPECT_EQ(buffer, "\n  Chapter A &amp; &lt;B&gt; &amp; &nbsp; One\t");
  EXPECT_EQ(normalize_label_text(buffer), "Chapter A &amp; &lt;B&gt; &amp; &nbsp; One");  // kept: undefined entity
  EXPECT_EQ(normalize_label_text(" A &amp;\n\n B "), "A & B");
}

TEST(EpubDrm, KindsFromMarkerEntries) {
  auto encryption = [](std::string methods) {
    return R"(<encryption xmlns="urn:oasis:names:tc:opendocument:xmlns:container" xmlns:enc="http://www.w3.org/2001/04/xmlenc#">)" +
           methods + "</encryption>";
  };
  auto method = [](std::string algorithm) {
    return R"(<enc:EncryptedData><enc:EncryptionMethod Algorithm=")" + algorithm +
           R"("/><enc:CipherData><enc:CipherReference URI="f.ttf"/></enc:CipherData></enc:EncryptedData>)";
  };
  const std::string fonts = method("http://www.idpf.org/2008/embedding") + method("http://ns.adobe.com/pdf/enc#RC");
  std::string utf16 = "\xFF\xFE";
  for (char c : encryption(method("http://www.idpf.org/2008/embedding"))) {
    utf16 += c;
    utf16 += '\0';
  }
  struct Case {
    const char* what;
    std::vector<TestZipEntry> entries;
    std::optional<DrmKind> kind;
  };
  const Case cases[] = {
      {"lcp and rights", {{"META-INF/license.lcpl", "{}"}, {"META-INF/rights.xml", "<r/>"}}, DrmKind::Lcp},
      {"rights", {{"META-INF/rights.xml", "<r/>"}}, DrmKind::Adept},
      {"other case", {{"meta-inf/rights.xml", "<r/>"}}, std::nullopt},
      {"no markers", {{"mimetype", "application/epub+zip"}}, std::nullopt},
      {"obfuscated fonts", {{"META-INF/encryption.xml", encryption(fonts)}}, std::nullopt},
      {"fonts and AES",
       {{"META-INF/encryption.xml", encryption(fonts + method("http://www.w3.org/2001/04/xmlenc#aes128-cbc"))}},
       DrmKind::Other},
      {"other spelling", {{"META-INF/encryption.xml", encryption(method("http://www.idpf.org/2008/embedding/"))}},
       DrmKind::Other},
      {"no algorithm", {{"META-INF/encryption.xml", encryption("<enc:EncryptionMethod/>")}}, DrmKind::Other},
      {"not well-formed", {{"META-INF/encryption.xml", "<encryption><EncryptionMethod"}}, DrmKind::Other},
      {"unclosed", {{"META-INF/encryption.xml", "<encryption>"}}, DrmKind::Other},
      {"utf-16", {{"META-INF/encryption.xml", utf16}}, DrmKind::Other},
      {"too large", {{"META-INF/encryption.xml", std::string(kEpubXmlCap + 1, ' '), true}}, DrmKind::Other},
      {"no method", {{"META-INF/encryption.xml", encryption("")}}, std::nullopt},
  };
  for (const Case& c : cases) {
    ZipArchive zip = archive_of(c.entries);
    EXPECT_EQ(detect_epub_drm(zip), c.kind) << c.what;
  }
}

TEST(EpubDrm, OpeningForRewrite) {
  auto ok = open_epub_zip(make_test_zip({{"META-INF/container.xml", kContainer},
                                         {"OEBPS/content.opf", "\xEF\xBB\xBF<package/>"}}));
  ASSERT_TRUE(ok) << message(ok.error());
  EXPECT_EQ(ok->opf_path, "OEBPS/content.opf");
  EXPECT_EQ(ok->opf_text, "<package/>");

  struct Case {
    std::string bytes;
    const char* message;
  };
  const Case cases[] = {
      {"not a zip at all", "invalid EPUB: Not a zip archive"},
      {make_test_zip({{"META-INF/license.lcpl", "{}"}, {"META-INF/container.xml", "broken"}}),
       "invalid EPUB: can't write a DRM-protected file (Lcp)"},
      {make_test_zip({{"META-INF/container.xml", kContainer}, {"oebps/content.opf", "<package/>"}}),
       "invalid EPUB: missing OEBPS/content.opf"},
  };
  for (const Case& c : cases) {
    auto refused = open_epub_zip(c.bytes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(message(refused.error()), c.message);
  }
}

}  // namespace
}  // namespace quelp::core
