#include "core/kobo/drive_listing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "core/platform/test_support.h"

namespace quelp::core {
namespace {

using testing::TempDir;

TEST(DriveListing, AFilteredListingKeepsTheWalksOrderOfTheFilesKept) {
  TempDir dir;
  for (const char *rel : {"top.jsonl", ".quelp/root.jsonl", ".quelp/._root.jsonl", "A/One/.quelp/kobo.jsonl",
                          "A/One/Ebook/One.kepub.epub", "A/One/.quelp/laptop.jsonl", "A/Two/.quelp/sub/deep.jsonl",
                          "B/.DS_Store", "B/.quelp/.DS_Store"})
    testing::write_file(dir / rel, "x");
  ASSERT_EQ(::symlink((dir / "A").c_str(), (dir / "B/.quelp/link.jsonl").c_str()), 0);

  const std::vector<std::string> all = list_tree_files(dir.path());
  EXPECT_EQ(all.size(), 9u);
  std::vector<std::string> expected;
  std::ranges::copy_if(all, std::back_inserter(expected), is_device_log_candidate);
  EXPECT_EQ(list_tree_files(dir.path(), is_device_log_candidate), expected);
  std::ranges::sort(expected);
  EXPECT_EQ(expected, (std::vector<std::string>{".quelp/root.jsonl", "A/One/.quelp/kobo.jsonl",
                                                "A/One/.quelp/laptop.jsonl", "A/Two/.quelp/sub/deep.jsonl"}));
}

}  // namespace
}  // namespace quelp::core
