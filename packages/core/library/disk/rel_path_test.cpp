#include "core/library/disk/rel_path.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quelp::core
