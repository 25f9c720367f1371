#include "core/library/read/edition_reader.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>

#include "core/audio/chapters.h"
#include "core/audio/mod.h"
#include "format/json.h"

namespace quelp::core {
namespace {

const std::string kMedia = std::string(QUELP_FIXTURES) + "/media";

std::string message(const format::FormatError& error) { return format::display_format_error(error); }

TEST(EditionReader, EpubsForTheIndex) {
  auto e3 = index_edition_file(kMedia + "/lantern-epub3.epub", "Lantern.epub", "h3");
  ASSERT_TRUE(e3) << message(e3.error());
  EXPECT_EQ(e3->file, "Lantern.epub");
  EXPECT_EQ(e3->hash, "h3");
  EXPECT_EQ(e3->epub, "3.0");
  EXPECT_EQ(e3->drm, std::nullopt);
  EXPECT_EQ(e3->duration, std::nullopt);
  EXPECT_TRUE(e3->tracks.empty());
  const format::Metadata& m = e3->metadata;
  EXPECT_EQ(m.title, "The Lantern Keeper");
  ASSERT_EQ(m.creators.size(), 2u);
  EXPECT_EQ(m.creators[1], (format::Creator{"Bo Reed", {"aut"}, "Quill, Ada & Reed, Bo"}));  // as the converter wrote it
  ASSERT_EQ(m.series.size(), 1u);
  EXPECT_EQ(m.series[0].position, 2.5);
  EXPECT_EQ(m.identifiers.at("isbn"), "9780306406157");
  EXPECT_TRUE(m.identifiers.contains("uuid"));

  auto adept = index_edition_file(kMedia + "/lantern-adept.epub", "", "");
  ASSERT_TRUE(adept) << message(adept.error());
  EXPECT_EQ(adept->drm, DrmKind::Adept);  // read, not refused
  EXPECT_EQ(adept->metadata.title, "The Lantern Keeper");
  EXPECT_EQ(index_edition_file(kMedia + "/lantern-fonts.epub", "", "")->drm, std::nullopt);

  auto e2 = read_epub_traced(kMedia + "/salt-epub2.epub");
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->version, "2.0");
  EXPECT_EQ(e2->metadata.identifiers.at("isbn"), "0-306-40615-2");
  EXPECT_EQ(e2->metadata.creators, (std::vector<format::Creator>{{"Corin Vale", {"aut"}, "Vale, Corin"}}));

  for (const char* name : {"lantern-truncated.epub", "tides.flac"}) {
    auto refused = index_edition_file(kMedia + "/" + name, "", "");
    ASSERT_FALSE(refused) << name;
  }
  EXPECT_EQ(message(index_edition_file(kMedia + "/tides.flac", "", "").error()), "invalid EPUB: Not a zip archive");
  EXPECT_EQ(message(index_edition_file(kMedia + "/none.epub", "", "").error()),
            "I/O error at " + kMedia + "/none.epub: No such file or directory (os error 2)");
}

TEST(EditionReader, AudiobooksForTheIndex) {
  auto single = index_edition_file(kMedia + "/lantern.m4b", "Lantern.m4b", "h");
  ASSERT_TRUE(single) << message(single.error());
  EXPECT_TRUE(single->duration);
  EXPECT_TRUE(single->tracks.empty());
  EXPECT_EQ(single->epub, "");
  EXPECT_EQ(single->drm, std::nullopt);

  // A folder is an audiobook whatever its name; an upper-case MP3 extension
  // counts too.
  char dir[] = "/tmp/quelp-edition-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string folder = std::string(dir) + "/Book.epub";
  ::mkdir(folder.c_str(), 0755);
  for (const char* track : {"1.mp3", "2.mp3", "10.mp3"})
    std::system(("cp " + kMedia + "/tracks/" + track + " " + folder + "/").c_str());
  std::system(("cp " + kMedia + "/lantern.mp3 " + std::string(dir) + "/LOUD.MP3").c_str());
  auto tracks = index_edition_file(folder, "Book.epub/", "h");
  ASSERT_TRUE(tracks) << message(tracks.error());
  ASSERT_EQ(tracks->tracks.size(), 3u);
  EXPECT_EQ(tracks->tracks[2].file, "10.mp3");
  EXPECT_EQ(tracks->duration, tracks->tracks[0].duration + tracks->tracks[1].duration + tracks->tracks[2].duration);
  auto loud = index_edition_file_traced(std::string(dir) + "/LOUD.MP3", "LOUD.MP3", "h");
  ASSERT_TRUE(loud) << message(loud.error());
  EXPECT_EQ(loud->metadata.title, "The Lantern Keeper");
  std::system((std::string("rm -rf ") + dir).c_str());
}

// ---- Agreement with the tools that made the fixtures, where both should agree.

std::optional<std::string> run(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

bool have(const char* tool) { return run(std::string("command -v ") + tool).has_value(); }

TEST(ExternalTools, EpubMetadataAgreesWithEbookMeta) {
  if (!have("ebook-meta")) GTEST_SKIP() << "ebook-meta (calibre) is not installed";
  for (const char* name : {"lantern-epub3.epub", "salt-epub2.epub"}) {
    const std::string path = kMedia + "/" + name;
    auto out = run("QT_QPA_PLATFORM=offscreen ebook-meta '" + path + "'");
    ASSERT_TRUE(out) << name;
    std::map<std::string, std::string> fields;
    std::size_t start = 0;
    while (start < out->size()) {
      std::size_t end = out->find('\n', start);
      if (end == std::string::npos) end = out->size();
      const std::string line = out->substr(start, end - start);
      const std::size_t colon = line.find(" : ");
      if (colon != std::string::npos) {
        std::string key = line.substr(0, colon);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        fields[key] = line.substr(colon + 3);
      }
      start = end + 1;
    }
    auto details = read_epub_details(path);
    ASSERT_TRUE(details);
    const format::Metadata& m = details->metadata;
    EXPECT_EQ(fields["Title"], m.title) << name;
    std::string authors;
    for (const format::Creator& c : m.creators) authors += (authors.empty() ? "" : " & ") + c.name;
    EXPECT_EQ(fields["Author(s)"].substr(0, authors.size()), authors) << name;
    EXPECT_EQ(fields["Publisher"], m.publisher.value_or("")) << name;
    std::string tags;
    for (const std::string& g : m.genres) tags += (tags.empty() ? "" : ", ") + g;
    EXPECT_EQ(fields["Tags"], tags) << name;
    EXPECT_EQ(fields["Identifiers"].find("isbn:" + m.identifiers.at("isbn")), 0u) << name;
    EXPECT_EQ(fields["Published"].substr(0, 10), m.published.value_or("").substr(0, 10)) << name;
    EXPECT_EQ(fields["Comments"].substr(0, m.description.value_or("").size()), m.description.value_or("")) << name;
    if (!m.series.empty()) {
      const double position = *m.series[0].position;
      const std::string index = position == std::floor(position) ? std::to_string(static_cast<int>(position))
                                                                 : std::to_string(position).substr(0, 3);
      EXPECT_EQ(fields["Series"], m.series[0].name + " #" + index) << name;
    }
  }
}

TEST(ExternalTools, AudioAgreesWithFfprobe) {
  if (!have("ffprobe")) GTEST_SKIP() << "ffprobe (ffmpeg) is not installed";
  for (const char* name : {"lantern.mp3", "lantern.m4b", "tides.flac"}) {
    const std::string path = kMedia + "/" + name;
    auto out = run("ffprobe -v error -show_chapters -show_format -of json '" + path + "'");
    ASSERT_TRUE(out) << name;
    auto probe = format::parse_json(*out);
    ASSERT_TRUE(probe) << name;
    const format::JsonValue* tags = probe->find("format")->find("tags");
    auto tag = [&](std::string_view key) -> std::string {
      const format::JsonValue* v = tags ? tags->find(key) : nullptr;
      return v && v->is_string() ? v->as_string() : std::string();
    };
    auto book = read_audiobook(path);
    ASSERT_TRUE(book) << name;
    EXPECT_EQ(book->metadata.title, tag("album")) << name;
    ASSERT_FALSE(book->metadata.creators.empty());
    EXPECT_EQ(book->metadata.creators[0].name, tag("artist")) << name;
    const double seconds = std::stod(probe->find("format")->find("duration")->as_string());
    EXPECT_NEAR(static_cast<double>(book->duration) / 1000.0, seconds, 0.1) << name;

    auto chapters = read_audio_chapters(path);
    ASSERT_TRUE(chapters);
    const format::JsonArray& probed = probe->find("chapters")->as_array();
    ASSERT_EQ(chapters->size(), probed.size()) << name;
    for (std::size_t i = 0; i < probed.size(); ++i) {
      EXPECT_EQ((*chapters)[i].title, probed[i].find("tags")->find("title")->as_string()) << name;
      EXPECT_NEAR((*chapters)[i].start, std::stod(probed[i].find("start_time")->as_string()), 0.01) << name;
    }
  }
}

}  // namespace
}  // namespace quelp::core
