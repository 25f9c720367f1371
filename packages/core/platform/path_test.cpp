#include "core/platform/path.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quelp::core {
namespace {

TEST(PathHelpers, JoinAndSplit) {
  EXPECT_EQ(join_path("/lib", "A"), "/lib/A");
  EXPECT_EQ(join_path("/lib/", "A"), "/lib/A");
  EXPECT_EQ(join_path("", "A"), "A");
  EXPECT_EQ(join_path("/lib", "/abs"), "/abs");
  EXPECT_EQ(path_components("/a//b/./c/"), (std::vector<std::string_view>{"/", "a", "b", "c"}));
  EXPECT_EQ(path_file_name("/a/b/"), "b");
  EXPECT_EQ(path_file_name("/a/.."), std::nullopt);
  EXPECT_EQ(path_file_name("/"), std::nullopt);
  EXPECT_EQ(path_parent("/a/b"), "/a");
  EXPECT_EQ(path_parent("/a"), "/");
  EXPECT_EQ(path_parent("a"), "");
  EXPECT_EQ(path_parent("/"), std::nullopt);
}

TEST(PathHelpers, OrderIsByComponent) {
  std::vector<std::string> paths{"/r/a b/x", "/r/a/x", "/r/a/x/y", "/r/B", "/r/\xc3\xa9"};
  std::sort(paths.begin(), paths.end(), [](const auto &a, const auto &b) { return path_less(a, b); });
  EXPECT_EQ(paths, (std::vector<std::string>{"/r/B", "/r/a/x", "/r/a/x/y", "/r/a b/x", "/r/\xc3\xa9"}));
}

// The order, the test of being below, the parent and the file name follow
// the components that path_components gives, for some awkward spellings.
TEST(PathHelpers, OrderBelowParentAndNameFollowTheComponents) {
  const std::vector<std::string> paths{"",     "/",     "//",   ".",      "./a",  "a",    "a/",   "a//b", "a/./b",
                                       "a/b",  "a/b/c", "/a",   "/a/b",   "ab",   "a b",  "a/bc", "a/b ", "/a/./",
                                       "a/..", "..",    "a.b/", "a/b/./", "/./a", "A/b", "//a//b//c", "/a/b/c/d.jpg"};
  for (const std::string &a : paths) {
    const auto parts = path_components(a);
    std::optional<std::string> parent;
    if (!parts.empty() && !(parts.size() == 1 && parts[0] == "/")) {
      parent.emplace();
      for (std::size_t i = 0; i + 1 < parts.size(); ++i) *parent = join_path(*parent, parts[i]);
    }
    EXPECT_EQ(path_parent(a), parent) << a;
    std::optional<std::string_view> name;
    if (!parts.empty() && parts.back() != "/" && parts.back() != "..") name = parts.back();
    EXPECT_EQ(path_file_name(a), name) << a;
    for (const std::string &b : paths) {
      const auto ca = path_components(a), cb = path_components(b);
      EXPECT_EQ(path_less(a, b), std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end()))
          << a << " < " << b;
      EXPECT_EQ(path_at_or_below(a, b), cb.size() <= ca.size() && std::equal(cb.begin(), cb.end(), ca.begin()))
          << a << " below " << b;
    }
  }
}

}  // namespace
}  // namespace quelp::core
