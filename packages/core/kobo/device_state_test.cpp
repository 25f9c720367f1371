#include "core/kobo/device_state.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/kobo/addon_records.h"
#include "core/kobo/cleanup.h"
#include "core/kobo/drive_fs.h"
#include "core/kobo/drive_listing.h"
#include "core/kobo/finding.h"
#include "core/kobo/library_copy.h"
#include "core/platform/test_support.h"

namespace quelp::core {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::string make_kobo(const TempDir &dir, std::string_view settings = "") {
  std::string drive = dir / "KOBOeReader";
  write_file(drive + "/.kobo/version", "N1234,4.38.21908\n");
  fs::create_directories(drive + "/.adds/quelp");
  if (!settings.empty()) write_file(drive + "/.adds/quelp/settings.json", settings);
  return drive;
}

TEST(KoboDeviceState, AFolderIsAKoboOnlyWithAReadableVersionFile) {
  TempDir dir;
  EXPECT_FALSE(read_kobo_device_state(dir.path()));
  write_file(dir / ".kobo/version", "\xff\xfe");
  EXPECT_FALSE(read_kobo_device_state(dir.path()));
  write_file(dir / ".kobo/version", "N1");
  auto state = read_kobo_device_state(dir.path());
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->addon_installed);
  EXPECT_FALSE(state->addon_device_id);
}

TEST(KoboDeviceState, DamagedSettingsReadAsEmpty) {
  for (std::string_view text : {"[1]", "null", "garbage", "{\"deviceId\": \"\"}", "{\"deviceId\": 7}",
                                "{\"lastSequence\": 12.0}", "{\"lastSequence\": -3}", "{\"lastSequence\": \"12\"}"}) {
    TempDir dir;
    std::string drive = make_kobo(dir, text);
    EXPECT_FALSE(kobo_settings_device_id(drive)) << text;
    EXPECT_EQ(read_last_sequence(drive), 0u) << text;
  }
}

TEST(KoboDeviceState, WhyTheSettingsCantBeReadIsSaidOnlyWhenTheyCant) {
  struct Case {
    std::optional<std::string> text;  // none: no file
    std::optional<std::string> problem;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"{\"deviceId\": 7}", std::nullopt},
      {"\xff{}", "it isn't UTF-8 text"},
      {"{\"deviceId\": ", "it isn't JSON: "},
      {"null", "it isn't a JSON object"},
  };
  for (const Case &c : cases) {
    TempDir dir;
    std::string drive = make_kobo(dir);
    if (c.text) write_file(drive + "/.adds/quelp/settings.json", *c.text);
    std::optional<std::string> problem = kobo_settings_problem(drive);
    ASSERT_EQ(problem.has_value(), c.problem.has_value()) << c.text.value_or("no file");
    if (problem) {
      EXPECT_TRUE(problem->starts_with(*c.problem)) << *problem;
    }
  }
}

TEST(KoboDeviceState, WritingASettingKeepsTheOtherKeysInByteOrder) {
  TempDir dir;
  std::string drive = make_kobo(dir, "{\"zeta\": 1, \"deviceId\": \"kobo-1\"}");
  ASSERT_TRUE(write_kobo_setting(drive, "usbSynced", format::JsonValue("2024-05-01T18:03:09Z")));
  EXPECT_EQ(read_file(drive + "/.adds/quelp/settings.json"),
            "{\n  \"deviceId\": \"kobo-1\",\n  \"usbSynced\": \"2024-05-01T18:03:09Z\",\n  \"zeta\": 1\n}\n");
  TempDir other;
  std::string garbage = make_kobo(other, "[garbage");
  ASSERT_TRUE(write_kobo_setting(garbage, "lastSequence", format::JsonValue(5)));
  EXPECT_EQ(read_file(garbage + "/.adds/quelp/settings.json"), "{\n  \"lastSequence\": 5\n}\n");
  EXPECT_EQ(read_last_sequence(garbage), 5u);
}

TEST(KoboDeviceState, TheSettingsAreNeverWrittenThroughALink) {
  TempDir dir;
  std::string drive = make_kobo(dir, "{}");
  write_file(dir / "elsewhere.json", "keep");
  fs::remove(drive + "/.adds/quelp/settings.json");
  fs::create_symlink(dir / "elsewhere.json", drive + "/.adds/quelp/settings.json");
  ASSERT_TRUE(write_kobo_setting(drive, "lastSequence", format::JsonValue(1)));
  EXPECT_EQ(read_file(dir / "elsewhere.json"), "keep");
  EXPECT_FALSE(fs::is_symlink(drive + "/.adds/quelp/settings.json"));

  // A linked folder on the way is refused.
  TempDir other;
  std::string linked = other / "KOBO";
  write_file(linked + "/.kobo/version", "N1");
  fs::create_directories(linked + "/.adds");
  fs::create_directories(other / "target");
  fs::create_directory_symlink(other / "target", linked + "/.adds/quelp");
  auto written = write_kobo_setting(linked, "lastSequence", format::JsonValue(1));
  EXPECT_FALSE(written);
  EXPECT_TRUE(fs::is_empty(other / "target"));
}

TEST(KoboDeviceState, IdsAndModelComeFromTheAddonTheLogsAndKoreader) {
  TempDir dir;
  std::string drive = make_kobo(dir, "{\"deviceId\": \"kobo-1\"}");
  write_file(drive + "/quelp/A/B/.quelp/kobo-1.jsonl",
        "{\"device\":\"kobo-1\",\"type\":\"log.started\"}\n"
        "{\"device\":\"kobo-1\",\"type\":\"device.registered\",\"data\":{\"model\":\"Libra 2\"}}\n"
        "{\"device\":\"kobo-1\",\"type\":\"device.registered\",\"data\":{\"model\":\"Clara\"}}\n");
  write_file(drive + "/quelp/A/B/.quelp/._kobo-1.jsonl",
        "{\"type\":\"device.registered\",\"data\":{\"model\":\"Wrong\"}}\n");
  write_file(drive + "/.adds/koreader/settings/quelp.lua", "return {\n  [\"device_id\"] = \"koreader-7\",\n}\n");
  auto state = read_kobo_device_state(drive);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->addon_device_id, "kobo-1");
  EXPECT_EQ(state->model, "Libra 2");
  EXPECT_EQ(state->koreader_device_id, "koreader-7");
  EXPECT_TRUE(state->addon_installed);
  // Without the model the rest is the same.
  auto without_model = read_kobo_device_state(drive, false);
  ASSERT_TRUE(without_model);
  EXPECT_FALSE(without_model->model);
  without_model->model = state->model;
  EXPECT_EQ(*without_model, *state);

  EXPECT_FALSE(koreader_device_id_in("[\"device_id\"] = \"\"x"));
  EXPECT_FALSE(koreader_device_id_in("[\"device_id\"] = \"abc"));
  EXPECT_FALSE(kobo_device_id(make_kobo(dir, "{}")));
}

TEST(KoboFinding, FindsKobosInThePlacesInListingOrder) {
  TempDir dir;
  write_file(dir / "media/KOBO/.kobo/version", "N1");
  fs::create_directories(dir / "media/USBSTICK");
  auto found = find_connected_kobos(std::nullopt, {dir / "Volumes", dir / "media", dir / "media"});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].drive, dir / "media/KOBO");
  EXPECT_TRUE(find_connected_kobos(dir / "media/USBSTICK", {dir / "media"}).empty());
}

TEST(KoboCleanup, LeftoverNamesAndFolders) {
  for (auto [name, leftover] : std::vector<std::pair<std::string_view, bool>>{{"._book.kepub.epub", true},
                                                                            {".DS_Store", true},
                                                                            {"x.quelp-part", true},
                                                                            {".quelp-part", true},
                                                                            {"_", false},
                                                                            {"._", true},
                                                                            {".", false},
                                                                            {"notes.txt", false}})
    EXPECT_EQ(is_leftover_name(name), leftover) << name;

  TempDir dir;
  std::string stop = dir / "quelp";
  write_file(stop + "/A/B/.quelp/._k.jsonl", "");
  write_file(stop + "/A/B/.DS_Store", "");
  fs::create_directories(stop + "/A/B/empty");
  write_file(stop + "/A/._B", "");
  write_file(stop + "/C/notes.txt", "");
  EXPECT_TRUE(folder_holds_only_leftovers(stop + "/A"));
  EXPECT_FALSE(folder_holds_only_leftovers(stop + "/C"));
  EXPECT_FALSE(folder_holds_only_leftovers(stop + "/missing"));
  prune_empty_book_folders(stop, stop + "/A/B/.quelp");
  EXPECT_FALSE(fs::exists(stop + "/A"));
  EXPECT_TRUE(fs::exists(stop + "/C/notes.txt"));
  prune_empty_book_folders(stop, stop + "/C");
  EXPECT_TRUE(fs::exists(stop + "/C"));
  fs::remove(stop + "/C/notes.txt");
  prune_empty_book_folders(stop, stop + "/C");
  EXPECT_FALSE(fs::exists(stop + "/C"));
  EXPECT_TRUE(fs::is_directory(stop));
}

TEST(KoboCleanup, ALinkKeepsItsFolderAndIsNeverFollowed) {
  TempDir dir;
  std::string stop = dir / "quelp";
  write_file(dir / "outside/._precious", "keep");
  fs::create_directories(stop + "/A");
  fs::create_directory_symlink(dir / "outside", stop + "/A/link");
  EXPECT_FALSE(folder_holds_only_leftovers(stop + "/A"));
  prune_empty_book_folders(stop, stop + "/A");
  EXPECT_TRUE(fs::exists(stop + "/A"));
  // A link as the start folder is not entered.
  fs::create_directory_symlink(dir / "outside", stop + "/L");
  prune_empty_book_folders(stop, stop + "/L");
  EXPECT_EQ(read_file(dir / "outside/._precious"), "keep");
}

// A sync killed while it wrote a log to the drive leaves the write's
// temporary file, which the walk taken before the copy lists; the copy's
// own write of that log takes the name over. The run that finishes the sync
// doesn't fail on the file it then finds gone.
TEST(KoboLibraryCopy, AFileTheDrivesWalkListedAndIsGoneSinceIsNoFault) {
  TempDir dir;
  const std::string library = dir / "library";
  write_file(library + "/.quelp/quelp.json", "{}");
  write_file(library + "/A/B/.quelp/laptop.jsonl", "{}\n");
  const std::string drive = make_kobo(dir);
  const std::string books = drive + "/quelp";
  write_file(books + "/A/B/.quelp/.laptop.jsonl.quelp-tmp", "{");
  write_file(books + "/A/B/.quelp/gone.jsonl", "{}\n");
  LibraryCopyFrom from;
  from.drive = walk_drive_folder(drive, "quelp");
  fs::remove(books + "/A/B/.quelp/.laptop.jsonl.quelp-tmp");
  auto copied = copy_library_state_to_kobo(library, drive, {}, {}, nullptr, std::move(from));
  ASSERT_TRUE(copied) << format::display_format_error(copied.error());
  EXPECT_EQ(copied->copied, 2u);
  EXPECT_EQ(copied->removed, 1u);
  EXPECT_FALSE(fs::exists(books + "/A/B/.quelp/gone.jsonl"));
  EXPECT_EQ(read_file(books + "/A/B/.quelp/laptop.jsonl"), "{}\n");
}

TEST(KoboLibraryCopy, RemovesTheDrivesEmptyFoldersAndKeepsEveryOneHoldingSomething) {
  TempDir dir;
  const std::string library = dir / "library";
  write_file(library + "/.quelp/quelp.json", "{}");
  write_file(library + "/A/B/.quelp/laptop.jsonl", "{}\n");
  const std::string drive = make_kobo(dir);
  const std::string books = drive + "/quelp";
  fs::create_directories(books + "/A/B/empty/deeper");
  fs::create_directories(books + "/E/F/G");
  fs::create_directories(books + "/H/I");
  write_file(books + "/H/I/book.kepub.epub", "x");
  fs::create_directories(books + "/H/J/K");
  write_file(books + "/L/._left", "");
  fs::create_directory_symlink(dir / "outside", books + "/M");
  fs::create_directories(dir / "outside/empty");
  // Folders that hold only a log the library no longer has are empty once
  // it is gone.
  write_file(books + "/N/O/.quelp/gone.jsonl", "{}\n");
  write_file(books + "/P/.quelp/gone.jsonl", "{}\n");
  write_file(books + "/P/book.kepub.epub", "x");
  auto copied = copy_library_state_to_kobo(library, drive, {}, {});
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->copied, 2u);
  EXPECT_EQ(copied->removed, 2u);
  EXPECT_EQ(read_file(books + "/A/B/.quelp/laptop.jsonl"), "{}\n");
  for (const char *gone : {"A/B/empty", "E", "H/J", "N", "P/.quelp"})
    EXPECT_FALSE(fs::exists(books + "/" + gone)) << gone;
  for (const char *kept : {"H/I/book.kepub.epub", "L/._left", "P/book.kepub.epub"})
    EXPECT_TRUE(fs::exists(books + "/" + kept)) << kept;
  EXPECT_TRUE(fs::is_symlink(books + "/M"));
  EXPECT_TRUE(fs::is_directory(dir / "outside/empty"));
}

// The record of what was copied is written only when it changes: a file
// gone from the library, or one changed, makes it again; nothing changed
// leaves it as it was.
TEST(KoboLibraryCopy, TheRecordIsWrittenWhenWhatItHoldsChanges) {
  TempDir dir;
  const std::string library = dir / "library";
  write_file(library + "/.quelp/quelp.json", "{}");
  write_file(library + "/A/.quelp/laptop.jsonl", "{}\n");
  write_file(library + "/B/.quelp/laptop.jsonl", "{}\n");
  const std::string drive = make_kobo(dir);
  const std::string record = drive + "/.adds/quelp/copied.json";
  auto copy = [&] {
    auto copied = copy_library_state_to_kobo(library, drive, {}, {});
    EXPECT_TRUE(copied);
    return copied ? copied->copied : 0;
  };
  // The record's time set back, so that a write shows.
  auto mark = [&] {
    struct timespec times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, record.c_str(), times, 0), 0);
  };
  auto written = [&] {
    struct stat st;
    return ::stat(record.c_str(), &st) == 0 && st.st_mtim.tv_sec != 1000;
  };
  auto names = [&] {
    std::string text = read_file(record);
    std::vector<std::string> found;
    for (const char *name : {"\"A/.quelp/laptop.jsonl\"", "\"B/.quelp/laptop.jsonl\"", "\".quelp/quelp.json\""})
      if (text.find(name) != std::string::npos) found.emplace_back(name);
    return found.size();
  };
  EXPECT_EQ(copy(), 3u);
  EXPECT_EQ(names(), 3u);
  mark();
  EXPECT_EQ(copy(), 0u);
  EXPECT_FALSE(written());
  fs::remove(library + "/B/.quelp/laptop.jsonl");
  EXPECT_EQ(copy(), 0u);
  EXPECT_TRUE(written());
  EXPECT_EQ(names(), 2u);
  mark();
  write_file(library + "/A/.quelp/laptop.jsonl", "{}\n{}\n");
  EXPECT_EQ(copy(), 1u);
  EXPECT_TRUE(written());
  EXPECT_EQ(read_file(drive + "/quelp/A/.quelp/laptop.jsonl"), "{}\n{}\n");
  // A record naming a file the library doesn't have is made again.
  write_file(record, read_file(record).insert(read_file(record).find("\"files\":{") + 9, "\"C/.quelp/x.jsonl\":[1,1,[1,1]],"));
  mark();
  EXPECT_EQ(copy(), 0u);
  EXPECT_TRUE(written());
  EXPECT_EQ(read_file(record).find("C/.quelp"), std::string::npos);
}

// The record as the copy writes it is read without the JSON reader; every
// other text is left to that reader, and both take in the same record.
TEST(KoboLibraryCopy, TheRecordReadsAsTheJsonReaderReadsIt) {
  const std::string root = "/lib";
  const struct {
    std::string text;
    bool taken;
  } cases[] = {
      // Path order, which isn't byte order ("a b" after "a").
      {R"({"library":"/lib","files":{".quelp/quelp.json":[2,1700000000123456789,[12,8]],)"
       R"("a/.quelp/x.jsonl":[0,0,[1,0]],"a b/.quelp/x.jsonl":[18446744073709551615,5,[3,4]]}})",
       true},
      {R"({"library":"/lib","files":{}})", true},
      {R"({"library":"//lib/","files":{"a/.quelp/x.jsonl":[1,2,[3,4]]}})", true},
      {R"({"library":"/other","files":{"a/.quelp/x.jsonl":[1,2,[3,4]]}})", false},
      // Left to the JSON reader.
      {R"({"library":"/lib","files":{"a\"b/.quelp/x.jsonl":[1,2,[3,4]]}})", true},
      {R"({"library":"/lib","files":{"a/.quelp/x.jsonl":[1,123456789012345678901234,[3,4]]}})", true},
      {R"({"library":"/lib","files":{"a/.quelp/x.jsonl":[1,2.5,[3,4]]}})", true},
      {R"({"library":"/lib","files":{"b/.quelp/x.jsonl":[1,2,[3,4]],"a/.quelp/x.jsonl":[5,6,[7,8]]}})", true},
      {R"({"library":"/lib","files":{"a/.quelp/x.jsonl":[1,2,[3,4]],"a/.quelp/x.jsonl":[5,6,[7,8]]}})", true},
      {R"({"library":"/lib","files":{"a//.quelp/x.jsonl":[1,2,[3,4]],"a/.quelp/x.jsonl":[5,6,[7,8]]}})", true},
      {R"({ "library": "/lib", "files": {"a/.quelp/x.jsonl": [1, 2, [3, 4]]} })", true},
      {R"({"files":{"a/.quelp/x.jsonl":[1,2,[3,4]]},"library":"/lib"})", true},
      {R"({"library":"/lib","files":{"a/.quelp/x.jsonl":[01,2,[3,4]]}})", false},
      {R"({"library":"/lib","files":{"a/.quelp/x.jsonl":[1,-2,[3,4]]}})", false},
      {R"({"library":"/lib","files":{"a/.quelp/x.jsonl":[1,2,[3]]}})", false},
      {R"({"library":"/lib","files":{"a/.quelp/x.jsonl":[1,2,[3,4]]}} x)", false},
      {R"({"library":"/lib","files":{"a/.quelp/x.jsonl":[1,2,[3,4]]})", false},
      {"{\"library\":\"/lib\",\"files\":{\"a/\xff.jsonl\":[1,2,[3,4]]}}", false},
  };
  for (const auto &c : cases) {
    const std::optional<std::string> json = testing::reread_copied_record(c.text, root, true);
    EXPECT_EQ(json.has_value(), c.taken) << c.text;
    EXPECT_EQ(testing::reread_copied_record(c.text, root, false), json) << c.text;
  }
}

TEST(KoboAddonRecords, Renewed) {
  TempDir dir;
  EXPECT_TRUE(read_renewed(dir.path()).empty());
  write_file(dir / "renewed.json", "{\"a/b.kepub.epub\": 1714586589000, \"c\": 18446744073709551615}\n");
  auto renewed = read_renewed(dir.path());
  EXPECT_EQ(renewed.size(), 2u);
  EXPECT_EQ(renewed["c"], 18446744073709551615ull);
  for (std::string_view bad : {"{\"a\": 1, \"b\": 1.5}", "{\"a\": -0}", "{\"a\": 1e3}", "{\"a\": \"1\"}",
                               "{\"a\": -1}", "{\"a\": 1} x", "[1]"}) {
    write_file(dir / "renewed.json", bad);
    EXPECT_TRUE(read_renewed(dir.path()).empty()) << bad;
  }
}

TEST(KoboAddonRecords, GivenHighlightsAndBookmarkIds) {
  TempDir dir;
  const std::string id_text = "01hxa6v3k1b2c3d4e5f6g7h8j9";
  write_file(dir / "highlights.json", " [\"" + id_text + "\", \"not an id\", \"" + id_text + "\"]\n");
  EXPECT_EQ(read_given_highlights(dir / "highlights.json").size(), 1u);
  for (std::string_view bad : {"[1]", "{}", "[\"x\"] 1", "[\"x\""}) {
    write_file(dir / "highlights.json", bad);
    EXPECT_TRUE(read_given_highlights(dir / "highlights.json").empty()) << bad;
  }
  EXPECT_EQ(annotation_bookmark_id(format::AnnotationId{{0, 1}}), "00000000-0000-0000-0000-000000000001");
  format::AnnotationId id = format::parse_annotation_id(id_text).value();
  std::string bookmark = annotation_bookmark_id(id);
  EXPECT_EQ(bookmark.size(), 36u);
  EXPECT_EQ(parse_bookmark_id(bookmark), id);
  std::string upper;
  for (char c : bookmark)
    if (c != '-') upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(parse_bookmark_id("-" + upper.substr(0, 3) + "--" + upper.substr(3)), id);
  EXPECT_FALSE(parse_bookmark_id(upper.substr(1)));
  EXPECT_FALSE(parse_bookmark_id(upper + "0"));
  EXPECT_FALSE(parse_bookmark_id("+" + upper.substr(1)));
  EXPECT_FALSE(parse_bookmark_id(upper.substr(1) + "g"));
  EXPECT_EQ(bookmark_read_columns(false),
            "BookmarkID, VolumeID, ContentID, StartContainerPath, StartOffset, EndContainerPath, EndOffset, "
            "Annotation, Type, NULL AS Color, Hidden, DateCreated, DateModified");
}

}  // namespace
}  // namespace quelp::core
