#include "core/library/disk/cover_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "core/platform/test_support.h"

namespace quelp::core {
namespace {

using testing::TempDir;
using testing::write_file;

const std::string edition_text = "01j00000000000000000000e01";

TEST(CoverCache, FolderLiesInTheLibrarysCache) {
  EXPECT_EQ(cover_cache_folder("/lib"), "/lib/.quelp/cache/covers");
}

TEST(CoverCache, ListsNonEmptyFilesNamedByAnEdition) {
  TempDir dir;
  const std::string folder = cover_cache_folder(dir.path());
  struct Case {
    std::string name;
    std::string bytes;
    bool listed;
  };
  const std::vector<Case> cases = {
      {edition_text + ".jpg", "x", true},
      {"01j00000000000000000000e02", "x", true},            // no extension
      {"01j00000000000000000000e03.jpg.png", "x", false},  // stem keeps one extension
      {".01j00000000000000000000e04", "x", false},         // a leading dot only
      {"01j00000000000000000000e05.png", "", false},       // empty
      {"cover.jpg", "x", false},                           // not an identifier
  };
  for (const Case &c : cases) write_file(folder + "/" + c.name, c.bytes);
  std::filesystem::create_directories(folder + "/01j00000000000000000000e06.d");
  ASSERT_EQ(::symlink((folder + "/" + edition_text + ".jpg").c_str(),
                      (folder + "/01j00000000000000000000e07.jpg").c_str()),
            0);

  std::set<std::string> listed;
  for (const CachedCover &cover : list_cover_cache(folder)) {
    ASSERT_TRUE(cover.path.starts_with(folder + "/"));
    const std::string name = cover.path.substr(folder.size() + 1);
    EXPECT_TRUE(name.starts_with(format::display_id(cover.edition))) << name;
    listed.insert(name);
  }
  for (const Case &c : cases) EXPECT_EQ(listed.contains(c.name), c.listed) << c.name;
  EXPECT_EQ(listed.size(), 2u);
}

TEST(CoverCache, DuplicateStemsBothAppear) {
  TempDir dir;
  write_file(dir / (edition_text + ".jpg"), "a");
  write_file(dir / (edition_text + ".png"), "b");
  std::vector<CachedCover> covers = list_cover_cache(dir.path());
  ASSERT_EQ(covers.size(), 2u);
  EXPECT_EQ(covers[0].edition, covers[1].edition);
}

TEST(CoverCache, MissingFolderListsNothing) {
  TempDir dir;
  EXPECT_TRUE(list_cover_cache(cover_cache_folder(dir.path())).empty());
}

}  // namespace
}  // namespace quelp::core
