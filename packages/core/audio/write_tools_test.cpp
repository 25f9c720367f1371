// Tags and chapters written into copies of the media fixtures, checked with
// ffmpeg, ffprobe and mutagen: the audio stream is the same before and
// after, the file still decodes, and each tool reads what was written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "core/audio/chapters.h"
#include "core/audio/mod.h"
#include "core/library/disk/tagged_copy.h"
#include "core/platform/test_support.h"
#include "format/json.h"

namespace quelp::core {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

const std::string kMedia = std::string(QUELP_FIXTURES) + "/media";

struct Run {
  int status = -1;
  std::string out;
};

// The command's standard output, with its messages too when `with_messages`.
Run run(const std::string& command, bool with_messages = true) {
  Run r;
  FILE* pipe = ::popen((command + (with_messages ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (pipe == nullptr) return r;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, n);
  r.status = ::pclose(pipe);
  return r;
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

bool have_tools() {
  return run("command -v ffmpeg && command -v ffprobe").status == 0 &&
         run("/usr/bin/python3 -c 'import mutagen'").status == 0;
}

#define NEED_TOOLS()                                                                       \
  if (!have_tools()) GTEST_SKIP() << "ffmpeg, ffprobe or python3-mutagen is not installed" \
                                  << " (tools/setup --tests installs them)"

std::string audio_md5(const std::string& path) {
  const Run r = run("ffmpeg -v error -i " + quoted(path) + " -map 0:a -c copy -f md5 -", false);
  EXPECT_EQ(r.status, 0) << r.out;
  return r.out;
}

void expect_decodes(const std::string& path) {
  const Run r = run("ffmpeg -v error -i " + quoted(path) + " -f null -");
  EXPECT_EQ(r.status, 0) << path << ": " << r.out;
  EXPECT_EQ(r.out, "") << path;
}

format::JsonValue json_of(const Run& r) {
  EXPECT_EQ(r.status, 0) << r.out;
  auto parsed = format::parse_json(r.out);
  EXPECT_TRUE(parsed) << r.out;
  return parsed ? std::move(*parsed) : format::JsonValue();
}

// ffprobe's chapters as (title, start rounded to milliseconds).
std::vector<std::pair<std::string, double>> probed_chapters(const std::string& path) {
  const format::JsonValue probe = json_of(run("ffprobe -v error -show_chapters -of json " + quoted(path), false));
  std::vector<std::pair<std::string, double>> out;
  const format::JsonValue* chapters = probe.find("chapters");
  if (chapters == nullptr) return out;
  for (const format::JsonValue& c : chapters->as_array()) {
    const format::JsonValue* tags = c.find("tags");
    const format::JsonValue* title = tags ? tags->find("title") : nullptr;
    out.emplace_back(title ? title->as_string() : "", std::round(std::stod(c.find("start_time")->as_string()) * 1000) / 1000);
  }
  return out;
}

// What mutagen reads: the ID3 frames (each id with its texts) or the MP4
// atoms (each name with its values as texts), and the chapters.
constexpr const char* kMutagenScript = R"PY(
import json, sys
from mutagen.id3 import ID3
from mutagen.mp4 import MP4
path = sys.argv[1]
out = {"frames": {}, "chapters": []}
if path.endswith(".mp3"):
    tags = ID3(path)
    out["version"] = tags.version[1]
    for frame in tags.values():
        key = frame.FrameID
        if key == "TXXX":
            key += ":" + frame.desc
        if key == "CHAP":
            out["chapters"].append([frame.element_id, frame.sub_frames["TIT2"].text[0], frame.start_time, frame.end_time])
            continue
        if key == "CTOC":
            out["toc"] = [frame.element_id, int(frame.flags), list(frame.child_element_ids)]
            continue
        if key == "APIC":
            key += ":" + str(int(frame.type))
            out["frames"].setdefault(key, []).append(frame.mime)
            continue
        out["frames"].setdefault(key, []).extend(str(t) for t in getattr(frame, "text", []))
    data = open(path, "rb").read()
    out["id3v1"] = len(data) >= 128 and data[-128:-125] == b"TAG"
else:
    f = MP4(path)
    for key, values in f.tags.items():
        texts = []
        for v in values if isinstance(values, list) else [values]:
            texts.append(v.decode("utf-8", "replace") if isinstance(v, bytes) else str(v))
        out["frames"][key] = texts
    if f.chapters:
        out["chapters"] = [[c.title, round(c.start, 3)] for c in f.chapters]
print(json.dumps(out))
)PY";

format::JsonValue mutagen(const TempDir& dir, const std::string& path) {
  const std::string script = dir / "read.py";
  testing::write_file(script, kMutagenScript);
  return json_of(run("/usr/bin/python3 " + quoted(script) + " " + quoted(path), false));
}

double number(const format::JsonValue& v) {
  if (v.is_f64()) return v.as_f64();
  if (v.is_u64()) return static_cast<double>(v.as_u64());
  return static_cast<double>(v.as_i64());
}

std::vector<std::string> texts(const format::JsonValue& read, std::string_view key) {
  std::vector<std::string> out;
  const format::JsonValue* values = read.find("frames")->find(key);
  if (values != nullptr)
    for (const format::JsonValue& v : values->as_array()) out.push_back(v.as_string());
  return out;
}

format::MetadataChanges full_patch() {
  format::MetadataChanges patch;
  patch.title = "The Lantern";
  patch.subtitle = "A Story";
  patch.creators = std::vector<format::Creator>{{"Ada Quill", {"aut"}, "Quill, Ada"}, {"Nell Narrow", {"nrt"}, {}}};
  patch.series = std::vector<format::Series>{{"Tidewater", 3.0}};
  patch.identifiers = format::TextMap{{"isbn", "9780306406157"}};
  patch.publisher = "Harbour Press";
  patch.published = "2019-05-12";
  patch.description = "A keeper and her light.";
  patch.genres = std::vector<std::string>{"Fiction", "Sea"};
  return patch;
}

const std::vector<AudioChapter> kChapters{{"Opening", 0, 1.5}, {"Storm and Wind", 1.5, 3.25}, {"Morning", 3.25, 6}};
const std::vector<std::pair<std::string, double>> kStarts{{"Opening", 0}, {"Storm and Wind", 1.5}, {"Morning", 3.25}};

TEST(AudioWritesCheckedByTools, Mp4TagsCoverAndChapters) {
  NEED_TOOLS();
  for (const char* name : {"lantern.m4b", "lantern-faststart.m4b"}) {
    TempDir dir;
    const std::string path = dir / name;
    fs::copy_file(kMedia + "/" + name, path);
    const std::string before = audio_md5(path);
    const CoverImage cover{testing::read_file(std::string(QUELP_FIXTURES) + "/images/gray.png"), "image/png"};

    ASSERT_FALSE(cover.bytes.empty());
    ASSERT_TRUE(write_audio_tags(path, full_patch(), cover, false));
    std::vector<std::string> warnings;
    ASSERT_TRUE(write_audio_chapters(kChapters, {{path, 6}}, warnings)) << name;
    EXPECT_EQ(audio_md5(path), before) << name;
    expect_decodes(path);
    // ffprobe reads the chapter track; mutagen the chapter list.
    EXPECT_EQ(probed_chapters(path), kStarts) << name;
    const format::JsonValue read = mutagen(dir, path);
    std::vector<std::pair<std::string, double>> listed;
    for (const format::JsonValue& c : read.find("chapters")->as_array())
      listed.emplace_back(c.as_array()[0].as_string(), number(c.as_array()[1]));
    EXPECT_EQ(listed, kStarts) << name;
    EXPECT_EQ(texts(read, "\xC2\xA9" "alb"), std::vector<std::string>{"The Lantern"}) << name;
    EXPECT_EQ(texts(read, "\xC2\xA9" "nam"), std::vector<std::string>{"The Lantern"}) << name;
    EXPECT_EQ(texts(read, "aART"), std::vector<std::string>{"Ada Quill"}) << name;
    EXPECT_EQ(texts(read, "\xC2\xA9" "wrt"), std::vector<std::string>{"Nell Narrow"}) << name;
    EXPECT_EQ(texts(read, "\xC2\xA9" "mvi"), std::vector<std::string>{"3"}) << name;
    EXPECT_EQ(texts(read, "desc"), std::vector<std::string>{"A keeper and her light."}) << name;
    EXPECT_EQ(texts(read, "stik"), std::vector<std::string>{"2"}) << name;
    EXPECT_EQ(texts(read, "shwm"), std::vector<std::string>{"1"}) << name;
    EXPECT_EQ(texts(read, "----:com.apple.iTunes:ISBN"), std::vector<std::string>{"9780306406157"}) << name;
    EXPECT_EQ(texts(read, "----:com.apple.iTunes:LABEL"), std::vector<std::string>{"Harbour Press"}) << name;
    EXPECT_EQ(texts(read, "covr").size(), 1u) << name;

    // Chapters written again with fewer entries, then removed by a later
    // book layout: the file stays whole each time.
    ASSERT_TRUE(write_audio_chapters({{"Only", 0, 3}, {"Half", 3, 6}}, {{path, 6}}, warnings));
    EXPECT_EQ(probed_chapters(path), (std::vector<std::pair<std::string, double>>{{"Only", 0}, {"Half", 3}}));
    EXPECT_EQ(audio_md5(path), before) << name;
    expect_decodes(path);
    EXPECT_TRUE(warnings.empty()) << warnings.front();

    // Tags that grow the movie box after the chapters: the chapter track's
    // samples, appended at the end, are still found.
    format::MetadataChanges longer;
    longer.description = std::string(5000, 'd');
    ASSERT_TRUE(write_audio_tags(path, longer, std::nullopt, false));
    EXPECT_EQ(probed_chapters(path), (std::vector<std::pair<std::string, double>>{{"Only", 0}, {"Half", 3}}));
    EXPECT_EQ(audio_md5(path), before) << name;
    expect_decodes(path);
  }
}

TEST(AudioWritesCheckedByTools, Mp3TagsCoverAndChapters) {
  NEED_TOOLS();
  TempDir dir;
  const std::string path = dir / "covers.mp3";
  fs::copy_file(kMedia + "/covers.mp3", path);
  const std::string before = audio_md5(path);
  const CoverImage cover{testing::read_file(std::string(QUELP_FIXTURES) + "/images/gray.jpg"), "image/jpeg"};
  ASSERT_TRUE(write_audio_tags(path, full_patch(), cover, false));
  std::vector<std::string> warnings;
  ASSERT_TRUE(write_audio_chapters(kChapters, {{path, 6}}, warnings));
  EXPECT_EQ(audio_md5(path), before);
  expect_decodes(path);
  EXPECT_EQ(probed_chapters(path), kStarts);

  const format::JsonValue read = mutagen(dir, path);
  EXPECT_EQ(number(*read.find("version")), 4);
  EXPECT_FALSE(read.find("id3v1")->as_bool());
  EXPECT_EQ(texts(read, "TALB"), std::vector<std::string>{"The Lantern"});
  EXPECT_EQ(texts(read, "TIT3"), std::vector<std::string>{"A Story"});
  EXPECT_EQ(texts(read, "TPE1"), std::vector<std::string>{"Ada Quill"});
  EXPECT_EQ(texts(read, "TSO2"), std::vector<std::string>{"Quill, Ada"});
  EXPECT_EQ(texts(read, "TCOM"), std::vector<std::string>{"Nell Narrow"});
  EXPECT_EQ(texts(read, "MVNM"), std::vector<std::string>{"Tidewater"});
  EXPECT_EQ(texts(read, "MVIN"), std::vector<std::string>{"3"});
  EXPECT_EQ(texts(read, "TPUB"), std::vector<std::string>{"Harbour Press"});
  EXPECT_EQ(texts(read, "TDRC"), std::vector<std::string>{"2019-05-12"});
  EXPECT_EQ(texts(read, "TDES"), std::vector<std::string>{"A keeper and her light."});
  EXPECT_EQ(texts(read, "TCON"), std::vector<std::string>{"Fiction; Sea"});
  EXPECT_EQ(texts(read, "TXXX:ISBN"), std::vector<std::string>{"9780306406157"});
  EXPECT_EQ(texts(read, "COMM"), std::vector<std::string>{});
  EXPECT_EQ(texts(read, "APIC:3"), std::vector<std::string>{"image/jpeg"});
  EXPECT_EQ(texts(read, "APIC:4"), std::vector<std::string>{"image/png"});

  const format::JsonArray& chapters = read.find("chapters")->as_array();
  ASSERT_EQ(chapters.size(), 3u);
  const double ends[] = {1500, 3250, 6000};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(chapters[i].as_array()[0].as_string(), "ch" + std::to_string(i));
    EXPECT_EQ(chapters[i].as_array()[1].as_string(), kChapters[i].title);
    EXPECT_EQ(number(chapters[i].as_array()[3]), ends[i]);
  }
  const format::JsonArray& toc = read.find("toc")->as_array();
  EXPECT_EQ(toc[0].as_string(), "toc");
  EXPECT_EQ(number(toc[1]), 3);  // top-level and ordered
  EXPECT_EQ(toc[2].as_array().size(), 3u);
}

TEST(AudioWritesCheckedByTools, FolderTracks) {
  NEED_TOOLS();
  TempDir dir;
  std::vector<AudioFileSpan> files;
  std::vector<std::string> sums;
  for (const char* n : {"1.mp3", "2.mp3", "10.mp3"}) {
    fs::copy_file(kMedia + "/tracks/" + n, dir / n);
    files.push_back({dir / n, 1.0});
    sums.push_back(audio_md5(dir / n));
  }
  format::MetadataChanges patch;
  patch.title = "Three Tracks, Revised";
  for (const AudioFileSpan& f : files) {
    LibraryRoot library{dir.path()};
    ASSERT_TRUE(write_audio_tags_atomically(library, f.path, patch, std::nullopt, true));
  }
  std::vector<std::string> warnings;
  ASSERT_TRUE(write_audio_chapters({{"One", 0, 1}, {"Two", 1, 2}, {"Three", 2, 3}}, files, warnings));
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(audio_md5(files[i].path), sums[i]);
    expect_decodes(files[i].path);
    const format::JsonValue read = mutagen(dir, files[i].path);
    EXPECT_EQ(texts(read, "TALB"), std::vector<std::string>{"Three Tracks, Revised"});
    const std::string titles[] = {"One", "Two", "Three"};
    EXPECT_EQ(texts(read, "TIT2"), std::vector<std::string>{titles[i]});
    EXPECT_TRUE(read.find("chapters")->as_array().empty());
  }
}

}  // namespace
}  // namespace quelp::core
