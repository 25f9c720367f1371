#include "core/library/disk/settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/library/disk/fs.h"
#include "core/platform/test_support.h"

namespace quelp::core {
namespace {

using format::JsonValue;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(ReadLibrarySettings, ProblemsLeaveDefaults) {
  struct Case {
    std::string text;
    std::uint32_t version;
    std::vector<std::string> problems;
  } cases[] = {
      {"", 1, {"EOF while parsing a value at line 1 column 0"}},
      {"  \n ", 1, {"EOF while parsing a value at line 2 column 1"}},
      {"[1]", 1, {"isn't a JSON object"}},
      {"{}", 1, {"version is missing"}},
      {R"({"version":0})", 1, {"version isn't a positive whole number"}},
      {R"({"version":1.0})", 1, {"version isn't a positive whole number"}},
      {R"({"version":"1"})", 1, {"version isn't a positive whole number"}},
      {R"({"version":-1})", 1, {"version isn't a positive whole number"}},
      {R"({"version":4294967296})", 1, {"version isn't a positive whole number"}},
      {R"({"version":4294967295})", 4294967295u, {}},
      {R"({"version":2,"settings":7})", 2, {}},
      {R"({"version":1,"settings":{"transforms":{"import":"epub3"}}})", 1, {"settings.transforms.import isn't a list"}},
      {R"({"version":1,"settings":{"skill":"no"}})", 1, {"settings.skill is \"no\", not true or false"}},
      {R"({"version":1,"settings":{"fetch":null}})", 1, {"null isn't how to fetch metadata"}},
      {R"({"version":1,"settings":{"fetch":{"genres":{"limit":1.5}}}})", 1,
       {"{\"genres\":{\"limit\":1.5}} isn't how to fetch metadata"}},
      {R"({"version":1,"settings":{"fetch":[[],5,6]}})", 1, {"[[],5,6] isn't how to fetch metadata"}},
      {R"({"settings":{"skill":1,"fetch":1}})", 1,
       {"version is missing", "1 isn't how to fetch metadata", "settings.skill is 1, not true or false"}},
  };
  for (const Case &c : cases) {
    LibrarySettings settings = read_library_settings(c.text);
    EXPECT_EQ(settings.version, c.version) << c.text;
    EXPECT_EQ(settings.problems, c.problems) << c.text;
    EXPECT_FALSE(settings.fetch) << c.text;
    EXPECT_TRUE(settings.skill) << c.text;
  }
}

TEST(ReadLibrarySettings, ImportTransformsKeepTheValidEntries) {
  std::string long_name(201, 'a');
  LibrarySettings settings = read_library_settings(R"({"version":1,"settings":{"transforms":{"import":[
      "epub3", {"name":"epub3","other":1}, ["tidy-names"], {"name":""}, {"name":"Epub3"},
      {"name":")" + long_name + R"("}, ["a","b"], {"name":")" + std::string(200, 'z') + R"("}]}}})");
  EXPECT_EQ(settings.transforms,
            (std::vector<TransformEntry>{{"epub3"}, {"tidy-names"}, {std::string(200, 'z')}}));
  EXPECT_EQ(settings.problems, (std::vector<std::string>{
                                   "\"epub3\" isn't a transform to run on import",
                                   "{\"name\":\"\"} isn't a transform to run on import",
                                   "{\"name\":\"Epub3\"} isn't a transform to run on import",
                                   "{\"name\":\"" + long_name + "\"} isn't a transform to run on import",
                                   "[\"a\",\"b\"] isn't a transform to run on import",
                               }));
}

TEST(ReadLibrarySettings, FetchRecordsAndTheirDefaults) {
  EXPECT_EQ(read_library_settings(R"({"version":1,"settings":{"fetch":{}}})").fetch, Fetch{});
  auto only_limit = read_library_settings(R"({"version":1,"settings":{"fetch":{"genres":{"limit":3}}}})");
  ASSERT_TRUE(only_limit.fetch);
  EXPECT_EQ(only_limit.fetch->providers, default_fetch_settings());
  EXPECT_EQ(only_limit.fetch->genres.limit, 3u);
  auto none = read_library_settings(R"({"version":1,"settings":{"fetch":{"providers":[]}}})");
  ASSERT_TRUE(none.fetch);
  EXPECT_TRUE(none.fetch->providers.empty());
  // Arrays stand for records, their elements in field order.
  auto positional = read_library_settings(
      R"({"version":1,"settings":{"skill":false,"fetch":[["inventaire"],[2,["Fiction"],{"Sci-Fi":"Science fiction"}]]}})");
  ASSERT_TRUE(positional.fetch);
  EXPECT_TRUE(positional.problems.empty());
  EXPECT_FALSE(positional.skill);
  EXPECT_EQ(positional.fetch->providers, std::vector<std::string>{"inventaire"});
  EXPECT_EQ(positional.fetch->genres,
            (Genres{2, {"Fiction"}, {{"Sci-Fi", "Science fiction"}}}));
}

class WriteLibrarySettings : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir_ / ".quelp"); }
  std::string path() { return dir_ / ".quelp/quelp.json"; }
  std::expected<void, format::FormatError> write(const std::vector<SettingsEdit> &edits, bool writable = true,
                                                 const LibrarySettings &current = {}) {
    return write_library_settings(LibraryRoot{dir_.path()}, current.version, writable, current, edits);
  }
  TempDir dir_;
};

TEST_F(WriteLibrarySettings, KeepsUnknownKeysAndSortsEverything) {
  write_file(path(), R"({"version":1,"zeta":{"b":1,"a":[]},"settings":{"custom":true}})");
  ASSERT_TRUE(write({{{"fetch", "providers"}, JsonValue(format::JsonArray{JsonValue("inventaire")})},
                     {{"fetch", "genres", "limit"}, JsonValue(3)},
                     {{"skill"}, JsonValue(false)}}));
  EXPECT_EQ(read_file(path()),
            "{\n"
            "  \"settings\": {\n"
            "    \"custom\": true,\n"
            "    \"fetch\": {\n"
            "      \"genres\": {\n"
            "        \"limit\": 3\n"
            "      },\n"
            "      \"providers\": [\n"
            "        \"inventaire\"\n"
            "      ]\n"
            "    },\n"
            "    \"skill\": false\n"
            "  },\n"
            "  \"version\": 1,\n"
            "  \"zeta\": {\n"
            "    \"a\": [],\n"
            "    \"b\": 1\n"
            "  }\n"
            "}\n");
}

TEST_F(WriteLibrarySettings, RemovingTheLastKeyRemovesEmptiedParents) {
  write_file(path(), R"({"version":1,"settings":{"skill":false,"fetch":{"genres":{"limit":3}}}})");
  ASSERT_TRUE(write({{{"fetch", "genres", "limit"}, std::nullopt}}));
  EXPECT_EQ(read_file(path()), "{\n  \"settings\": {\n    \"skill\": false\n  },\n  \"version\": 1\n}\n");
  ASSERT_TRUE(write({{{"skill"}, std::nullopt}, {{}, JsonValue(1)}}));
  EXPECT_EQ(read_file(path()), "{\n  \"version\": 1\n}\n");
}

TEST_F(WriteLibrarySettings, ANonObjectFileIsRebuiltFromTheCurrentSettings) {
  write_file(path(), "[1, 2]");
  LibrarySettings current;
  current.transforms = {{"epub3"}};
  current.fetch = Fetch{{"openlibrary"}, Genres{5, {"Fiction"}, {}}};
  ASSERT_TRUE(write({{{"skill"}, JsonValue(false)}}, true, current));
  EXPECT_EQ(read_library_settings(read_file(path())),
            (LibrarySettings{1, {{"epub3"}}, Fetch{{"openlibrary"}, Genres{5, {"Fiction"}, {}}}, false, {}}));
  // A settings node that is not an object is replaced on the way down.
  write_file(path(), R"({"version":1,"settings":5})");
  ASSERT_TRUE(write({{{"transforms", "import"}, transforms_to_json({{"epub3"}})}}));
  EXPECT_EQ(read_library_settings(read_file(path())).transforms, std::vector<TransformEntry>{{"epub3"}});
}

TEST_F(WriteLibrarySettings, Failures) {
  auto newer = write({{{"skill"}, std::nullopt}}, false);
  ASSERT_FALSE(newer);
  EXPECT_EQ(format::display_format_error(newer.error()), "invalid library: from a newer version");
  auto missing = write({{{"skill"}, std::nullopt}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(format::display_format_error(missing.error()).rfind("I/O error at " + path() + ": ", 0), 0u);
  EXPECT_FALSE(testing::exists(path()));
}

}  // namespace
}  // namespace quelp::core
