#include "zip/zip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "zip/test_zip.h"

namespace quelp::zip {
namespace {

using testing::make_test_zip;
using testing::TestZipEntry;
using testing::TestZipLayout;

TEST(ZipArchive, FindsEntriesByExactNameAndReadsThem) {
  const std::string big(200000, 'x');
  auto zip = ZipArchive::open_bytes(make_test_zip({{"OEBPS/content.opf", "<package/>"},
                                                   {"OEBPS/big.txt", big, true},
                                                   {"a b/%20.txt", "sp"}}));
  ASSERT_TRUE(zip) << zip.error().message;
  EXPECT_EQ(zip->entry_count(), 3u);
  EXPECT_EQ(zip->find("OEBPS/content.opf"), 0u);
  EXPECT_EQ(zip->find("a b/%20.txt"), 2u);
  for (const char* other : {"oebps/content.opf", "./OEBPS/content.opf", "/OEBPS/content.opf",
                            "OEBPS\\content.opf", "OEBPS/content.opf ", "a%20b/%20.txt"})
    EXPECT_FALSE(zip->find(other)) << other;
  EXPECT_EQ(zip->read(0, 100).value(), "<package/>");
  EXPECT_EQ(zip->read(1, big.size()).value(), big);
  EXPECT_EQ(zip->entry(1).method, 8);
  EXPECT_LT(zip->entry(1).compressed_size, big.size());
}

TEST(ZipArchive, ReadsUnderACap) {
  auto zip = ZipArchive::open_bytes(make_test_zip({{"a", std::string(100, 'a'), true}}));
  ASSERT_TRUE(zip);
  EXPECT_TRUE(zip->read(0, 100));
  auto refused = zip->read(0, 99);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "an entry is larger than 99 bytes");
}

TEST(ZipArchive, RefusesEntriesThatLieAboutTheirSize) {
  // Deflate data that inflates to 4 MiB while the headers say 10 bytes: the
  // read stops at the eleventh byte.
  const std::string bomb(4 << 20, 'z');
  for (bool deflate : {true, false}) {
    auto zip = ZipArchive::open_bytes(make_test_zip({{"bomb", bomb, deflate, 10}}));
    ASSERT_TRUE(zip) << zip.error().message;
    auto read = zip->read(0, 16 << 20);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "bomb inflates past its declared size");
  }
}

TEST(ZipArchive, RefusesABadChecksum) {
  auto zip = ZipArchive::open_bytes(make_test_zip({{"a", "hello", true, std::nullopt, 1234}}));
  ASSERT_TRUE(zip);
  auto read = zip->read(0, 100);
  ASSERT_FALSE(read);
  EXPECT_FALSE(read.error().message.empty());
}

TEST(ZipArchive, RefusesDamagedArchives) {
  const std::string good = make_test_zip({{"mimetype", "application/epub+zip"}, {"b", "second"}});
  // An entry whose data holds a complete local header of a second entry,
  // which the central directory also lists: the two share bytes.
  const std::string inner = make_test_zip({{"inner", "data"}});
  const std::string inner_local = inner.substr(0, 30 + 5 + 4);
  const std::string overlapping =
      make_test_zip({{"outer", inner_local}, {"inner", "data"}}, TestZipLayout::with_offsets({std::nullopt, 30 + 5}));
  struct Case {
    const char* what;
    std::string bytes;
    const char* message_part;
  };
  const Case cases[] = {
      {"not a zip", "hello, world", ""},
      {"empty", "", ""},
      {"truncated", good.substr(0, good.size() - 10), ""},
      {"name listed twice", make_test_zip({{"same", "1"}, {"same", "2"}}), ""},
      {"overlapping entries", overlapping, "overlap"},
      {"unlisted local header", make_test_zip({{"a", "1"}, {"b", "2"}}, TestZipLayout::listing({0})),
       "not listed"},
      {"offset past the central directory", make_test_zip({{"a", "1"}}, TestZipLayout::with_offsets({5000})), ""},
  };
  for (const Case& c : cases) {
    auto zip = ZipArchive::open_bytes(c.bytes);
    ASSERT_FALSE(zip) << c.what;
    EXPECT_NE(zip.error().message.find(c.message_part), std::string::npos) << c.what << ": " << zip.error().message;
  }
}

// A small archive is read whole and opened from memory, a large one is read
// from the file as it is needed; both read the same.
TEST(ZipArchive, OpensOverAFile) {
  std::string large(5u << 20, '\0');
  std::uint32_t state = 1;
  for (char &c : large) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  for (const std::string &content : {std::string("content"), large}) {
    SCOPED_TRACE(content.size());
    char path[] = "/tmp/quelp-zip-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string bytes = make_test_zip({{"a.txt", "first", true}, {"x/y.txt", content, false}});
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    auto zip = ZipArchive::open_fd(open(path, O_RDONLY | O_CLOEXEC));
    unlink(path);
    ASSERT_TRUE(zip) << zip.error().message;
    EXPECT_EQ(zip->byte_size(), bytes.size());
    EXPECT_EQ(zip->read(*zip->find("a.txt"), 100).value(), "first");
    EXPECT_EQ(zip->read(*zip->find("x/y.txt"), content.size()).value(), content);
  }
}

// One entry of a written archive as its headers give it.
struct WrittenEntry {
  std::string name;
  std::uint16_t made_by, flags, method, time, date;
  std::uint32_t crc, external;
  std::string record_without_offset;  // the central record, offset zeroed
  std::string local;                  // local header, data and descriptor
};

std::uint32_t get(std::string_view b, std::size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Walks the central directory of a small archive without zip64.
std::vector<WrittenEntry> written_entries(const std::string& zip) {
  const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  const std::uint32_t count = get(zip, end + 10, 2);
  std::size_t at = get(zip, end + 16, 4);
  const std::size_t cd_start = at;
  std::vector<WrittenEntry> out;
  std::vector<std::size_t> offsets;
  for (std::uint32_t i = 0; i < count; ++i) {
    WrittenEntry e;
    const std::size_t n = get(zip, at + 28, 2), x = get(zip, at + 30, 2), c = get(zip, at + 32, 2);
    e.made_by = get(zip, at + 4, 2);
    e.flags = get(zip, at + 8, 2);
    e.method = get(zip, at + 10, 2);
    e.time = get(zip, at + 12, 2);
    e.date = get(zip, at + 14, 2);
    e.crc = get(zip, at + 16, 4);
    e.external = get(zip, at + 38, 4);
    e.name = zip.substr(at + 46, n);
    e.record_without_offset = zip.substr(at, 46 + n + x + c);
    e.record_without_offset.replace(42, 4, std::string(4, '\0'));
    offsets.push_back(get(zip, at + 42, 4));
    out.push_back(std::move(e));
    at += 46 + n + x + c;
  }
  // Each entry's bytes run to the next entry's local header (they are
  // written back to back) or to the central directory.
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::size_t next = cd_start;
    for (std::size_t o : offsets)
      if (o > offsets[i] && o < next) next = o;
    out[i].local = zip.substr(offsets[i], next - offsets[i]);
  }
  return out;
}

const WrittenEntry& by_name(const std::vector<WrittenEntry>& entries, std::string_view name) {
  for (const WrittenEntry& e : entries)
    if (e.name == name) return e;
  ADD_FAILURE() << "no entry " << name;
  return entries.front();
}

TEST(WriteEpubZip, CopiesUntouchedEntriesAsTheirBytesAndWritesItsOwnStored) {
  // A spring-forward gap in Berlin: 2023-03-26 02:30:10 as a DOS time.
  const std::uint32_t gap_time = (2 << 11) | (30 << 5) | (10 / 2);
  const std::uint32_t gap_date = ((2023 - 1980) << 9) | (3 << 5) | 26;
  TestZipEntry chapter("OEBPS/ch1.xhtml", std::string(5000, 'c'), true);
  chapter.descriptor = true;
  chapter.extra = std::string("UT\x05\x00\x01\x12\x34\x56\x78", 9);
  chapter.dos_time = gap_time;
  chapter.dos_date = gap_date;
  chapter.comment = "a comment";
  TestZipEntry image("OEBPS/Ünïcode image.jpg", "jpeg bytes");
  image.dos_time = gap_time;
  image.dos_date = gap_date;
  const std::string source = make_test_zip({{"META-INF/container.xml", "<container/>", true},
                                            {"mimetype", "application/epub+zip", true},
                                            {"OEBPS/content.opf", "<package>old</package>", true},
                                            chapter,
                                            {"OEBPS/cover.jpg", "old cover", true},
                                            image});
  auto archive = ZipArchive::open_bytes(source);
  ASSERT_TRUE(archive) << archive.error().message;
  const std::map<std::string, std::string> added{{"OEBPS/z.xhtml", "zed"}, {"OEBPS/nav.xhtml", "nav"}};
  const std::map<std::string, std::string> replaced{{"OEBPS/cover.jpg", "new cover"}};

  const char* old_tz = std::getenv("TZ");
  std::vector<std::string> results;
  for (const char* zone : {"UTC", "Europe/Berlin", "America/New_York"}) {
    setenv("TZ", zone, 1);
    tzset();
    auto written = write_epub_zip(*archive, "OEBPS/content.opf", "<package>new</package>", added, replaced);
    ASSERT_TRUE(written) << written.error().message;
    results.push_back(std::move(*written));
  }
  if (old_tz) setenv("TZ", old_tz, 1);
  else unsetenv("TZ");
  tzset();
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);
  const std::string& out = results[0];
  ASSERT_EQ(out.substr(0, 38), std::string("PK\x03\x04\x14\x00\x00\x00\x00\x00\x00\x00\x21\x00", 14) +
                                   out.substr(14, 4) + std::string("\x14\x00\x00\x00\x14\x00\x00\x00\x08\x00\x00\x00", 12) +
                                   "mimetype");
  EXPECT_EQ(out.substr(38, 20), "application/epub+zip");

  const auto before = written_entries(source);
  const auto after = written_entries(out);
  std::vector<std::string> names;
  for (const WrittenEntry& e : after) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"mimetype", "META-INF/container.xml", "OEBPS/content.opf",
                                             "OEBPS/ch1.xhtml", "OEBPS/cover.jpg", "OEBPS/Ünïcode image.jpg",
                                             "OEBPS/nav.xhtml", "OEBPS/z.xhtml"}));
  for (const char* copied : {"META-INF/container.xml", "OEBPS/ch1.xhtml", "OEBPS/Ünïcode image.jpg"}) {
    EXPECT_EQ(by_name(after, copied).local, by_name(before, copied).local) << copied;
    EXPECT_EQ(by_name(after, copied).record_without_offset, by_name(before, copied).record_without_offset) << copied;
  }
  for (const char* own : {"mimetype", "OEBPS/content.opf", "OEBPS/cover.jpg", "OEBPS/nav.xhtml", "OEBPS/z.xhtml"}) {
    const WrittenEntry& e = by_name(after, own);
    EXPECT_EQ(e.method, 0) << own;
    EXPECT_EQ(e.time, 0) << own;
    EXPECT_EQ(e.date, 0x21) << own;
    EXPECT_EQ(e.external, 0100644u << 16) << own;
    EXPECT_EQ(e.made_by >> 8, 3) << own;
    EXPECT_EQ(e.flags, 0) << own;
  }

  auto reread = ZipArchive::open_bytes(out);
  ASSERT_TRUE(reread) << reread.error().message;
  auto text = [&](std::string_view name) { return reread->read(*reread->find(name), 1 << 20).value(); };
  EXPECT_EQ(text("OEBPS/content.opf"), "<package>new</package>");
  EXPECT_EQ(text("OEBPS/cover.jpg"), "new cover");
  EXPECT_EQ(text("OEBPS/ch1.xhtml"), std::string(5000, 'c'));
  EXPECT_EQ(text("OEBPS/nav.xhtml"), "nav");
  // Written a second time from its own output, the archive stays the same.
  auto again = write_epub_zip(*reread, "OEBPS/content.opf", "<package>new</package>", {}, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, out);
}

TEST(WriteEpubZip, CopiesAnEntryFlaggedForADescriptorItLacks) {
  TestZipEntry flagged("a.txt", "first entry", true);
  flagged.flag_only = true;
  auto archive = ZipArchive::open_bytes(make_test_zip({flagged, {"b.txt", "second"}, {"c.opf", "<p/>"}}));
  ASSERT_TRUE(archive) << archive.error().message;
  auto written = write_epub_zip(*archive, "c.opf", "<p/>", {}, {});
  ASSERT_TRUE(written) << written.error().message;
  auto reread = ZipArchive::open_bytes(*written);
  ASSERT_TRUE(reread) << reread.error().message;
  EXPECT_EQ(reread->read(*reread->find("a.txt"), 100).value(), "first entry");
  EXPECT_EQ(reread->read(*reread->find("b.txt"), 100).value(), "second");
}

TEST(WriteEpubZip, RefusesAnAddedPartTheArchiveHolds) {
  auto archive = ZipArchive::open_bytes(make_test_zip({{"mimetype", "application/epub+zip"}, {"a.opf", "<p/>"}, {"b", "1"}}));
  ASSERT_TRUE(archive);
  for (const char* path : {"b", "mimetype", "a.opf"}) {
    auto written = write_epub_zip(*archive, "a.opf", "<p/>", {{path, "x"}}, {});
    ASSERT_FALSE(written) << path;
    EXPECT_EQ(written.error().message, std::string(path) + " is already in the archive");
  }
}

TEST(ZipWriter, DeflatesAndReplacesContentKeepingTheEntrysHeader) {
  const std::uint32_t gap_time = (2 << 11) | (30 << 5) | (10 / 2);
  const std::uint32_t gap_date = ((2023 - 1980) << 9) | (3 << 5) | 26;
  TestZipEntry chapter("OEBPS/Kapitel ä.xhtml", "old text", true);
  chapter.descriptor = true;
  chapter.extra = std::string("UT\x05\x00\x01\x12\x34\x56\x78", 9);
  chapter.dos_time = gap_time;
  chapter.dos_date = gap_date;
  chapter.comment = "kept";
  TestZipEntry stored("OEBPS/plain.xhtml", "old plain");
  stored.dos_time = gap_time;
  stored.dos_date = gap_date;
  const std::string source = make_test_zip({chapter, stored});
  auto archive = ZipArchive::open_bytes(source);
  ASSERT_TRUE(archive) << archive.error().message;
  const std::string long_text(200000, 'x');

  ZipWriter writer;
  writer.add_deflated("a.txt", long_text);
  ASSERT_TRUE(writer.replace_content(*archive, 0, "new text, longer than before"));
  ASSERT_TRUE(writer.replace_content(*archive, 1, "new plain"));
  auto out = writer.finish();
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_LT(out->size(), 10000u);  // really deflated

  auto reread = ZipArchive::open_bytes(*out);
  ASSERT_TRUE(reread) << reread.error().message;
  EXPECT_EQ(reread->read(0, 1 << 20).value(), long_text);
  EXPECT_EQ(reread->read(1, 1 << 20).value(), "new text, longer than before");
  EXPECT_EQ(reread->read(2, 1 << 20).value(), "new plain");
  const auto before = written_entries(source);
  const auto after = written_entries(*out);
  EXPECT_EQ(after[0].method, 8);
  EXPECT_EQ(after[0].date, 0x21);
  EXPECT_EQ(after[0].external, 0100644u << 16);
  for (std::size_t i : {1, 2}) {
    EXPECT_EQ(after[i].name, before[i - 1].name);
    EXPECT_EQ(after[i].method, before[i - 1].method);
    EXPECT_EQ(after[i].time, gap_time);
    EXPECT_EQ(after[i].date, gap_date);
    EXPECT_EQ(after[i].external, before[i - 1].external);
    EXPECT_EQ(after[i].flags & 0x0008, 0);  // sizes in the header, no descriptor
  }
  EXPECT_NE(after[1].record_without_offset.find(chapter.extra), std::string::npos);
  EXPECT_NE(after[1].record_without_offset.find("kept"), std::string::npos);
}

TEST(ZipWriter, WritesToAFileTheBytesItWouldBuildInMemory) {
  auto archive = ZipArchive::open_bytes(make_test_zip({{"a", std::string(300000, 'a'), true}, {"b", "bee"}}));
  ASSERT_TRUE(archive);
  auto fill = [&](ZipWriter& w) {
    w.add_stored("mimetype", "application/epub+zip");
    ASSERT_TRUE(w.copy_raw(*archive, 0));
    ASSERT_TRUE(w.replace_content(*archive, 1, "new"));
    w.add_deflated("c", "sea");
  };
  ZipWriter memory;
  fill(memory);
  auto expected = memory.finish();
  ASSERT_TRUE(expected);

  char path[] = "/tmp/quelp-zip-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ZipWriter file = ZipWriter::to_file(fd);
  fill(file);
  auto rest = file.finish();
  ASSERT_TRUE(rest) << rest.error().message;
  EXPECT_EQ(*rest, "");
  std::string written(expected->size() + 10, '\0');
  written.resize(static_cast<std::size_t>(pread(fd, written.data(), written.size(), 0)));
  close(fd);
  unlink(path);
  EXPECT_EQ(written, *expected);

  const int read_only = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ZipWriter broken = ZipWriter::to_file(read_only);
  broken.add_stored("a", "b");
  close(read_only);
  auto failed = broken.finish();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, std::strerror(EBADF));
}

TEST(WriteEpubZip, GivesASinkItsBytesInPiecesWithoutHoldingTheOldArchive) {
  // Over 4 MiB, so the archive reads its file rather than holding it.
  std::string image(6u << 20, '\0');
  std::uint32_t state = 7;
  for (char &c : image) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  TestZipEntry chapter("OEBPS/ch1.xhtml", std::string(5000, 'c'), true);
  chapter.descriptor = true;
  const std::string source = make_test_zip({{"mimetype", "application/epub+zip"},
                                            {"OEBPS/content.opf", "<package>old</package>", true},
                                            {"OEBPS/big.jpg", image},
                                            chapter});
  char path[] = "/tmp/quelp-zip-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, source.data(), source.size()), static_cast<ssize_t>(source.size()));
  close(fd);
  auto archive = ZipArchive::open_fd(open(path, O_RDONLY | O_CLOEXEC));
  unlink(path);
  ASSERT_TRUE(archive) << archive.error().message;
  const std::map<std::string, std::string> added{{"OEBPS/nav.xhtml", "<nav/>"}};
  auto expected = write_epub_zip(*archive, "OEBPS/content.opf", "<package>new</package>", added, {});
  ASSERT_TRUE(expected) << expected.error().message;

  std::string streamed;
  std::size_t largest = 0;
  auto written = write_epub_zip_to(
      [&](std::string_view piece) {
        streamed.append(piece);
        largest = std::max(largest, piece.size());
        return true;
      },
      *archive, "OEBPS/content.opf", "<package>new</package>", added, {});
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_TRUE(streamed == *expected) << streamed.size() << " bytes against " << expected->size();
  EXPECT_LE(largest, std::size_t{1} << 20);

  // A refused piece ends the writing: nothing more is given, and it fails.
  std::size_t given = 0;
  auto refused = write_epub_zip_to([&](std::string_view) { return ++given < 3; }, *archive, "OEBPS/content.opf",
                                   "<package>new</package>", added, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the new archive could not be written");
  EXPECT_EQ(given, 3u);

  // A refused added path is told before any byte is given.
  given = 0;
  auto twice = write_epub_zip_to([&](std::string_view) { return ++given > 0; }, *archive, "OEBPS/content.opf", "",
                                 {{"OEBPS/big.jpg", "again"}}, {});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "OEBPS/big.jpg is already in the archive");
  EXPECT_EQ(given, 0u);
}

// This program's mktime remembers recent answers per thread; they must be
// the C library's own, also after the TZ setting changes.
TEST(ZipDates, MktimeAnswersAsTheCLibraryDoesUnderEachZoneSetting) {
  const char* before = std::getenv("TZ");
  const std::string kept = before != nullptr ? before : "";
  struct Case {
    int year, mon, mday, hour, min, sec, isdst;
  };
  const Case cases[] = {
      {2019, 4, 17, 13, 42, 10, -1},  // an entry's date, summer
      {2021, 0, 3, 8, 0, 0, -1},      // winter
      {2023, 2, 12, 2, 30, 0, -1},    // an hour that the change to summer time skips
      {2023, 13, 0, 25, 61, 75, -1},  // fields out of range, put right by mktime
      {2020, 6, 1, 12, 0, 0, 0},      // summer, told it is not
      {2020, 0, 1, 12, 0, 0, 1},      // winter, told it is
  };
  std::vector<time_t> first_zone;
  for (const char* zone : {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "<+0530>-5:30"}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    for (const Case& c : cases) {
      std::tm given{};
      given.tm_year = c.year - 1900;
      given.tm_mon = c.mon;
      given.tm_mday = c.mday;
      given.tm_hour = c.hour;
      given.tm_min = c.min;
      given.tm_sec = c.sec;
      given.tm_isdst = c.isdst;
      std::tm expected = given;
      const time_t want = ::timelocal(&expected);
      for (int round = 0; round < 2; ++round) {  // the second answer is a remembered one
        std::tm got = given;
        EXPECT_EQ(::mktime(&got), want) << zone << " " << c.year << "-" << c.mon << " round " << round;
        const auto fields = [](const std::tm& t) {
          return std::vector<long>{t.tm_year, t.tm_mon,  t.tm_mday,  t.tm_hour,  t.tm_min,
                                   t.tm_sec,  t.tm_wday, t.tm_yday, t.tm_isdst, t.tm_gmtoff};
        };
        EXPECT_EQ(fields(got), fields(expected)) << zone;
        EXPECT_STREQ(got.tm_zone, expected.tm_zone) << zone;
      }
      if (first_zone.size() < std::size(cases)) first_zone.push_back(want);
    }
  }
  // The same times read in another zone are other instants: nothing
  // remembered under the first setting was given under the others.
  ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  ::tzset();
  std::tm winter{};
  winter.tm_year = 2021 - 1900;
  winter.tm_mday = 3;
  winter.tm_hour = 8;
  winter.tm_isdst = -1;
  EXPECT_EQ(::mktime(&winter), first_zone[1] + 5 * 3600);
  if (before != nullptr) ::setenv("TZ", kept.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace quelp::zip
