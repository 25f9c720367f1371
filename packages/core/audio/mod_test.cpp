#include "core/audio/mod.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "core/audio/chapters.h"
#include "core/audio/mp4.h"
#include "core/platform/test_support.h"

namespace quelp::core {
namespace {

using format::Creator;
using format::Location;
using format::Metadata;

const std::string kMedia = std::string(QUELP_FIXTURES) + "/media";

std::string message(const format::FormatError& error) { return format::display_format_error(error); }

AudioTag id3(std::vector<std::pair<std::string, std::optional<std::string>>> items) {
  return AudioTag{AudioTagType::Id3v2, std::move(items)};
}

TEST(AudioTags, MappingToMetadata) {
  const Metadata m = metadata_from_tag(id3({{"TALB", " Book "},
                                            {"TIT2", "Track"},
                                            {"TSOA", "Book, The"},
                                            {"TIT3", "Sub"},
                                            {"TPE2", "Smith, Jr."},
                                            {"TSO2", " Smith, Jr. "},
                                            {"TPE1", "Other"},
                                            {"TCOM", "Nell & Ned"},
                                            {"MVNM", " Saga "},
                                            {"MVIN", "2/5"},
                                            {"TLAN", "en"},
                                            {"TPUB", "Pub"},
                                            {"TDRC", "2019-05"},
                                            {"COMM", "  "},
                                            {"TDES", ""},
                                            {"TCON", "Science Fiction & Fantasy"}}));
  EXPECT_EQ(m.title, "Book");
  EXPECT_EQ(m.title_file_as, "Book, The");
  EXPECT_EQ(m.subtitle, "Sub");
  EXPECT_EQ(m.creators, (std::vector<Creator>{{"Smith, Jr.", {"aut"}, "Smith, Jr."},
                                              {"Nell", {"nrt"}, std::nullopt},
                                              {"Ned", {"nrt"}, std::nullopt}}));
  ASSERT_EQ(m.series.size(), 1u);
  EXPECT_EQ(m.series[0].name, "Saga");
  EXPECT_EQ(m.series[0].position, 2.0);
  EXPECT_EQ(m.language, "en");
  EXPECT_EQ(m.publisher, "Pub");
  EXPECT_EQ(m.published, "2019-05");
  EXPECT_EQ(m.description, std::nullopt);
  EXPECT_EQ(m.genres, (std::vector<std::string>{"Science Fiction", "Fantasy"}));
  EXPECT_TRUE(m.identifiers.empty());

  struct Case {
    const char* what;
    AudioTag tag;
    std::string title;
    std::vector<Creator> creators;
  };
  const Case cases[] = {
      {"track title without album", id3({{"TIT2", " Only "}}), "Only", {}},
      {"blank album wins over the track title", id3({{"TALB", "  "}, {"TIT2", "Track"}}), "", {}},
      {"two authors get no sort form", id3({{"TPE2", "A & B"}, {"TSO2", "A"}}), "",
       {{"A", {"aut"}, std::nullopt}, {"B", {"aut"}, std::nullopt}}},
      {"blank album artist falls back", id3({{"TPE2", " "}, {"TPE1", "Ann"}}), "", {{"Ann", {"aut"}, std::nullopt}}},
      {"TXXX album artist", id3({{"TXXX:ALBUM ARTIST", "Zed"}, {"TPE1", "Ann"}}), "", {{"Zed", {"aut"}, std::nullopt}}},
      {"non-text first item", id3({{"TALB", std::nullopt}, {"TIT2", "T"}}), "T", {}},
  };
  for (const Case& c : cases) {
    const Metadata got = metadata_from_tag(c.tag);
    EXPECT_EQ(got.title, c.title) << c.what;
    EXPECT_EQ(got.creators, c.creators) << c.what;
  }

  const Metadata vorbis = metadata_from_tag(AudioTag{
      AudioTagType::Vorbis, {{"ALBUM", "V"}, {"ORGANIZATION", "Org"}, {"YEAR", "1999"}, {"DESCRIPTION", "D"}, {"COMMENT", "C"}}});
  EXPECT_EQ(vorbis.publisher, "Org");
  EXPECT_EQ(vorbis.published, "1999");
  EXPECT_EQ(vorbis.description, "D");
  const Metadata mp4 = metadata_from_tag(AudioTag{
      AudioTagType::Mp4, {{"©alb", "M"}, {"----:com.apple.iTunes:LABEL", "Lab"}, {"desc", " "}, {"©cmt", "Comment"}}});
  EXPECT_EQ(mp4.title, "M");
  EXPECT_EQ(mp4.publisher, "Lab");
  EXPECT_EQ(mp4.description, "Comment");
}

TEST(AudioTags, SplittingNamesAndPlaces) {
  struct Case {
    const char* text;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"Smith, John", {"Smith", "John"}},
      {"Martin Luther King, Jr.", {"Martin Luther King, Jr."}},
      {"A; B & C / D ,, ", {"A", "B", "C", "D"}},
      {"Ann, PhD, III", {"Ann, PhD, III"}},
      {"Jr., Ann", {"Jr.", "Ann"}},
      {"  ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_name_list(c.text), c.names) << c.text;
  EXPECT_EQ(locations_from_text("Paris; ;London"),
            (std::vector<Location>{{"Paris", std::nullopt}, {"London", std::nullopt}}));
}

TEST(AudioTracks, NaturalOrder) {
  auto entry = [](std::string file, std::uint32_t disc = 0xFFFFFFFF, std::uint32_t track = 0xFFFFFFFF) {
    TrackEntry e;
    e.file = std::move(file);
    e.disc = disc;
    e.track = track;
    return e;
  };
  auto order = [](std::vector<TrackEntry> entries) {
    std::stable_sort(entries.begin(), entries.end(), compare_tracks);
    std::vector<std::string> files;
    for (const TrackEntry& e : entries) files.push_back(e.file);
    return files;
  };
  EXPECT_EQ(order({entry("2.mp3"), entry("10.mp3"), entry("1.mp3")}),
            (std::vector<std::string>{"1.mp3", "2.mp3", "10.mp3"}));
  EXPECT_EQ(order({entry("part 10.mp3"), entry("Part 9.mp3")}), (std::vector<std::string>{"Part 9.mp3", "part 10.mp3"}));
  EXPECT_EQ(order({entry("track 10.mp3"), entry("Track 2.mp3")}),
            (std::vector<std::string>{"Track 2.mp3", "track 10.mp3"}));
  EXPECT_EQ(order({entry("01.mp3"), entry("1.mp3")}), (std::vector<std::string>{"01.mp3", "1.mp3"}));
  EXPECT_EQ(order({entry("a.mp3", 2, 1), entry("z.mp3", 1, 5), entry("b.mp3"), entry("c.mp3", 1, 1)}),
            (std::vector<std::string>{"c.mp3", "z.mp3", "a.mp3", "b.mp3"}));
  EXPECT_FALSE(compare_tracks(entry("007x"), entry("7x")));
  EXPECT_FALSE(compare_tracks(entry("7x"), entry("007x")));
  EXPECT_TRUE(compare_tracks(entry("\xC3\x89" "a"), entry("\xC3\xA9" "b")));  // É and é fold alike
}

TEST(AudioFiles, KindFromContent) {
  using namespace std::string_literals;
  struct Case {
    std::string head;
    std::optional<AudioKind> kind;
  };
  const Case cases[] = {
      {std::string("ID3\x04\0\0\0\0\0\x02", 10) + "\0\0fLaC"s, AudioKind::Flac},
      {std::string("ID3\x04\0\0\0\0\0\0", 10) + "\xFF\xFB\x90", AudioKind::Mpeg},
      {"\xFF\xFB\x90\x64", AudioKind::Mpeg},
      {"\xFF\xF1\x50\x80", std::nullopt},  // ADTS AAC is not read
      {std::string("\0\0\0\x20" "ftypM4B ", 12), AudioKind::Mp4},
      {"fLaC\0\0\0\x22"s, AudioKind::Flac},
      {std::string("OggS\0\x02", 6) + std::string(20, '\0') + "\x01" + "\x1E" + "\x01vorbis", AudioKind::OggVorbis},
      {std::string("OggS\0\x02", 6) + std::string(20, '\0') + "\x01" + "\x13" + "OpusHead", AudioKind::OggOpus},
      {"RIFF\x24\0\0\0WAVEfmt "s, AudioKind::Wav},
      {"FORM\0\0\0\0AIFFCOMM"s, AudioKind::Aiff},
      {"MAC \x96\x0f", AudioKind::Ape},
      {"wvpk", AudioKind::WavPack},
      {"This is not audio", std::nullopt},
      {"%PDF-1.4", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sniff_audio_kind(c.head), c.kind) << c.head;
}

TEST(AudioFiles, SingleFilesFromFixtures) {
  auto mp3 = read_audiobook(kMedia + "/lantern.mp3");
  ASSERT_TRUE(mp3) << message(mp3.error());
  EXPECT_EQ(mp3->metadata.title, "The Lantern Keeper");
  EXPECT_EQ(mp3->metadata.creators,
            (std::vector<Creator>{{"Ada Quill", {"aut"}, std::nullopt}, {"Nell Narrow", {"nrt"}, std::nullopt}}));
  EXPECT_EQ(mp3->metadata.genres, (std::vector<std::string>{"Fiction", "Sea"}));
  EXPECT_EQ(mp3->metadata.published, "2019");
  EXPECT_EQ(mp3->metadata.identifiers, (format::TextMap{{"isbn", "9780306406157"}}));
  EXPECT_EQ(mp3->metadata.locations, (std::vector<Location>{{"Cornwall", std::nullopt}, {"Brittany", std::nullopt}}));
  EXPECT_NEAR(static_cast<double>(mp3->duration), 6060, 120);

  auto m4b = read_audiobook(kMedia + "/lantern.m4b");
  ASSERT_TRUE(m4b) << message(m4b.error());
  EXPECT_EQ(m4b->metadata.title, "The Lantern Keeper");
  // The composer names the narrator, so the narrator atom is not read.
  EXPECT_EQ(m4b->metadata.creators,
            (std::vector<Creator>{{"Ada Quill", {"aut"}, std::nullopt}, {"Nell Narrow", {"nrt"}, std::nullopt}}));
  EXPECT_EQ(m4b->metadata.identifiers, (format::TextMap{{"asin", "B00TEST123"}, {"isbn", "9780306406157"}}));
  EXPECT_EQ(m4b->metadata.locations, (std::vector<Location>{{"Cornwall", std::nullopt}, {"Brittany", std::nullopt}}));
  EXPECT_EQ(m4b->metadata.description, "Read aloud.");
  EXPECT_NEAR(static_cast<double>(m4b->duration), 6000, 120);

  auto flac = read_audiobook(kMedia + "/tides.flac");
  ASSERT_TRUE(flac) << message(flac.error());
  EXPECT_EQ(flac->metadata.title, "Tide Tables");
  EXPECT_TRUE(flac->metadata.identifiers.empty());  // no identifiers outside MP4 and MP3
  EXPECT_TRUE(flac->metadata.locations.empty());
}

TEST(AudioFiles, FolderOfTracks) {
  auto tracks = read_audiobook_folder(kMedia + "/tracks");
  ASSERT_TRUE(tracks) << message(tracks.error());
  ASSERT_EQ(tracks->size(), 3u);
  EXPECT_EQ((*tracks)[0].file, "1.mp3");
  EXPECT_EQ((*tracks)[1].file, "2.mp3");
  EXPECT_EQ((*tracks)[2].file, "10.mp3");
  EXPECT_EQ((*tracks)[2].title, "Track 10");
  auto book = read_audiobook(kMedia + "/tracks");
  ASSERT_TRUE(book) << message(book.error());
  EXPECT_EQ(book->metadata.title, "Three Tracks");
  EXPECT_EQ(book->duration, (*tracks)[0].duration + (*tracks)[1].duration + (*tracks)[2].duration);
}

TEST(AudioFiles, Refusals) {
  char dir[] = "/tmp/quelp-audio-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string folder = dir;
  ::mkdir((folder + "/x.mp3").c_str(), 0755);
  std::ofstream(folder + "/.hidden.mp3") << "x";
  std::ofstream(folder + "/cover.jpg") << "x";
  auto empty = read_audiobook(folder);
  ASSERT_FALSE(empty);
  EXPECT_EQ(message(empty.error()), "invalid audiobook: " + folder + ": no MP3s in the folder");
  EXPECT_TRUE(read_audiobook_folder(folder)->empty());
  std::system(("rm -rf " + folder).c_str());

  for (const char* name : {"truncated.m4b", "tag-only.mp3", "not-audio.mp3", "lantern-epub3.epub"}) {
    const std::string path = kMedia + "/" + name;
    auto read = read_audiobook(path);
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(message(read.error()).rfind("invalid audiobook: " + path + ": ", 0), 0u) << message(read.error());
  }
  auto missing = read_audiobook(kMedia + "/none.mp3");
  EXPECT_EQ(message(missing.error()),
            "invalid audiobook: " + kMedia + "/none.mp3: No such file or directory (os error 2)");
  EXPECT_FALSE(list_audio_folder(kMedia + "/none"));
}

TEST(AudioChapters, FromBothFormsOfBothKinds) {
  auto mp3 = read_audio_chapters(kMedia + "/lantern.mp3");
  ASSERT_TRUE(mp3);
  ASSERT_EQ(mp3->size(), 3u);
  EXPECT_EQ((*mp3)[1].title, "The Storm");
  EXPECT_EQ((*mp3)[1].start, 2.0);
  EXPECT_EQ((*mp3)[1].end, 4.5);
  EXPECT_EQ((*mp3)[1].element_id, "ch1");

  auto list = read_mp4_chapter_list(kMedia + "/lantern.m4b");
  auto track = read_mp4_chapter_track(kMedia + "/lantern.m4b");
  ASSERT_TRUE(list);
  ASSERT_TRUE(track);
  ASSERT_EQ(list->size(), 3u);
  ASSERT_EQ(track->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*list)[i].title, (*mp3)[i].title);
    EXPECT_EQ((*track)[i].title, (*mp3)[i].title);
    EXPECT_NEAR((*list)[i].start, (*mp3)[i].start, 0.01);
    EXPECT_NEAR((*track)[i].start, (*mp3)[i].start, 0.01);
  }
  auto m4b = read_audio_chapters(kMedia + "/lantern.m4b");
  ASSERT_TRUE(m4b);
  EXPECT_EQ(m4b->size(), 3u);
  EXPECT_FALSE(read_audio_chapters(kMedia + "/not-audio.m4b"));
  EXPECT_TRUE(read_audio_chapters(kMedia + "/tides.flac")->empty());
  EXPECT_FALSE(read_mp4_atoms(kMedia + "/lantern.mp3"));
}

// A chapter track whose sample table claims four billion samples of one
// byte in one chunk gives at most as many chapters as the file has bytes,
// the first still read as it lies, instead of growing without bound.
TEST(AudioChapters, ATrackClaimingMoreSamplesThanTheFileHoldsIsBoundedByIt) {
  std::ifstream in(kMedia + "/lantern.m4b", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  // Every sample table: one-byte samples, 2^32 - 1 of them, all in each chunk.
  for (std::size_t at = bytes.find("stsz"); at != std::string::npos; at = bytes.find("stsz", at + 4)) {
    put32(at + 8, 1);
    put32(at + 12, 0xFFFFFFFF);
  }
  for (std::size_t at = bytes.find("stsc"); at != std::string::npos; at = bytes.find("stsc", at + 4))
    put32(at + 16, 0xFFFFFFFF);
  const testing::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir / "claims.m4b";
  std::ofstream(path, std::ios::binary) << bytes;

  auto track = read_mp4_chapter_track(path);
  ASSERT_TRUE(track);
  ASSERT_FALSE(track->empty());
  EXPECT_LE(track->size(), bytes.size());
  EXPECT_EQ(track->front().title, read_mp4_chapter_track(kMedia + "/lantern.m4b")->front().title);
}

}  // namespace
}  // namespace quelp::core
