#include "convert.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/unistr.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "chapter.h"
#include "tresslin.h"
#include "zip/test_zip.h"
#include "zip/zip.h"

namespace tresslin {
namespace {

using quelp::zip::ZipArchive;
using quelp::zip::testing::make_test_zip;
using quelp::zip::testing::TestZipEntry;

// ---------------------------------------------------------------- chapters

std::string xhtml(std::string_view inner, std::string_view head = "") {
  return "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head>" + std::string(head) + "</head><body>" +
         std::string(inner) + "</body></html>";
}

TEST(ChapterAsXhtml, KeepsXmlAsWrittenButForHtmlNamesAndTheCharset) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      // XML stays byte for byte, its own references and numeric ones too
      {xhtml("<p a='1'>Fish &amp; chips &#233;<br/></p><!-- c -->"),
       xhtml("<p a='1'>Fish &amp; chips &#233;<br/></p><!-- c -->")},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + xhtml("<p>x</p>"),
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + xhtml("<p>x</p>")},
      // HTML's names become characters; markup characters stay escaped
      {xhtml("<p title=\"a&nbsp;b\">A&nbsp;B &hellip; &AMP; &LT;</p>"),
       xhtml("<p title=\"a\u00A0b\">A\u00A0B \u2026 &amp; &lt;</p>")},
      // a byte-order mark goes; the text is UTF-8 already
      {"\xEF\xBB\xBF" + xhtml("<p>x</p>"), xhtml("<p>x</p>")},
      // windows-1252, declared by the XML declaration or by a meta charset
      {"<?xml version=\"1.0\" encoding=\"windows-1252\"?>" + xhtml("<p>\x93" "Caf\xE9\x94 \x80</p>"),
       "<?xml version=\"1.0\" encoding=\"utf-8\"?>" + xhtml("<p>\u201CCaf\u00E9\u201D \u20AC</p>")},
      {xhtml("<p>\xE9</p>", "<meta charset=\"ISO-8859-1\"/>"), xhtml("<p>\u00E9</p>", "<meta charset=\"utf-8\"/>")},
      {xhtml("<p>\xE9</p>", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-15\"/>"),
       xhtml("<p>\u00E9</p>", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"/>")},
      // bytes that aren't UTF-8 become U+FFFD
      {xhtml("<p>a\xFF" "b</p>"), xhtml("<p>a\uFFFDb</p>")},
  };
  for (const Case& c : cases) {
    auto out = chapter_as_xhtml(c.input);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, c.expected) << c.input;
  }

  // UTF-16 with its byte-order mark, little and big endian
  const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + xhtml("<p>\u00E9\u4E2D</p>");
  icu::UnicodeString units = icu::UnicodeString::fromUTF8(text);
  std::string le = "\xFF\xFE", be = "\xFE\xFF";
  for (int i = 0; i < units.length(); ++i) {
    const char16_t u = units[i];
    le += static_cast<char>(u & 0xFF), le += static_cast<char>(u >> 8);
    be += static_cast<char>(u >> 8), be += static_cast<char>(u & 0xFF);
  }
  for (const std::string& input : {le, be}) {
    auto out = chapter_as_xhtml(input);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, "<?xml version=\"1.0\" encoding=\"utf-8\"?>" + xhtml("<p>\u00E9\u4E2D</p>"));
  }
}

TEST(ChapterAsXhtml, ReadsHtmlAndWritesItAsXhtml) {
  struct Case {
    std::string input;
    std::string expected_body;  // what stands between <body> and </body>
  };
  const Case cases[] = {
      {"<p>One<br>two &copy 2020 &amp &notit; &#150;<p>Three", "<p>One<br/>two \u00A9 2020 &amp; \u00ACit; \u2013</p><p>Three</p>"},
      {"<ul><li>a<li>b</ul><img src=x alt=\"A &quot;q&quot;\">",
       "<ul><li>a</li><li>b</li></ul><img src=\"x\" alt=\"A &quot;q&quot;\"/>"},
      {"<table><tr><td>1<td>2<tr><td>3</table>", "<table><tr><td>1</td><td>2</td></tr><tr><td>3</td></tr></table>"},
      {"<P CLASS=a class=b>x < y</P></b>", "<p class=\"a\">x &lt; y</p>"},
      {"<div>a<script>if (a < b && c) {}</script></div>", "<div>a<script>if (a &lt; b &amp;&amp; c) {}</script></div>"},
      {"<p>a<svg viewBox=\"0 0 1 1\"><path d=\"M0\"/></svg>", "<p>a<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 1 1\"><path d=\"M0\"/></svg></p>"},
      {"<p epub:type=note>n</p>", "<p xmlns:epub=\"http://www.idpf.org/2007/ops\" epub:type=\"note\">n</p>"},
  };
  for (const Case& c : cases) {
    const std::string input = "<!DOCTYPE html><html lang=en><head><title>T</title></head><body>" + c.input;
    auto out = chapter_as_xhtml(input);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE html>\n"
                    "<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"en\"><head><title>T</title></head><body>" +
                        c.expected_body + "</body></html>")
        << c.input;
  }
  // A meta charset says UTF-8 from now on; the text was decoded by it.
  auto out = chapter_as_xhtml("<html><head><meta charset=windows-1252></head><body><p>caf\xE9</body></html>");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE html>\n"
                  "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><meta charset=\"utf-8\"/></head>"
                  "<body><p>caf\u00E9</p></body></html>");
}

TEST(ChapterAsXhtml, RefusesWhatItCantRead) {
  auto unknown = chapter_as_xhtml(xhtml("<p>x</p>", "<meta charset=\"x-no-such-charset\"/>"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "its charset x-no-such-charset isn't known");
  auto subset = chapter_as_xhtml("<!DOCTYPE html [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>" + xhtml("<p>&e;</p>"));
  ASSERT_FALSE(subset);
  EXPECT_EQ(subset.error(), "a document type with an internal subset isn't read");
}

// ---------------------------------------------------------------- books

class TempDir {
 public:
  TempDir() {
    char path[] = "/tmp/tresslin-test-XXXXXX";
    path_ = ::mkdtemp(path);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    DIR* dir = ::opendir(path_.c_str());
    while (dirent* e = ::readdir(dir))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    ::closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string path_;
};

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::string kContainer =
    "<?xml version=\"1.0\"?><container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">"
    "<rootfiles><rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>"
    "</rootfiles></container>";

std::string package(std::string_view spine_items) {
  return "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\">"
         "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:language>en</dc:language></metadata>"
         "<manifest><item id=\"c1\" href=\"Text/ch%201.xhtml\" media-type=\"application/xhtml+xml\"/>"
         "<item id=\"c2\" href=\"Text/ch2.html\" media-type=\"text/html\"/>"
         "<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>"
         "<item id=\"img\" href=\"img.jpg\" media-type=\"image/jpeg\"/></manifest><spine>" +
         std::string(spine_items) + "</spine></package>";
}

std::vector<TestZipEntry> book_entries() {
  TestZipEntry image("OEBPS/img.jpg", std::string(3000, 'j'), true);
  image.extra = std::string("UT\x05\x00\x01\x12\x34\x56\x78", 9);
  image.dos_time = (2 << 11) | (30 << 5) | 5;
  image.dos_date = ((2023 - 1980) << 9) | (3 << 5) | 26;
  return {{"mimetype", "application/epub+zip"},
          {"META-INF/container.xml", kContainer, true},
          {"OEBPS/content.opf", package("<itemref idref=\"c1\"/><itemref idref=\"c2\"/>"), true},
          {"OEBPS/Text/ch 1.xhtml", xhtml("<p>One. Two.</p><p>Three.</p>"), true},
          {"OEBPS/Text/ch2.html", "<html><body><p>Four&nbsp;five. Six<p>Seven", true},
          {"OEBPS/nav.xhtml", xhtml("<nav><ol><li>Nav. Entry.</li></ol></nav>"), true},
          image};
}

TEST(ConvertEpub, WritesTheSameEntriesWithSpansInTheChaptersOnly) {
  TempDir dir;
  const std::string source = make_test_zip(book_entries());
  write_file(dir / "in.epub", source);
  auto converted = convert_epub((dir / "in.epub").c_str(), (dir / "out.kepub.epub").c_str(), 1);
  ASSERT_TRUE(converted) << converted.error();
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.epub", "out.kepub.epub"}));

  auto in = ZipArchive::open_bytes(source);
  auto out = ZipArchive::open_bytes(read_file(dir / "out.kepub.epub"));
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_EQ(out->entry_count(), in->entry_count());
  for (std::size_t i = 0; i < in->entry_count(); ++i) {
    EXPECT_EQ(out->entry(i).name, in->entry(i).name);
    EXPECT_EQ(out->entry(i).method, in->entry(i).method) << in->entry(i).name;
  }
  auto text = [&](std::size_t i) { return out->read(i, 1 << 20).value(); };
  for (std::size_t untouched : {0, 1, 2, 5, 6}) EXPECT_EQ(text(untouched), in->read(untouched, 1 << 20).value());
  EXPECT_EQ(text(3), xhtml("<p><span class=\"koboSpan\" id=\"kobo.1.1\">One. </span>"
                           "<span class=\"koboSpan\" id=\"kobo.1.2\">Two.</span></p>"
                           "<p><span class=\"koboSpan\" id=\"kobo.2.1\">Three.</span></p>"));
  EXPECT_EQ(text(4), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE html>\n"
                     "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body>"
                     "<p><span class=\"koboSpan\" id=\"kobo.1.1\">Four\u00A0five. </span>"
                     "<span class=\"koboSpan\" id=\"kobo.1.2\">Six</span></p>"
                     "<p><span class=\"koboSpan\" id=\"kobo.2.1\">Seven</span></p></body></html>");
  // The copied image keeps its bytes, time and extra field whatever the zone.
  const std::string written = read_file(dir / "out.kepub.epub");
  const std::string image_header = source.substr(source.find("OEBPS/img.jpg") - 30, 30 + 13 + 9);
  EXPECT_NE(written.find(image_header), std::string::npos);
}

TEST(ConvertEpub, GivesTheSameBytesWithAnyNumberOfWorkers) {
  TempDir dir;
  std::vector<TestZipEntry> entries = book_entries();
  std::string spine;
  std::string manifest;
  for (int i = 0; i < 12; ++i) {
    std::string body;
    for (int p = 0; p < 50; ++p) body += "<p>Sentence " + std::to_string(p) + " of chapter " + std::to_string(i) + ". More.</p>";
    entries.push_back({"OEBPS/x" + std::to_string(i) + ".xhtml", xhtml(body), true});
    manifest += "<item id=\"x" + std::to_string(i) + "\" href=\"x" + std::to_string(i) +
                ".xhtml\" media-type=\"application/xhtml+xml\"/>";
    spine += "<itemref idref=\"x" + std::to_string(i) + "\"/>";
  }
  std::string opf = package("<itemref idref=\"c1\"/>" + spine);
  opf.replace(opf.find("</manifest>"), 0, manifest);
  entries[2] = TestZipEntry("OEBPS/content.opf", opf, true);
  write_file(dir / "in.epub", make_test_zip(entries));
  std::vector<std::string> outputs;
  for (unsigned workers : {1u, 2u, 4u, 7u}) {
    const std::string out = dir / ("out" + std::to_string(workers));
    auto converted = convert_epub((dir / "in.epub").c_str(), out.c_str(), workers);
    ASSERT_TRUE(converted) << converted.error();
    outputs.push_back(read_file(out));
  }
  for (const std::string& out : outputs) EXPECT_EQ(out, outputs[0]);
  auto out = ZipArchive::open_bytes(outputs[0]);
  ASSERT_TRUE(out);
  EXPECT_NE(out->read(*out->find("OEBPS/x11.xhtml"), 1 << 20).value().find("id=\"kobo.50.2\">More.</span>"),
            std::string::npos);
}

TEST(ConvertEpub, FailsWithoutLeavingAnythingBehind) {
  std::vector<TestZipEntry> encrypted = book_entries();
  encrypted.push_back({"META-INF/encryption.xml",
                       "<encryption xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\" "
                       "xmlns:enc=\"http://www.w3.org/2001/04/xmlenc#\"><enc:EncryptedData>"
                       "<enc:EncryptionMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#aes256-cbc\"/>"
                       "<enc:CipherData><enc:CipherReference URI=\"OEBPS/Text/ch2.html\"/></enc:CipherData>"
                       "</enc:EncryptedData></encryption>"});
  std::vector<TestZipEntry> fonts_only = book_entries();
  fonts_only.push_back({"META-INF/encryption.xml",
                        "<encryption><EncryptedData><EncryptionMethod Algorithm=\"http://www.idpf.org/2008/embedding\"/>"
                        "<CipherData><CipherReference URI=\"OEBPS/font.otf\"/></CipherData></EncryptedData></encryption>"});
  std::vector<TestZipEntry> no_container = book_entries();
  no_container.erase(no_container.begin() + 1);
  std::vector<TestZipEntry> bad_package = book_entries();
  bad_package[2] = TestZipEntry("OEBPS/content.opf", "<package><manifest", true);
  std::vector<TestZipEntry> bad_chapter = book_entries();
  bad_chapter[3] = TestZipEntry("OEBPS/Text/ch 1.xhtml", "<!DOCTYPE html [<!ENTITY x \"y\">]><html/>", true);
  const std::string whole = make_test_zip(book_entries());

  struct Case {
    const char* name;
    std::string input;
    std::string error;  // empty: it converts
  };
  const Case cases[] = {
      {"truncated", whole.substr(0, whole.size() - 30), "it isn't a ZIP archive: Not a zip archive"},
      {"not a zip", "plain text", "it isn't a ZIP archive: Not a zip archive"},
      {"no container", make_test_zip(no_container), "it has no META-INF/container.xml"},
      {"bad package", make_test_zip(bad_package),
       "its package document OEBPS/content.opf can't be read: the markup ends inside a tag"},
      {"encrypted", make_test_zip(encrypted), "OEBPS/Text/ch2.html: it is encrypted"},
      {"bad chapter", make_test_zip(bad_chapter),
       "OEBPS/Text/ch 1.xhtml: a document type with an internal subset isn't read"},
      {"obfuscated fonts", make_test_zip(fonts_only), ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir / "in.epub", c.input);
    write_file(dir / "out.kepub.epub", "old");
    char* error = tresslin_convert((dir / "in.epub").c_str(), (dir / "out.kepub.epub").c_str());
    if (c.error.empty()) {
      EXPECT_EQ(error, nullptr) << c.name << ": " << error;
      continue;
    }
    ASSERT_NE(error, nullptr) << c.name;
    EXPECT_EQ(std::string(error), c.error) << c.name;
    std::free(error);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.epub", "out.kepub.epub"})) << c.name;
    EXPECT_EQ(read_file(dir / "out.kepub.epub"), "old") << c.name;
  }

  TempDir dir;
  write_file(dir / "in.epub", whole);
  auto missing = convert_epub((dir / "in.epub").c_str(), (dir / "no/out.epub").c_str(), 2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), dir / "no" + ": " + std::strerror(ENOENT));
  auto unreadable = convert_epub((dir / "absent.epub").c_str(), (dir / "out.epub").c_str(), 2);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), std::string("it can't be opened: ") + std::strerror(ENOENT));
}

TEST(TresslinVersion, IsThreeWholeNumbers) {
  char* version = tresslin_version();
  ASSERT_NE(version, nullptr);
  EXPECT_STREQ(version, "5.0.0");
  std::free(version);
}

}  // namespace
}  // namespace tresslin
