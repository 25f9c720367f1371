#include "core/kobo/book_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "core/kobo/cleanup.h"
#include "core/platform/test_support.h"

namespace quelp::core {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(KepubsRecord, IsReadLenientlyAndWrittenInItsFixedForm) {
  for (std::string_view bad : {"[]", "{\"quelp/a.kepub.epub\": 3}", "{} x", "{\"a\": \"k\"", "\xff", ""})
    EXPECT_TRUE(parse_kepubs_record(bad).empty()) << bad;
  EXPECT_TRUE(parse_kepubs_record("{}\n  ").empty());
  // Decomposed names are found in NFC; of two names that become one, the
  // later in byte order of the names as written keeps its value.
  KepubsRecord record = parse_kepubs_record(
      "{\"quelp/Cafe\xcc\x81.kepub.epub\": \"nfd\", \"quelp/Caf\xc3\xa9.kepub.epub\": \"nfc\","
      " \"quelp/b.kepub.epub\": \"k1\", \"quelp/b.kepub.epub\": \"k2\"}");
  EXPECT_EQ(record, (KepubsRecord{{"quelp/Caf\xc3\xa9.kepub.epub", "nfc"}, {"quelp/b.kepub.epub", "k2"}}));

  EXPECT_EQ(kepubs_json_text({}), "{}\n");
  EXPECT_EQ(kepubs_json_text({{"quelp/a/b.kepub.epub", "h.tresslin-5.0.0"}, {"quelp/\"\x01\".kepub.epub", "k"}}),
            "{\n"
            "  \"quelp/\\\"\\u0001\\\".kepub.epub\": \"k\",\n"
            "  \"quelp/a/b.kepub.epub\": \"h.tresslin-5.0.0\"\n"
            "}\n");
}

// The record as written is read without the JSON reader; it and every text
// near it read as the JSON reader reads them.
TEST(KepubsRecord, TheWrittenLayoutReadsAsTheJsonReaderReadsIt) {
  const std::string written = kepubs_json_text({{"quelp/A/b.kepub.epub", "h1.tresslin-5.0.0"},
                                                {"quelp/Caf\xc3\xa9/c.kepub.epub", "h2.tresslin-5.0.0"},
                                                {"quelp/Cafe\xcc\x81/d.kepub.epub", "h3.tresslin-5.0.0"},
                                                {"quelp/\"\x01\".kepub.epub", "k"}});
  const std::string one = "{\n  \"quelp/a.kepub.epub\": \"k1\"\n}\n";
  for (std::string_view text :
       {std::string_view(written), std::string_view(one), std::string_view("{\n  \"quelp/a.kepub.epub\": \"k1\",\n}\n"),
        std::string_view("{\n  \"b\": \"k1\",\n  \"a\": \"k2\"\n}\n"),
        std::string_view("{\n  \"a\": \"k1\",\n  \"a\": \"k2\"\n}\n"),
        std::string_view("{\n  \"Cafe\xcc\x81\": \"nfd\",\n  \"Caf\xc3\xa9\": \"nfc\"\n}\n"),
        std::string_view("{\n  \"a\": \"k\x01\"\n}\n"), std::string_view("{\n  \"a\": \"k\\u0041\"\n}\n"),
        std::string_view("{\n  \"a\": \"k\" \n}\n"), std::string_view("{\n  \"a\": 1\n}\n"),
        std::string_view("{\n  \"a\": \"k\"\n}\n\n"), std::string_view("{\r\n  \"a\": \"k\"\r\n}\r\n"),
        std::string_view("{\n  \"a\":\"k\"\n}\n"), std::string_view("{\n}\n"), std::string_view("{}\n"),
        std::string_view("{\n  \"a\": \"k\"\n}\n}\n")}) {
    EXPECT_EQ(parse_kepubs_record(text), parse_kepubs_record_by_json(text)) << text;
  }
  EXPECT_EQ(parse_kepubs_record(written).size(), 4u);
  EXPECT_EQ(parse_kepubs_record(one), (KepubsRecord{{"quelp/a.kepub.epub", "k1"}}));
}

TEST(KepubsRecord, OnlyPathsBelowTheBooksFolderCount) {
  for (std::string_view good : {"quelp/a.kepub.epub", "quelp/A B/c/d.kepub.epub"})
    EXPECT_TRUE(is_send_record_path(good)) << good;
  for (std::string_view bad : {"/quelp/a.kepub.epub", "quelp/../../x.kepub.epub", "quelp//a.kepub.epub",
                               "quelp/./a.kepub.epub", "other/a.kepub.epub", "quelp/a.epub", "quelp/.kepub.epub/..",
                               "quelp/a/..", "quelp"})
    EXPECT_FALSE(is_send_record_path(bad)) << bad;
}

TEST(KoboBookState, ReadsRecordSizesOtherBooksAndCalibreIdentities) {
  TempDir dir;
  std::string drive = dir / "drive";
  write_file(drive + "/.adds/quelp/kepubs.json",
        "{\"quelp/A/here.kepub.epub\": \"h1.tresslin-5.0.0\", \"quelp/A/gone.kepub.epub\": \"h2.tresslin-5.0.0\","
        " \"quelp/L/link.kepub.epub\": \"h3.tresslin-5.0.0\", \"quelp/../outside.kepub.epub\": \"x\"}");
  write_file(drive + "/quelp/A/here.kepub.epub", "12345");
  write_file(dir / "outside.kepub.epub", "outside");
  write_file(dir / "target.kepub.epub", "target");
  fs::create_directories(drive + "/quelp/L");
  fs::create_symlink(dir / "target.kepub.epub", drive + "/quelp/L/link.kepub.epub");
  write_file(drive + "/Books/Dune.kepub.epub", "d");
  write_file(drive + "/Other/Dune.epub", "d");  // the same key as Books/Dune: one of them is kept
  write_file(drive + "/Books/Deep/Emma.epub", "e");
  write_file(drive + "/Notes.txt", "n");
  write_file(drive + "/.hidden/Secret.epub", "s");
  write_file(drive + "/quelp/B/Sent.epub", "s");
  write_file(drive + "/metadata.calibre", R"([{"lpath": "Books/Deep/Emma.epub", "uuid": "u-emma"}])");
  fs::create_directories(dir / "far");
  write_file(dir / "far/Linked.epub", "l");
  fs::create_directory_symlink(dir / "far", drive + "/Far");

  KoboBookState state = read_kobo_book_state(drive);
  EXPECT_TRUE(state.free_space);
  EXPECT_EQ(state.kepubs.size(), 4u);
  EXPECT_EQ(state.present_sizes, (std::map<std::string_view, std::uint64_t>{{"quelp/A/here.kepub.epub", 5}}));
  ASSERT_EQ(state.name_map.size(), 2u);
  EXPECT_TRUE(state.name_map["Dune"] == "Books/Dune.kepub.epub" || state.name_map["Dune"] == "Other/Dune.epub");
  EXPECT_EQ(state.name_map["Emma"], "Books/Deep/Emma.epub");
  EXPECT_EQ(state.calibre_map, (std::map<std::string, std::string>{{"u-emma", "Books/Deep/Emma.epub"}}));

  TempDir empty;
  KoboBookState none = read_kobo_book_state(empty / "missing");
  EXPECT_FALSE(none.free_space);
  EXPECT_TRUE(none.kepubs.empty() && none.name_map.empty());
}

// Files next to each other share their folders' opening; a linked folder,
// a file in a folder's place or a missing one leaves its files out and not
// the next ones.
TEST(KoboBookState, SentFilesAreSizedOnlyThroughFoldersThatAreThere) {
  TempDir dir;
  std::string drive = dir / "drive";
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> files = {
      {"quelp/A/Deep/in.kepub.epub", 3},   {"quelp/A/Far/far.kepub.epub", std::nullopt},
      {"quelp/A/File/f.kepub.epub", std::nullopt}, {"quelp/A/here.kepub.epub", 5},
      {"quelp/A/missing/m.kepub.epub", std::nullopt}, {"quelp/B/C/D/deep.kepub.epub", 1},
      {"quelp/B/C/E/next.kepub.epub", 2}, {"quelp/B/top.kepub.epub", 4},
  };
  std::string record = "{";
  for (const auto &[path, size] : files) {
    record += std::string(record.size() > 1 ? "," : "") + "\"" + path + "\": \"h.tresslin-5.0.0\"";
    if (size) write_file(drive + "/" + path, std::string(*size, 'x'));
  }
  write_file(drive + "/.adds/quelp/kepubs.json", record + "}");
  write_file(dir / "far/far.kepub.epub", "far");
  fs::create_directory_symlink(dir / "far", drive + "/quelp/A/Far");
  write_file(drive + "/quelp/A/File", "not a folder");

  std::map<std::string_view, std::uint64_t> expected;
  for (const auto &[path, size] : files)
    if (size) expected.emplace(path, *size);
  EXPECT_EQ(read_kobo_book_state(drive).present_sizes, expected);
}

TEST(KoboBookState, TheRecordIsWrittenOnlyIntoAnAddOnFolderThatIsThere) {
  TempDir dir;
  EXPECT_FALSE(write_kepubs_json(dir.path(), {}));
  EXPECT_FALSE(fs::exists(dir / ".adds/quelp"));
  fs::create_directories(dir / ".adds/quelp");
  ASSERT_TRUE(write_kepubs_json(dir.path(), {}));
  EXPECT_EQ(read_file(dir / ".adds/quelp/kepubs.json"), "{}\n");
}

TEST(KoboCleanup, CoverThumbnailsOfABookFile) {
  EXPECT_EQ(kobo_image_id("quelp/A B/c.kepub.epub"), "file____mnt_onboard_quelp_A_B_c_kepub_epub");
  EXPECT_EQ(kobo_image_folder(kobo_image_id("quelp/A B/c.kepub.epub")), ".kobo-images/50/65");
  TempDir dir;
  std::string images = dir / ".kobo-images/50/65";
  std::string id = "file____mnt_onboard_quelp_A_B_c_kepub_epub";
  write_file(images + "/" + id + " - N3_LIBRARY_FULL.parsed", "1");
  write_file(images + "/" + id + " - N3_FULL.parsed", "2");
  write_file(images + "/" + id + "_x - N3_FULL.parsed", "3");
  write_file(images + "/other - N3_FULL.parsed", "4");
  remove_kobo_cover_thumbnails(dir.path(), "quelp/A B/c.kepub.epub");
  std::vector<std::string> left;
  for (const auto &entry : fs::directory_iterator(images)) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{id + "_x - N3_FULL.parsed", "other - N3_FULL.parsed"}));
  remove_kobo_cover_thumbnails(dir.path(), "quelp/none.kepub.epub");  // no folder: nothing happens
}

TEST(KoboCleanup, ForgettingDetailsRewritesOnlyWhenThePathWasListed) {
  TempDir dir;
  std::string file = dir / ".adds/quelp/details.json";
  std::string original =
      "{\"quelp/a.kepub.epub\": {\"key\": \"k1\", \"details\": {\"title\": \"A\", \"x\": 1}},"
      " \"quelp/b.kepub.epub\": {\"key\": \"k2\", \"details\": null}}";
  write_file(file, original);
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(5));
  auto before = fs::last_write_time(file);
  ASSERT_TRUE(forget_book_details(dir.path(), "quelp/c.kepub.epub"));
  EXPECT_EQ(fs::last_write_time(file), before);
  EXPECT_EQ(read_file(file), original);
  ASSERT_TRUE(forget_book_details(dir.path(), "quelp/a.kepub.epub"));
  EXPECT_EQ(read_file(file), "{\n  \"quelp/b.kepub.epub\": {\n    \"key\": \"k2\"\n  }\n}\n");
}

}  // namespace
}  // namespace quelp::core
