#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/kobo/addon_records.h"
#include "core/platform/test_support.h"

namespace quelp::core {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(RenewedJson, IsWrittenInItsFixedFormAndReadBack) {
  TempDir dir;
  std::string drive = dir.path();
  fs::create_directories(dir / ".adds/quelp");
  ASSERT_TRUE(write_renewed(drive, {}));
  EXPECT_EQ(read_file(dir / ".adds/quelp/renewed.json"), "{}\n");
  std::map<std::string, std::uint64_t> renewed{{"quelp/b \"q\".kepub.epub", 18446744073709551615ull},
                                               {"quelp/A/\xc3\xa9t\xc3\xa9.kepub.epub", 0},
                                               {"quelp/a\tb.kepub.epub", 1714586589000}};
  ASSERT_TRUE(write_renewed(drive, renewed));
  EXPECT_EQ(read_file(dir / ".adds/quelp/renewed.json"),
            "{\n"
            "  \"quelp/A/\xc3\xa9t\xc3\xa9.kepub.epub\": 0,\n"
            "  \"quelp/a\\tb.kepub.epub\": 1714586589000,\n"
            "  \"quelp/b \\\"q\\\".kepub.epub\": 18446744073709551615\n"
            "}\n");
  EXPECT_EQ(read_renewed(dir / ".adds/quelp"), renewed);
}

TEST(RenewedJson, IsNeverWrittenThroughALink) {
  TempDir dir;
  fs::create_directories(dir / "drive/.adds");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "drive/.adds/quelp");
  EXPECT_FALSE(write_renewed(dir / "drive", {{"quelp/a.kepub.epub", 1}}));
  EXPECT_FALSE(fs::exists(dir / "elsewhere/renewed.json"));

  fs::remove(dir / "drive/.adds/quelp");
  fs::create_directories(dir / "drive/.adds/quelp");
  write_file(dir / "elsewhere/renewed.json", "{}\n");
  fs::create_symlink(dir / "elsewhere/renewed.json", dir / "drive/.adds/quelp/renewed.json");
  ASSERT_TRUE(write_renewed(dir / "drive", {{"quelp/a.kepub.epub", 1}}));
  EXPECT_EQ(read_file(dir / "elsewhere/renewed.json"), "{}\n");
  EXPECT_FALSE(fs::is_symlink(dir / "drive/.adds/quelp/renewed.json"));
}

TEST(DetailsJson, ReadsEntriesAndWritesThemBackInTheFixedForm) {
  TempDir dir;
  write_file(dir / "details.json",
        "{\"quelp/b.kepub.epub\": {\"details\": {\"subtitle\": \"S\", \"extra\": 1, \"title\": \"T\\n\","
        " \"series\": null}, \"key\": \"k2\", \"other\": [1]},"
        " \"quelp/a.kepub.epub\": {\"key\": \"k1\", \"details\": null},"
        " \"quelp/c.kepub.epub\": {\"key\": \"k3\", \"details\": {}},"
        " \"quelp/a.kepub.epub\": {\"key\": \"k0\"}}  \n");
  std::map<std::string, Sent> details = read_details(dir.path());
  ASSERT_EQ(details.size(), 3u);
  EXPECT_EQ(details["quelp/a.kepub.epub"], (Sent{"k0", std::nullopt}));
  EXPECT_EQ(details["quelp/b.kepub.epub"].details->title, "T\n");
  EXPECT_FALSE(details["quelp/b.kepub.epub"].details->series);
  EXPECT_EQ(details_json_text(details),
            "{\n"
            "  \"quelp/a.kepub.epub\": {\n"
            "    \"key\": \"k0\"\n"
            "  },\n"
            "  \"quelp/b.kepub.epub\": {\n"
            "    \"key\": \"k2\",\n"
            "    \"details\": {\n"
            "      \"title\": \"T\\n\",\n"
            "      \"subtitle\": \"S\"\n"
            "    }\n"
            "  },\n"
            "  \"quelp/c.kepub.epub\": {\n"
            "    \"key\": \"k3\",\n"
            "    \"details\": {}\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(details_json_text({}), "{}\n");
}

TEST(DetailsJson, ADamagedFileReadsAsEmpty) {
  for (std::string_view text : {
           "{\"p\": {\"details\": {}}}",                           // no key
           "{\"p\": {\"key\": 3}}",                                // key not a text
           "{\"p\": {\"key\": \"k\", \"key\": \"l\"}}",            // a member of an entry twice
           "{\"p\": {\"key\": \"k\", \"details\": {\"title\": \"a\", \"title\": \"b\"}}}",
           "{\"p\": {\"key\": \"k\", \"details\": {\"title\": 1}}}",  // a text that isn't one
           "{\"p\": {\"key\": \"k\", \"details\": []}}",
           "{\"p\": {\"key\": \"k\"}} x",                          // trailing characters
           "[]", "{\"p\": \"k\"}", "\xff",
       }) {
    TempDir dir;
    write_file(dir / "details.json", text);
    EXPECT_TRUE(read_details(dir.path()).empty()) << text;
  }
  TempDir none;
  EXPECT_TRUE(read_details(none.path()).empty());
}

}  // namespace
}  // namespace quelp::core
