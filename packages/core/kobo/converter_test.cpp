#include "core/kobo/converter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/epub/kobo_spans.h"
#include "core/epub/mod.h"
#include "core/epub/open_edition.h"
#include "core/epub/text.h"
#include "core/library/model/scan.h"
#include "core/zip.h"
#include "format/edition_file.h"
#include "format/xml.h"

namespace quelp::core {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct TempDir {
  fs::path path;
  TempDir() {
    char name[] = "/tmp/quelp-kepub-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Every EPUB the tests have, the damaged one aside.
std::vector<fs::path> fixture_books() {
  std::vector<fs::path> out;
  for (const char* folder : {"media", "kepub"})
    for (const auto& e : fs::directory_iterator(fs::path(QUELP_FIXTURES) / folder))
      if (e.path().extension() == ".epub" && e.path().filename() != "lantern-truncated.epub") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// The text of a chapter before conversion: its bytes decoded by the charset
// it declares, as a browser would, then read as chapter text.
std::string chapter_text_of_source(const std::string& bytes) {
  std::smatch m;
  static const std::regex declared(R"((?:encoding|charset)\s*=\s*["']?([A-Za-z0-9_.:-]+))", std::regex::icase);
  std::string head = bytes.substr(0, 1024);
  std::string charset = std::regex_search(head, m, declared) ? m[1].str() : "utf-8";
  for (char& c : charset) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string text = bytes;
  if (charset != "utf-8") {
    icu::UnicodeString decoded(bytes.data(), static_cast<std::int32_t>(bytes.size()), charset.c_str());
    text.clear();
    decoded.toUTF8String(text);
  }
  return read_xhtml_text(text);
}

struct SpanCheck {
  std::string problem;                      // empty when every text is in exactly one span
  std::vector<std::pair<std::string, std::string>> spans;  // id, text
};

// Walks a converted chapter as strict XML: every non-white text in the body
// (outside head, script, style, textarea, select, svg and math) must stand
// in exactly one koboSpan whose id is kobo.{n}.{m}, ids unique.
SpanCheck check_spans(std::string_view xhtml) {
  static const std::regex id_form(R"(^kobo\.[0-9]+\.[0-9]+$)");
  SpanCheck check;
  format::XmlReader reader(xhtml);
  struct Open {
    bool span = false;
    bool skip = false;
    bool body = false;
  };
  std::vector<Open> stack;
  std::set<std::string> ids;
  int depth_in_spans = 0;
  auto text_at = [&](std::string_view text) {
    if (stack.empty() || !stack.back().body || stack.back().skip) return;
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return;
    if (depth_in_spans != 1) check.problem = "text in " + std::to_string(depth_in_spans) + " spans: " + std::string(text);
    if (depth_in_spans == 1) check.spans.back().second += text;
  };
  for (;;) {
    auto event = reader.next();
    if (!event) {
      check.problem = "not XML: " + event.error().message;
      return check;
    }
    if (event->kind == format::XmlEventKind::Eof) break;
    if (event->kind == format::XmlEventKind::Start || event->kind == format::XmlEventKind::Empty) {
      Open open = stack.empty() ? Open{} : stack.back();
      const std::string_view local = event->local_name();
      open.body = open.body || local == "body";
      open.skip = open.skip || local == "head" || local == "script" || local == "style" || local == "textarea" ||
                  local == "select" || local == "svg" || local == "math";
      open.span = false;
      const auto id = xml_element_id(*event);
      const std::string tag(event->raw);
      if (local == "span" && tag.find("class=\"koboSpan\"") != std::string::npos) {
        open.span = true;
        if (!id || !std::regex_match(*id, id_form)) check.problem = "bad span id in " + tag;
        if (id && !ids.insert(*id).second) check.problem = "id twice: " + *id;
        check.spans.emplace_back(id.value_or(""), "");
      } else if (id && id->starts_with("kobo.")) {
        check.problem = "another element with a kobo id: " + tag;
      }
      if (event->kind == format::XmlEventKind::Start) {
        if (open.span) ++depth_in_spans;
        stack.push_back(open);
      }
    } else if (event->kind == format::XmlEventKind::End) {
      if (!stack.empty() && stack.back().span) --depth_in_spans;
      if (!stack.empty()) stack.pop_back();
    } else if (event->kind == format::XmlEventKind::Text || event->kind == format::XmlEventKind::CData) {
      text_at(event->kind == format::XmlEventKind::Text ? event->raw : event->body);
    } else if (event->kind == format::XmlEventKind::Reference) {
      text_at("&" + std::string(event->name) + ";");
    }
  }
  return check;
}

std::vector<std::string> entry_names(const ZipArchive& archive) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < archive.entry_count(); ++i) names.push_back(archive.entry(i).name);
  return names;
}

TEST(ConvertEpubToKepub, KeepsEveryFixturesTextAndPutsItInSpans) {
  const auto books = fixture_books();
  ASSERT_GE(books.size(), 12u);
  for (const fs::path& book : books) {
    SCOPED_TRACE(book.filename().string());
    TempDir dir;
    const fs::path out = dir.path / "out.kepub.epub";
    auto converted = convert_epub_to_kepub(book.string(), out.string());
    ASSERT_TRUE(converted) << converted.error();
    auto input = ZipArchive::open_bytes(read_file(book));
    auto output = ZipArchive::open_bytes(read_file(out));
    ASSERT_TRUE(input && output);
    // The same names in the same order, "mimetype" first.
    std::vector<std::string> names = entry_names(*input);
    if (auto at = std::find(names.begin(), names.end(), "mimetype"); at != names.end())
      std::rotate(names.begin(), at, at + 1);
    EXPECT_EQ(entry_names(*output), names);
    EXPECT_EQ(output->entry(0).method, 0);

    if (book.filename() == "lantern-adept.epub") continue;  // its text can't be read for the comparison
    auto opened = open_epub_for_reading(book.string());
    ASSERT_TRUE(opened) << format::display_format_error(opened.error());
    int chapters = 0;
    for (const SpineItem& item : opened->spine) {
      SCOPED_TRACE(item.path);
      const auto in_index = input->find(item.path);
      ASSERT_TRUE(in_index);
      const std::string before = input->read(*in_index, 1 << 24).value();
      const std::string after = output->read(*output->find(item.path), 1 << 24).value();
      EXPECT_EQ(read_xhtml_text(after), chapter_text_of_source(before));
      const SpanCheck check = check_spans(after);
      EXPECT_EQ(check.problem, "");
      if (check.spans.empty()) continue;
      ++chapters;
      // A highlight over one whole span gives its text back.
      const auto& [id, span_text] = check.spans[check.spans.size() / 2];
      const std::string span_chars = read_xhtml_text("<body>" + span_text + "</body>");
      KoboBookmark row{.bookmark_id = "b1", .chapter_path = item.path, .start_span = id, .start_offset = 0,
                       .end_span = id, .end_offset = char_count(span_chars)};
      auto locator = xhtml_text_with_kobo_spans(row, after, "kobo-1");
      ASSERT_TRUE(locator);
      EXPECT_EQ(locator->text.highlight.value_or(""), format::clean_and_trim_text(span_chars));
    }
    EXPECT_GT(chapters, 0);
  }
}

TEST(ConvertEpubToKepub, WritesTheSameBytesForTheSameInputAndVersion) {
  // A change of what the converter writes must come with a new version.
  const std::map<std::string, std::string> pinned = {
      {"tide.epub", "e13791ca6c9d2f2fa5275ee0b55cfb882a01078f87210489d68c854abeae23ac"},
      {"tide-legacy.epub", "ceaebf70c5ee6e7764fa192017cd494621684ca42e33cd2e391b8f20e7b5d53e"},
  };
  EXPECT_EQ(converter_version(), "5.0.0") << "a new version: pin the hashes it writes below";
  TempDir dir;
  for (const auto& [name, hash] : pinned) {
    const fs::path out = dir.path / (name + ".kepub.epub");
    for (int run = 0; run < 2; ++run) {
      fs::remove(out);
      auto converted = convert_epub_to_kepub((fs::path(QUELP_FIXTURES) / "kepub" / name).string(), out.string());
      ASSERT_TRUE(converted) << converted.error();
      EXPECT_EQ(sha256_hex(read_file(out)), hash) << name << " run " << run;
    }
  }
}

// ---------------------------------------------------------------- bridge

int g_calls = 0;
char* counting_convert(const char*, const char*) {
  ++g_calls;
  return nullptr;
}
char* failing_convert(const char*, const char*) {
  ++g_calls;
  const char text[] = "its package document a\xFF.opf can't be read";
  char* out = static_cast<char*>(std::malloc(sizeof text));
  std::memcpy(out, text, sizeof text);
  return out;
}
char* no_version() { return nullptr; }
char* odd_version() {
  char* out = static_cast<char*>(std::malloc(4));
  std::memcpy(out, "5\xFE\0", 4);
  return out;
}

TEST(KepubConverterBridge, PassesOnlyUtf8PathsAndShowsTheConvertersText) {
  KepubConverterCalls counting{&counting_convert, nullptr};
  g_calls = 0;
  EXPECT_TRUE(testing::convert_epub_to_kepub_with(counting, "book.epub", "out.kepub.epub"));
  EXPECT_EQ(g_calls, 1);
  for (const auto& [input, output] : std::vector<std::pair<std::string, std::string>>{
           {"B\xE9ke.epub", "out.epub"}, {"book.epub", std::string("o\0t", 3)}, {"book.epub", "\xFF"}}) {
    auto refused = testing::convert_epub_to_kepub_with(counting, input, output);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), format::lossy_path_text(input) + " can't be passed to tresslin.");
  }
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(testing::convert_epub_to_kepub_with(KepubConverterCalls{&failing_convert, nullptr}, "b.epub", "o").error(),
            "Tresslin couldn't convert b.epub: its package document a\uFFFD.opf can't be read");
  EXPECT_EQ(testing::converter_version_with(KepubConverterCalls{nullptr, &no_version}), "");
  EXPECT_EQ(testing::converter_version_with(KepubConverterCalls{nullptr, &odd_version}), "5\uFFFD");
}

}  // namespace
}  // namespace quelp::core
