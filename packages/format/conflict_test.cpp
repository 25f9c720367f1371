#include "format/conflict.h"

#include <gtest/gtest.h>

#include <vector>

namespace quelp::format {
namespace {

std::string copy_of(std::string_view file_name, const std::vector<std::string>& names) {
  const std::string* original = original_name_of_conflict_copy(file_name, names);
  return original == nullptr ? "none" : *original;
}

TEST(ConflictCopyNames, TheFourFormsAgainstBookMd) {
  const std::vector<std::string> book = {"Book.md"};
  std::pair<std::string, std::string> cases[] = {
      {"Book.md", "none"},
      {"Book.sync-conflict-2025-01-02-101010-ABCD123.md", "Book.md"},
      {"Book_conflict-2025-01-02-101010.md", "Book.md"},
      {"Book (conflicted copy 2025-01-02 101010).md", "Book.md"},
      {"Book (Laptop's conflicted copy 2025-01-02).md", "Book.md"},
      {"Book (conflicted copy).md", "Book.md"},
      {"Book (2).md", "Book.md"},
      {"Book 2.md", "Book.md"},
      {"Book (copy).md", "none"},
      {"Book ().md", "none"},
      {"Book .md", "none"},
      {"Book 2a.md", "none"},
      {"Book.md.sync-conflict-2025-01-02-101010-ABCD123", "none"},
      {"Book (2).txt", "none"},
      {"Notes (1).md", "none"},
      {"Book (Conflicted Copy).md", "none"},
      {"Book.Sync-Conflict-2025.md", "none"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(copy_of(name, book), expected) << name;
}

TEST(ConflictCopyNames, OtherListsAndSpellings) {
  // A decomposed copy name matches the composed entry; the entry's spelling
  // comes back.
  EXPECT_EQ(copy_of("Cafe\u0301 (1).md", {"Caf\u00E9.md"}), "Caf\u00E9.md");
  EXPECT_EQ(copy_of("Cafe\u0301.md", {"Caf\u00E9.md"}), "none");
  const std::vector<std::string> index = {"library.json"};
  EXPECT_EQ(copy_of("library (1).json", index), "library.json");
  EXPECT_EQ(copy_of("library.sync-conflict-2025-01-02-101010-ABCD123.json", index), "library.json");
  EXPECT_EQ(copy_of("library.json.bak", index), "none");
  EXPECT_EQ(copy_of("notes (1)", {"notes"}), "notes");
  EXPECT_EQ(copy_of("notes 3", {"notes"}), "notes");
  const std::vector<std::string> editions = {"Audio/Edition.md"};
  EXPECT_EQ(copy_of("Audio/Edition (1).md", editions), "Audio/Edition.md");
  EXPECT_EQ(copy_of("Audio/Edition.md", editions), "none");
  EXPECT_EQ(copy_of("Other/Edition (1).md", editions), "none");
  // The last " (" is used.
  EXPECT_EQ(copy_of("A (B) (1).md", {"A (B).md"}), "A (B).md");
  // An earlier form whose name is not listed gives way to a later one: the
  // sync-conflict stem "x" is not listed, the numbered stem is.
  EXPECT_EQ(copy_of("x.sync-conflict-a 2.md", {"x.sync-conflict-a.md"}), "x.sync-conflict-a.md");
  // Of two listed names, the earlier form wins.
  EXPECT_EQ(copy_of("a_conflict-b (1).md", {"a_conflict-b.md", "a.md"}), "a.md");
}

// The copies whose names say a syncing service set them aside, against a
// person's duplicates and those a device of the library names for itself
// when it carries a view file beside the book's own.
TEST(ConflictCopyNames, CopiesSetAsideByAService) {
  std::pair<std::string, bool> cases[] = {
      {"Book.sync-conflict-20261228-083534-K33SJ6K.md", true},
      {"Book.sync-conflict-2025-01-02-101010-ABCD123.md", true},
      {"Ebook/Edition.sync-conflict-20261228-083534-PEERDEV.md", true},
      {"Book_conflict-2025-01-02-101010.md", true},
      {"Book (Laptop's conflicted copy 2025-01-02).md", true},
      {"Book.sync-conflict-20261228-083534-cli-2shzfmkm.md", false},  // carried by a device
      {"Ebook/Edition.sync-conflict-20261228-083534-2-cli-2shzfmkm.md", false},
      {"Book (2).md", false},  // or a person's duplicate
      {"Book 2.md", false},
      {"Book.md", false},
  };
  for (const auto& [name, set_aside] : cases) EXPECT_EQ(is_copy_set_aside_by_a_service(name), set_aside) << name;
}

}  // namespace
}  // namespace quelp::format
