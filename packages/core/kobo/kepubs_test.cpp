#include "core/kobo/kepubs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/kobo/converter.h"

namespace quelp::core {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char name[] = "/tmp/quelp-kepubs-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int g_conversions = 0;
char* copying_convert(const char* input, const char* output) {
  ++g_conversions;
  std::error_code error;
  fs::copy_file(input, output, fs::copy_options::overwrite_existing, error);
  return nullptr;
}
// Writes part of the output, then fails, as a conversion stopped halfway.
char* interrupted_convert(const char*, const char* output) {
  ++g_conversions;
  std::ofstream(output) << "PK partial";
  char* text = static_cast<char*>(std::malloc(8));
  std::memcpy(text, "stopped", 8);
  return text;
}

class EnsureCachedKepub : public ::testing::Test {
 protected:
  void SetUp() override { g_conversions = 0; }
  void TearDown() override { testing::use_converter_calls(); }
  TempDir dir;
};

TEST_F(EnsureCachedKepub, ConvertsOnceAndRefusesKeysThatArentFileNames) {
  testing::use_converter_calls({&copying_convert, nullptr});
  const fs::path source = dir.path / "book.epub";
  std::ofstream(source) << "epub";
  const std::string cache = (dir.path / "cache/kobo/kepubs").string();
  for (const char* key : {".hidden", "a/b", "caf\xC3\xA9", ""}) {
    auto refused = ensure_cached_kepub(cache, source.string(), key);
    ASSERT_FALSE(refused) << key;
    EXPECT_EQ(format::display_format_error(refused.error()), std::string(key) + " isn't a kepub's key.");
  }
  EXPECT_EQ(g_conversions, 0);
  const std::string key = "0abc-12.edits-2.cover-1.tresslin-5.0.0";
  auto first = ensure_cached_kepub(cache, source.string(), key);
  ASSERT_TRUE(first) << format::display_format_error(first.error());
  EXPECT_EQ(*first, cache + "/" + key + ".kepub.epub");
  EXPECT_EQ(read_text(*first), "epub");
  std::ofstream(source) << "changed";
  auto second = ensure_cached_kepub(cache, source.string(), key);
  ASSERT_TRUE(second);
  EXPECT_EQ(read_text(*second), "epub");
  EXPECT_EQ(g_conversions, 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(cache), fs::directory_iterator()), 1);
}

TEST_F(EnsureCachedKepub, LeavesNothingWhenTheConversionFails) {
  testing::use_converter_calls({&interrupted_convert, nullptr});
  const std::string cache = (dir.path / "kepubs").string();
  auto failed = ensure_cached_kepub(cache, (dir.path / "book.epub").string(), "abc.tresslin-5.0.0");
  ASSERT_FALSE(failed);
  EXPECT_EQ(format::display_format_error(failed.error()),
            "Tresslin couldn't convert " + (dir.path / "book.epub").string() + ": stopped");
  EXPECT_EQ(std::distance(fs::directory_iterator(cache), fs::directory_iterator()), 0);

  std::ofstream(dir.path / "file") << "x";
  auto no_folder = ensure_cached_kepub((dir.path / "file/kepubs").string(), "b.epub", "abc");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(format::display_format_error(no_folder.error()),
            "I/O error at " + (dir.path / "file/kepubs").string() + ": Not a directory (os error 20)");
}

TEST(KepubCacheKey, NamesTheHashTheEditsTheCoverAndTheVersion) {
  PendingFileChanges pending;
  pending.edits = {{format::DeviceId{}, 7}, {format::DeviceId{}, 120}};
  pending.transforms = {PendingTransform{.ref = {format::DeviceId{}, 31}, .name = "epub3"}};
  EXPECT_EQ(kepub_cache_key("h1", std::nullopt, false, "5.0.0"), "h1.tresslin-5.0.0");
  EXPECT_EQ(kepub_cache_key("h1", std::nullopt, true, "5.0.0"), "h1.cover-1.tresslin-5.0.0");
  EXPECT_EQ(kepub_cache_key("h1", pending, false, "5.0.0"), "h1-120.edits-2.tresslin-5.0.0");
  EXPECT_EQ(kepub_cache_key("h1", pending, true, "5.1.0"), "h1-120.edits-2.cover-1.tresslin-5.1.0");

  EXPECT_TRUE(same_kepub_but_version("h1.tresslin-5.0.0", "h1.tresslin-6.0.0"));
  EXPECT_FALSE(same_kepub_but_version("h1.tresslin-5.0.0", "h1.cover-1.tresslin-5.0.0"));
  EXPECT_FALSE(same_kepub_but_version("h1.tresslin-5.0.0", "h1"));
}

TEST(CheckCoverDeclared, KeepsItsAnswerAndBelievesIt) {
  TempDir dir;
  const fs::path fixtures(QUELP_FIXTURES);
  const std::string cache = (dir.path / "kepubs").string();
  EXPECT_FALSE(check_cover_declared(cache, "h-declared", (fixtures / "media/salt-jpeg-cover.epub").string()));
  EXPECT_EQ(read_text(dir.path / "kepubs/h-declared.cover"), "declared");
  // A kept answer is believed, whatever the file says.
  std::ofstream(dir.path / "kepubs/h-kept.cover") << "undeclared";
  EXPECT_TRUE(check_cover_declared(cache, "h-kept", (fixtures / "media/salt-jpeg-cover.epub").string()));
  // An unreadable book counts as declared and is checked again next time.
  EXPECT_FALSE(check_cover_declared(cache, "h-bad", (fixtures / "media/lantern-truncated.epub").string()));
  EXPECT_FALSE(fs::exists(dir.path / "kepubs/h-bad.cover"));
}

TEST(EquivalentHashes, FollowsMetadataWritesThatLeftTheCoverAlone) {
  const format::DeviceId device{};
  auto edit = [&](std::uint64_t sequence, bool cover) {
    MetadataEdit e;
    e.stamp.device = device;
    e.stamp.sequence = sequence;
    if (cover) e.changes.cover = "cover.jpg";
    else e.changes.title = "T";
    return e;
  };
  Edition edition;
  edition.hash = "h3";
  edition.metadata_edits = {edit(1, false), edit(2, false), edit(3, true)};
  edition.applied_changes = {{"h1", "h2", {{device, 1}}}, {"h2", "h3", {{device, 2}}}, {"h0", "h1", {{device, 3}}}};
  EXPECT_EQ(equivalent_hashes(edition, std::nullopt, false), (std::set<std::string>{"h1", "h2", "h3"}));
  EXPECT_EQ(equivalent_hashes(edition, std::nullopt, true), std::set<std::string>{});
  PendingFileChanges transform_only;
  transform_only.transforms = {PendingTransform{.ref = {device, 9}, .name = "epub3"}};
  EXPECT_EQ(equivalent_hashes(edition, transform_only, false), std::set<std::string>{});
  // A loop of writes ends.
  edition.applied_changes = {{"h3", "h4", {{device, 1}}}, {"h4", "h3", {{device, 2}}}};
  edition.hash = "h3";
  EXPECT_EQ(equivalent_hashes(edition, std::nullopt, false), (std::set<std::string>{"h3", "h4"}));
}

}  // namespace
}  // namespace quelp::core
