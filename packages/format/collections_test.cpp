#include "format/collections.h"

#include <gtest/gtest.h>

namespace quelp::format {
namespace {

// Folds collection events in order as the library model does: each one
// replaces its key's entry whole.
CollectionEntries fold(std::initializer_list<std::pair<bool, std::string>> events) {
  CollectionEntries entries;
  std::uint64_t sequence = 0;
  for (const auto& [added, name] : events)
    entries[collection_key(name)] = CollectionEntry{name, added, EventRef{*parse_device_id("a"), ++sequence}};
  return entries;
}

using Result = std::map<std::string, std::string>;

TEST(CurrentCollections, TheLastEventForEachKeyDecides) {
  EXPECT_EQ(current_collections(fold({{true, "  Fantasy \t"}})), (Result{{"Fantasy", "Fantasy"}}));
  EXPECT_EQ(current_collections(fold({{true, "Fantasy"}, {false, "Fantasy"}})), Result{});
  EXPECT_EQ(current_collections(fold({{true, "Fantasy"}, {false, " Fantasy"}, {true, "Fantasy "}})),
            (Result{{"Fantasy", "Fantasy"}}));
  EXPECT_EQ(current_collections({}), Result{});
  // A letter with a combining accent and the same letter precomposed share
  // one key; the later event's name is shown.
  const std::string decomposed = "Caf" "e\xcc\x81";
  const std::string precomposed = "Caf" "\xc3\xa9";
  EXPECT_EQ(current_collections(fold({{true, precomposed}, {true, decomposed}})),
            (Result{{precomposed, decomposed}}));
  // Keys come in byte order: upper case before lower case.
  EXPECT_EQ(current_collections(fold({{true, "b"}, {true, "B"}, {true, "a"}})),
            (Result{{"B", "B"}, {"a", "a"}, {"b", "b"}}));
}

}  // namespace
}  // namespace quelp::format
