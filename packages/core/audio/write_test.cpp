// Writing tags, covers and chapters into copies of the media fixtures, read
// back through our own readers and the tag library's frames.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <attachedpictureframe.h>
#include <commentsframe.h>
#include <id3v2tag.h>
#include <mpegfile.h>
#include <textidentificationframe.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "core/audio/chapters.h"
#include "core/audio/mod.h"
#include "core/library/disk/tagged_copy.h"
#include "core/audio/mp4.h"
#include "core/library/disk/fs.h"
#include "core/platform/test_support.h"

namespace quelp::core {
namespace {

using format::Creator;
using format::Metadata;
using format::MetadataChanges;
using testing::exists;
using testing::read_file;
using testing::TempDir;
namespace fs = std::filesystem;

const std::string kMedia = std::string(QUELP_FIXTURES) + "/media";

std::string message(const format::FormatError& error) { return format::display_format_error(error); }

std::string copy_fixture(const TempDir& dir, const std::string& name, const std::string& as = "") {
  const std::string to = dir / (as.empty() ? name : as);
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(kMedia + "/" + name, to, fs::copy_options::overwrite_existing);
  return to;
}

// The texts of an MP3's ID3v2 frames with one id (user texts by "TXXX:desc").
std::vector<std::string> frames(const std::string& path, const std::string& key) {
  TagLib::MPEG::File file(path.c_str(), false);
  std::vector<std::string> out;
  if (!file.hasID3v2Tag()) return out;
  const std::string id = key.substr(0, 4);
  for (const TagLib::ID3v2::Frame* frame : file.ID3v2Tag()->frameList(id.c_str())) {
    if (const auto* user = dynamic_cast<const TagLib::ID3v2::UserTextIdentificationFrame*>(frame)) {
      if ("TXXX:" + user->description().to8Bit(true) == key) out.push_back(user->fieldList().back().to8Bit(true));
    } else if (key.size() == 4) {
      out.push_back(frame->toString().to8Bit(true));
    }
  }
  return out;
}

bool has_id3v1(const std::string& path) {
  TagLib::MPEG::File file(path.c_str(), false);
  return file.hasID3v1Tag();
}

std::optional<std::string> atom_text(const std::string& path, std::string_view name) {
  auto atoms = read_mp4_atoms(path);
  if (!atoms) return std::nullopt;
  for (const Mp4Atom& a : *atoms) {
    const std::string full = a.name == "----" ? "----:" + a.mean.value_or("") + ":" + a.freeform_name.value_or("") : a.name;
    if (full == name && a.first_data) return a.first_data->bytes;
  }
  return std::nullopt;
}

Creator person(std::string name, std::string role, std::optional<std::string> file_as = std::nullopt) {
  return Creator{std::move(name), {std::move(role)}, std::move(file_as)};
}

// ---- Tags

TEST(AudioTagWriting, EveryFieldReadsBackFromBothKinds) {
  MetadataChanges patch;
  patch.title = "The Lantern";
  patch.title_file_as = "Lantern, The";
  patch.subtitle = "A Story";
  patch.creators = std::vector<Creator>{person("Ada Quill", "aut", "Quill, Ada"), person("Nell Narrow", "nrt")};
  patch.series = std::vector<format::Series>{{"Tidewater", 3.0}};
  patch.identifiers = format::TextMap{{"asin", "B0NEW"}, {"isbn", "9780306406157"}};
  patch.language = "en";
  patch.publisher = "Harbour Press";
  patch.published = "2019-05-12";
  patch.description = "A keeper and her light.";
  patch.genres = std::vector<std::string>{"Fiction", "Sea"};
  patch.locations = std::vector<format::Location>{{"Cornwall", std::nullopt}, {"Brittany", std::nullopt}};

  Metadata expected;
  expected.title = "The Lantern";
  expected.title_file_as = "Lantern, The";
  expected.subtitle = "A Story";
  expected.creators = *patch.creators;
  expected.series = *patch.series;
  expected.identifiers = *patch.identifiers;
  expected.language = "en";
  expected.publisher = "Harbour Press";
  expected.published = "2019-05-12";
  expected.description = "A keeper and her light.";
  expected.genres = *patch.genres;
  expected.locations = *patch.locations;

  for (const char* name : {"lantern.mp3", "lantern.m4b", "lantern-faststart.m4b", "tides.flac"}) {
    TempDir dir;
    const std::string path = copy_fixture(dir, name);
    ASSERT_TRUE(write_audio_tags(path, patch, std::nullopt, false)) << name;
    auto book = read_audiobook(path);
    ASSERT_TRUE(book) << message(book.error());
    Metadata want = expected;
    // Vorbis comments carry no identifiers or places of ours.
    if (std::string_view(name).ends_with(".flac")) {
      want.identifiers.clear();
      want.locations.clear();
    }
    EXPECT_EQ(book->metadata, want) << name;
    // Writing the same again changes no field.
    ASSERT_TRUE(write_audio_tags(path, {}, std::nullopt, false)) << name;
    EXPECT_EQ(read_audiobook(path)->metadata, want) << name;
  }
}

TEST(AudioTagWriting, Mp3Frames) {
  TempDir dir;
  const std::string path = copy_fixture(dir, "lantern.mp3");
  {
    // A comment without a description is the file's description.
    TagLib::MPEG::File file(path.c_str(), false);
    auto* comment = new TagLib::ID3v2::CommentsFrame(TagLib::String::UTF8);
    comment->setText("Read aloud.");
    file.ID3v2Tag()->addFrame(comment);
    file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v4, TagLib::File::DoNotDuplicate);
  }
  {
    // A title change writes both artist keys and the podcast description.
    MetadataChanges patch;
    patch.title = "New Title";
    ASSERT_TRUE(write_audio_tags(path, patch, std::nullopt, false));
    EXPECT_EQ(frames(path, "TALB"), std::vector<std::string>{"New Title"});
    EXPECT_EQ(frames(path, "TIT2"), std::vector<std::string>{"New Title"});
    EXPECT_EQ(frames(path, "TPE1"), std::vector<std::string>{"Ada Quill"});
    EXPECT_EQ(frames(path, "TPE2"), std::vector<std::string>{"Ada Quill"});
    EXPECT_EQ(frames(path, "TDES"), std::vector<std::string>{"Read aloud."});
    EXPECT_EQ(frames(path, "TXXX:ISBN"), std::vector<std::string>{"9780306406157"});
    EXPECT_FALSE(has_id3v1(path));
  }
  {
    MetadataChanges patch;
    patch.creators = std::vector<Creator>{person("A", "aut"), person("B", "aut"), person("N", "nrt")};
    patch.subtitle = "";
    patch.publisher = "Quay Books";
    patch.identifiers = format::TextMap{{"audiobookshelf", "li_1"}};
    ASSERT_TRUE(write_audio_tags(path, patch, std::nullopt, false));
    EXPECT_EQ(frames(path, "TPE1"), std::vector<std::string>{"A; B"});
    EXPECT_EQ(frames(path, "TPE2"), std::vector<std::string>{"A; B"});
    EXPECT_TRUE(frames(path, "TSO2").empty());
    EXPECT_EQ(frames(path, "TCOM"), std::vector<std::string>{"N"});
    EXPECT_TRUE(frames(path, "TIT3").empty());
    EXPECT_EQ(frames(path, "TPUB"), std::vector<std::string>{"Quay Books"});
    EXPECT_EQ(read_audiobook(path)->metadata.publisher, "Quay Books");
    EXPECT_EQ(frames(path, "TXXX:AUDIOBOOKSHELF"), std::vector<std::string>{"li_1"});
    EXPECT_TRUE(frames(path, "TXXX:ISBN").empty());
    EXPECT_TRUE(read_audiobook(path)->metadata.identifiers.empty());
  }
  {
    // Clearing the description and the publisher removes every key that fed them.
    MetadataChanges patch;
    patch.description = "";
    patch.publisher = "";
    ASSERT_TRUE(write_audio_tags(path, patch, std::nullopt, false));
    EXPECT_TRUE(frames(path, "COMM").empty());
    EXPECT_TRUE(frames(path, "TDES").empty());
    EXPECT_TRUE(frames(path, "TPUB").empty());
    const Metadata m = read_audiobook(path)->metadata;
    EXPECT_EQ(m.description, std::nullopt);
    EXPECT_EQ(m.publisher, std::nullopt);
  }
  struct Position {
    std::optional<double> position;
    std::vector<std::string> mvin;
  };
  for (const Position& c : {Position{4.0, {"4"}}, Position{4.5, {}}, Position{-1.0, {}}, Position{std::nullopt, {}},
                            Position{1e12, {"4294967295"}}}) {
    MetadataChanges patch;
    patch.series = std::vector<format::Series>{{"Saga", c.position}};
    ASSERT_TRUE(write_audio_tags(path, patch, std::nullopt, false));
    EXPECT_EQ(frames(path, "MVNM"), std::vector<std::string>{"Saga"});
    EXPECT_EQ(frames(path, "MVIN"), c.mvin) << c.position.value_or(-99);
  }
  EXPECT_FALSE(has_id3v1(path));
}

TEST(AudioTagWriting, Mp4Atoms) {
  TempDir dir;
  const std::string path = copy_fixture(dir, "lantern.m4b");
  // The fixture's description came from its comment atom.
  ASSERT_EQ(read_audiobook(path)->metadata.description, "Read aloud.");
  {
    MetadataChanges patch;
    patch.description = "";
    ASSERT_TRUE(write_audio_tags(path, patch, std::nullopt, false));
    EXPECT_EQ(atom_text(path, "\xA9" "cmt"), std::nullopt);
    EXPECT_EQ(read_audiobook(path)->metadata.description, std::nullopt);
    // Always an audiobook; no series, so no series flag.
    EXPECT_EQ(atom_text(path, "stik"), std::string(1, '\x02'));
    EXPECT_EQ(atom_text(path, "shwm"), std::nullopt);
  }
  {
    std::string long_text;
    for (int i = 0; i < 30; ++i) long_text += "\xC3\xA9" "bcdefghij";  // 300 characters
    MetadataChanges patch;
    patch.description = long_text;
    patch.series = std::vector<format::Series>{{"Tidewater", 2.0}};
    patch.identifiers = format::TextMap{{"audiobookshelf", "li_1"}, {"isbn", "9780306406157"}};
    patch.creators = std::vector<Creator>{person("Ada Quill", "aut"), person("Nell Narrow", "nrt")};
    ASSERT_TRUE(write_audio_tags(path, patch, std::nullopt, false));
    // 25 groups of ten characters (eleven bytes), then "é" and "bcde".
    EXPECT_EQ(atom_text(path, "desc"), long_text.substr(0, 25 * 11 + 6));
    EXPECT_EQ(atom_text(path, "ldes"), long_text);
    EXPECT_EQ(read_audiobook(path)->metadata.description, long_text);
    EXPECT_EQ(atom_text(path, "shwm"), std::string(1, '\x01'));
    EXPECT_EQ(atom_text(path, "----:com.apple.iTunes:AUDIOBOOKSHELF"), "li_1");
    EXPECT_EQ(atom_text(path, "----:com.apple.iTunes:ISBN"), "9780306406157");
    EXPECT_EQ(atom_text(path, "----:com.apple.iTunes:ASIN"), std::nullopt);
    EXPECT_EQ(atom_text(path, "\xA9nrt"), "Nell Narrow");
    EXPECT_EQ(read_audiobook(path)->metadata.identifiers, (format::TextMap{{"isbn", "9780306406157"}}));
  }
}

TEST(AudioTagWriting, TracksKeepTheirOwnTitles) {
  TempDir dir;
  const std::string one = copy_fixture(dir, "tracks/1.mp3");
  MetadataChanges patch;
  patch.title = "Three Tracks, Revised";
  ASSERT_TRUE(write_audio_tags(one, patch, std::nullopt, true));
  EXPECT_EQ(frames(one, "TIT2"), std::vector<std::string>{"Track 1"});
  EXPECT_EQ(frames(one, "TALB"), std::vector<std::string>{"Three Tracks, Revised"});

  // A track without a title gets none.
  const std::string two = copy_fixture(dir, "tracks/2.mp3");
  {
    TagLib::MPEG::File file(two.c_str(), false);
    file.ID3v2Tag()->removeFrames("TIT2");
    file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v4, TagLib::File::DoNotDuplicate);
  }
  ASSERT_TRUE(write_audio_tags(two, patch, std::nullopt, true));
  EXPECT_TRUE(frames(two, "TIT2").empty());
  EXPECT_EQ(frames(two, "TALB"), std::vector<std::string>{"Three Tracks, Revised"});
}

TEST(AudioTagWriting, CoverReplacesOnlyTheFrontCover) {
  TempDir dir;
  const std::string path = copy_fixture(dir, "covers.mp3");
  const CoverImage cover{std::string("\xFF\xD8\xFF\xE0 new front", 14), "image/jpeg"};
  ASSERT_TRUE(write_audio_tags(path, {}, cover, false));
  TagLib::MPEG::File file(path.c_str(), false);
  std::vector<std::pair<int, std::string>> pictures;
  for (const TagLib::ID3v2::Frame* frame : file.ID3v2Tag()->frameList("APIC")) {
    const auto* p = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame);
    pictures.emplace_back(p->type(), p->mimeType().to8Bit());
  }
  std::sort(pictures.begin(), pictures.end());
  EXPECT_EQ(pictures, (std::vector<std::pair<int, std::string>>{{3, "image/jpeg"}, {4, "image/png"}}));

  const std::string m4b = copy_fixture(dir, "lantern.m4b");
  ASSERT_TRUE(write_audio_tags(m4b, {}, cover, false));
  EXPECT_EQ(atom_text(m4b, "covr"), cover.bytes);
}

TEST(AudioTagWriting, ErrorsNameTheFile) {
  TempDir dir;
  const std::string path = copy_fixture(dir, "not-audio.mp3");
  auto refused = write_audio_tags(path, {}, std::nullopt, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(message(refused.error()).starts_with("invalid audiobook: " + path + ": ")) << message(refused.error());
}

// ---- Replacing the library's file

// The plain operations, with renames failing while `fail_renames` is set.
class FailingRenames : public PlainLibraryFs {
 public:
  bool fail_renames = false;
  IoResult rename(const std::string& from, const std::string& to) override {
    if (fail_renames) return std::unexpected(format::IoError::from_errno(EXDEV));
    return PlainLibraryFs::rename(from, to);
  }
};

FailingRenames* failing_renames() {
  static std::shared_ptr<FailingRenames> made = std::make_shared<FailingRenames>();
  install_library_fs(made);
  return &library_fs() == made.get() ? made.get() : nullptr;
}

TEST(AudioTagReplacement, TheFileIsReplacedByATaggedCopy) {
  TempDir dir;
  const std::string path = copy_fixture(dir, "lantern.m4b", "lib/A/B/Book.m4b");
  LibraryRoot library{dir / "lib"};
  EXPECT_EQ(tag_copy_path(path), dir / "lib/A/B/.quelp-tags.Book.m4b");
  EXPECT_EQ(tag_copy_path("/"), ".quelp-tags.");
  // A stale copy left as a link: the link goes, what it names is untouched.
  testing::write_file(dir / "outside.m4b", "keep");
  fs::create_symlink(dir / "outside.m4b", tag_copy_path(path));
  MetadataChanges patch;
  patch.title = "Renamed";
  ASSERT_TRUE(write_audio_tags_atomically(library, path, patch, std::nullopt, false));
  EXPECT_EQ(read_file(dir / "outside.m4b"), "keep");
  EXPECT_FALSE(exists(tag_copy_path(path)));
  EXPECT_EQ(read_audiobook(path)->metadata.title, "Renamed");
}

TEST(AudioTagReplacement, AFailureLeavesTheFileAsItWas) {
  TempDir dir;
  LibraryRoot library{dir / "lib"};
  const std::string path = copy_fixture(dir, "lantern.mp3", "lib/A/Book.mp3");
  const std::string before = read_file(path);
  MetadataChanges patch;
  patch.title = "Renamed";

  // The tags cannot be written: not audio.
  const std::string text = copy_fixture(dir, "not-audio.mp3", "lib/A/Text.mp3");
  auto refused = write_audio_tags_atomically(library, text, patch, std::nullopt, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(message(refused.error()).starts_with("invalid audiobook: " + tag_copy_path(text) + ": "));
  EXPECT_FALSE(exists(tag_copy_path(text)));

  // Outside the library: nothing is copied.
  EXPECT_FALSE(write_audio_tags_atomically(LibraryRoot{dir / "elsewhere"}, path, patch, std::nullopt, false));
  EXPECT_FALSE(exists(tag_copy_path(path)));

  FailingRenames* failing = failing_renames();
  if (failing == nullptr) GTEST_SKIP() << "another set of file operations was installed first";
  failing->fail_renames = true;
  auto failed = write_audio_tags_atomically(library, path, patch, std::nullopt, false);
  failing->fail_renames = false;
  ASSERT_FALSE(failed);
  EXPECT_TRUE(message(failed.error()).starts_with("I/O error at " + tag_copy_path(path))) << message(failed.error());
  EXPECT_EQ(read_file(path), before);
  EXPECT_FALSE(exists(tag_copy_path(path)));
}

// ---- Chapters

std::vector<std::pair<std::string, double>> starts(const std::vector<Mp4Chapter>& chapters) {
  std::vector<std::pair<std::string, double>> out;
  for (const Mp4Chapter& c : chapters) out.emplace_back(c.title, std::round(c.start * 1000) / 1000);
  return out;
}

TEST(AudioChapterWriting, Mp4ChapterListAndTrack) {
  for (const char* name : {"lantern.m4b", "lantern-faststart.m4b"}) {
    TempDir dir;
    const std::string path = copy_fixture(dir, name);
    const auto tags_before = read_audiobook(path);
    std::vector<std::string> warnings;
    const std::vector<AudioChapter> chapters{{" One ", 0, 600}, {"Two", 600, 1200}, {"Three", 1200, 1800}};
    const std::vector<AudioFileSpan> files{{path, 1800}};
    EXPECT_TRUE(write_audio_chapters(chapters, files, warnings)) << name;
    const std::vector<std::pair<std::string, double>> want{{"One", 0}, {"Two", 600}, {"Three", 1200}};
    EXPECT_EQ(starts(*read_mp4_chapter_list(path)), want) << name;
    EXPECT_EQ(starts(*read_mp4_chapter_track(path)), want) << name;
    EXPECT_EQ(read_audiobook(path)->metadata, tags_before->metadata) << name;
    EXPECT_FALSE(exists(tag_copy_path(path)));

    // Again, or with starts moved by less than half a second: nothing to do.
    EXPECT_FALSE(write_audio_chapters(chapters, files, warnings)) << name;
    std::vector<AudioChapter> moved = chapters;
    moved[1].start += 0.3;
    EXPECT_FALSE(write_audio_chapters(moved, files, warnings)) << name;
    moved[1].start += 0.3;
    EXPECT_TRUE(write_audio_chapters(moved, files, warnings)) << name;
    EXPECT_EQ(starts(*read_mp4_chapter_list(path))[1].second, 600.6) << name;
    EXPECT_TRUE(warnings.empty()) << warnings.front();

    // Tags written after chapters keep them.
    MetadataChanges patch;
    patch.title = "Retitled";
    ASSERT_TRUE(write_audio_tags(path, patch, std::nullopt, false));
    EXPECT_EQ(read_mp4_chapter_track(path)->size(), 3u) << name;
  }
}

TEST(AudioChapterWriting, Mp4ChapterListLimits) {
  TempDir dir;
  const std::string path = copy_fixture(dir, "lantern.m4b");
  std::vector<AudioChapter> chapters;
  const std::string long_title = std::string(254, 'x') + "\xC3\xA9";  // 256 bytes, the last character cut whole
  for (int i = 0; i < 300; ++i) chapters.push_back({i == 0 ? long_title : "C" + std::to_string(i), i * 10.0, i * 10.0 + 10});
  std::vector<std::string> warnings;
  EXPECT_TRUE(write_audio_chapters(chapters, {{path, 3000}}, warnings));
  auto list = read_mp4_chapter_list(path);
  auto track = read_mp4_chapter_track(path);
  ASSERT_EQ(list->size(), 255u);
  EXPECT_EQ((*list)[0].title, std::string(254, 'x'));
  ASSERT_EQ(track->size(), 300u);
  EXPECT_EQ((*track)[0].title, long_title);
  EXPECT_EQ((*track)[299].start, 2990.0);
}

TEST(AudioChapterWriting, DamagedMp4FilesAreLeftAlone) {
  TempDir dir;
  // A track box claiming more bytes than its movie box holds, and a file cut short.
  const std::string bad_size = copy_fixture(dir, "lantern.m4b", "bad-size.m4b");
  {
    std::string bytes = read_file(bad_size);
    const std::size_t second_trak = bytes.find("trak", bytes.find("trak") + 4) - 4;
    bytes.replace(second_trak, 4, std::string("ÿÿÿ", 4));
    testing::write_file(bad_size, bytes);
  }
  const std::string cut = copy_fixture(dir, "truncated.m4b");
  for (const std::string& path : {bad_size, cut}) {
    const std::string before = read_file(path);
    std::vector<std::string> warnings;
    EXPECT_FALSE(write_audio_chapters({{"A", 0, 3}, {"B", 3, 6}}, {{path, 6}}, warnings)) << path;
    ASSERT_EQ(warnings.size(), 1u) << path;
    EXPECT_TRUE(warnings[0].starts_with("chapters: invalid audiobook: " + path + ": ")) << warnings[0];
    EXPECT_EQ(read_file(path), before) << path;
    EXPECT_FALSE(exists(tag_copy_path(path))) << path;
  }
}

std::vector<AudioChapterMark> id3_marks(const std::string& path) { return read_audio_chapters(path).value(); }

TEST(AudioChapterWriting, Mp3ChapterFrames) {
  TempDir dir;
  const std::string one = copy_fixture(dir, "tracks/1.mp3");
  const std::string two = copy_fixture(dir, "tracks/2.mp3");
  std::vector<std::string> warnings;
  // Two tracks of 1000 seconds as the caller states them.
  const std::vector<AudioFileSpan> files{{one, 1000}, {two, 1000}};
  const std::vector<AudioChapter> chapters{{"A", 0, 900}, {"B", 900, 1500}, {"C", 1500, 2000}, {"D", 2000, 2000.4}};
  EXPECT_TRUE(write_audio_chapters(chapters, files, warnings));
  auto marks = id3_marks(one);
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0].element_id, "ch0");
  EXPECT_EQ(marks[0].title, "A");
  EXPECT_EQ(marks[0].end, 900.0);
  EXPECT_EQ(marks[1].element_id, "ch1");
  EXPECT_EQ(marks[1].start, 900.0);
  EXPECT_EQ(marks[1].end, 1000.0);
  marks = id3_marks(two);
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0].title, "B");
  EXPECT_EQ(marks[0].start, 0.0);
  EXPECT_EQ(marks[0].end, 500.0);
  EXPECT_EQ(marks[1].title, "C");
  EXPECT_EQ(marks[1].end, 1000.0);
  EXPECT_FALSE(has_id3v1(one));
  EXPECT_FALSE(write_audio_chapters(chapters, files, warnings));

  // The second track now gets no chapter: its frames go.
  EXPECT_TRUE(write_audio_chapters({{"A", 0, 900}, {"B", 900, 1000}}, files, warnings));
  EXPECT_TRUE(id3_marks(two).empty());
  EXPECT_TRUE(frames(two, "CTOC").empty());
  EXPECT_TRUE(warnings.empty());

  // Times in whole milliseconds, halves away from zero.
  EXPECT_TRUE(write_audio_chapters({{"x", -3, 0.0015}, {"y", 0.0015, 0.0025}}, {{one, 1}}, warnings));
  marks = id3_marks(one);
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0].start, 0.0);
  EXPECT_EQ(marks[0].end, 0.002);
  EXPECT_EQ(marks[1].end, 0.003);
}

TEST(AudioChapterWriting, OneChapterPerTrackSetsTheTitles) {
  TempDir dir;
  std::vector<AudioFileSpan> files;
  for (const char* n : {"1", "2", "10"}) files.push_back({copy_fixture(dir, std::string("tracks/") + n + ".mp3"), 600});
  std::vector<std::string> warnings;
  // The first track had chapters from an earlier write: they go.
  EXPECT_TRUE(write_audio_chapters({{"Old", 0, 300}, {"Older", 300, 600}}, {files[0]}, warnings));
  ASSERT_EQ(id3_marks(files[0].path).size(), 2u);
  const std::vector<AudioChapter> chapters{{"Track 1", 0, 600}, {"Second", 600, 1200}, {"Third", 1200, 1800}};
  EXPECT_TRUE(write_audio_chapters(chapters, files, warnings));
  EXPECT_EQ(frames(files[0].path, "TIT2"), std::vector<std::string>{"Track 1"});
  EXPECT_TRUE(id3_marks(files[0].path).empty());
  EXPECT_TRUE(frames(files[0].path, "CTOC").empty());
  EXPECT_EQ(frames(files[1].path, "TIT2"), std::vector<std::string>{"Second"});
  EXPECT_EQ(frames(files[2].path, "TIT2"), std::vector<std::string>{"Third"});
  EXPECT_TRUE(id3_marks(files[1].path).empty());
  EXPECT_FALSE(write_audio_chapters(chapters, files, warnings));
  EXPECT_TRUE(warnings.empty());
}

TEST(AudioChapterWriting, FailuresBecomeOneWarning) {
  TempDir dir;
  const std::string good = copy_fixture(dir, "tracks/1.mp3");
  std::vector<std::string> warnings;
  EXPECT_FALSE(write_audio_chapters({}, {{good, 10}}, warnings));
  EXPECT_FALSE(write_audio_chapters({{"A", 0, 10}}, {}, warnings));
  EXPECT_TRUE(warnings.empty());

  // A file that is neither MP3 nor MP4 is not counted as written.
  const std::string text = copy_fixture(dir, "not-audio.mp3");
  EXPECT_FALSE(write_audio_chapters({{"A", 0, 5}, {"B", 5, 10}}, {{text, 10}}, warnings));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "chapters: invalid audiobook: " + text + ": not an MP3 or MP4 file");

  // The first failure stops the work; what was written stays.
  warnings.clear();
  const std::string after = copy_fixture(dir, "tracks/2.mp3");
  const std::string missing = dir / "missing.m4b";
  EXPECT_TRUE(write_audio_chapters({{"A", 0, 4}, {"B", 4, 8}, {"C", 8, 12}, {"D", 12, 16}, {"E", 16, 20}, {"F", 20, 24}},
                                   {{good, 8}, {missing, 8}, {after, 8}}, warnings));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("chapters: invalid audiobook: " + missing + ": ")) << warnings[0];
  EXPECT_EQ(id3_marks(good).size(), 2u);
  EXPECT_TRUE(id3_marks(after).empty());
}

}  // namespace
}  // namespace quelp::core
