#include "core/library/disk/rel_path.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace quelp::core {
namespace {

// The components as a path is split into them, compared as lists.
std::vector<std::string> components(std::string_view text) {
  std::vector<std::string> parts;
  if (text.starts_with('/')) parts.emplace_back("/");
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(pos, end - pos);
    if (!piece.empty() && piece != ".") parts.emplace_back(piece);
    pos = end + 1;
  }
  return parts;
}

// Paths order and compare as their lists of components do, bytes above
// 0x7f and below "/" included, whether they are relative or not.
TEST(RelPath, OrdersAsItsComponentsDo) {
  const std::vector<std::string> texts = {
      "",      "/",      "//",     "/a",   "a",     "a/",    "./a",   "a//b/",  "a/b",    "a/./b", "a b",
      "a/b/c", "ab",     "a!/x",   "a/!",  " b",    "!x",    "/ b",   "/a/b",   "/ab",    "/a b",  "..",
      "../a",  "\xc3\xa9", "\x7f",  "A",    "a/b c", "a-b",   "a.b",   "a/b.c",  "a\x01/b", "a/\x01", "/\x01",
      // Long shared starts, differing in every place of an eight-byte run.
      "Adaeze Abernathy/Three", "Adaeze Abernathy Three", "Adaeze Abernathy/Three Drowned", "Adaeze Abernathy!x",
      "Adaeze Abernath/y", "/Adaeze Abernathy/T", "Adaeze Abernathy/Three Drowned/E", "Adaeze Abernathy/Three\xff"};
  for (const std::string &x : texts) {
    const RelPath a = RelPath::from_text(x);
    EXPECT_EQ(a.empty(), components(x).empty()) << x;
    EXPECT_EQ(RelPath::from_text(a.text()), a) << x;
    for (const std::string &y : texts) {
      const RelPath b = RelPath::from_text(y);
      EXPECT_EQ(a <=> b, components(x) <=> components(y)) << "'" << x << "' against '" << y << "'";
      EXPECT_EQ(a == b, components(x) == components(y)) << "'" << x << "' against '" << y << "'";
    }
  }
  EXPECT_EQ(RelPath::from_text("a//./b/").text(), "a/b");
  EXPECT_EQ(RelPath::from_text("/a/b").text(), "/a/b");
  EXPECT_EQ(RelPath::from_text("/").text(), "/");
}

// A lookup finds what the map's own finds, hashed (for many lookups) or
// not, among keys that share long starts or differ only in how they are
// written.
TEST(RelPathLookup, FindsWhatTheMapFinds) {
  std::map<RelPath, int> map;
  for (int i = 0; i < 300; ++i)
    map.emplace(RelPath::from_text("Author " + std::to_string(i % 7) + "/Title " + std::to_string(i)), i);
  map.emplace(RelPath::from_text("/rooted"), -1);
  map.emplace(RelPath::from_text(""), -2);
  const std::vector<std::string> asked = {"Author 3/Title 10", "Author 3//./Title 10/", "Author 3/Title 1",
                                          "Author 4/Title 10", "rooted", "/rooted", "", ".", "Author 6/Title 299",
                                          "Author 6/Title 2990"};
  for (const std::size_t lookups : {std::size_t{1}, map.size()}) {
    const RelPathLookup<int> lookup(map, lookups);
    for (const std::string &text : asked) {
      const RelPath key = RelPath::from_text(text);
      const auto found = map.find(key);
      const auto *entry = lookup.find(key);
      if (found == map.end()) {
        EXPECT_EQ(entry, nullptr) << text << ", " << lookups;
      } else {
        EXPECT_EQ(entry, &*found) << text << ", " << lookups;
      }
    }
  }
  const std::map<RelPath, int> none;
  EXPECT_EQ(RelPathLookup<int>(none, 1000).find(RelPath::from_text("a")), nullptr);
}

}  // namespace
}  // namespace quelp::core
