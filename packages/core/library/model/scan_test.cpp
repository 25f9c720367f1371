#include "core/library/model/scan.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "core/library/model/model.h"
#include "core/library/model/model_test_support.h"
#include "core/platform/test_support.h"

namespace quelp::core {
namespace {

using namespace testing;

TEST(ScanHashes, ContentHashesOfBytesAndFiles) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  TempDir dir;
  // More than one read's worth, so the pieces are joined right.
  const std::string big(200000, 'q');
  write_file(dir / "a", big);
  write_file(dir / "b", big);
  EXPECT_EQ(hash_file(dir / "a"), sha256_hex(big));
  EXPECT_EQ(hash_edition_file_traced(dir / "b"), sha256_hex(big));

  // Links and folders are refused, never followed; a missing file is an I/O error at its path.
  ASSERT_EQ(::symlink((dir / "a").c_str(), (dir / "link").c_str()), 0);
  for (const std::string &path : {dir / "link", dir.path(), dir / "missing"}) {
    auto hash = hash_file(path);
    ASSERT_FALSE(hash) << path;
    EXPECT_TRUE(format::display_format_error(hash.error()).starts_with("I/O error at " + path + ": "));
  }
}

TEST(ScanIssues, UnreadableFilesAreIssuesRelativeToTheRoot) {
  LibraryModel library = empty_library_model("/lib", device("cli-abc"));
  const auto failed = std::expected<int, format::FormatError>(
      std::unexpected(format::FormatError::io("/lib/A/B/Book.md", format::IoError::other("gone"))));
  EXPECT_FALSE(record_io_problem(library, "/lib/A/B/Book.md", failed));
  EXPECT_EQ(take_ok_or_record_problem(library, "/elsewhere/x", failed), std::nullopt);
  EXPECT_EQ(take_ok_or_record_problem(library, "/lib/x", std::expected<int, format::FormatError>(7)), 7);
  ASSERT_EQ(library.issues.size(), 2u);
  EXPECT_EQ(library.issues[0].kind, LibraryIssueKind::Unreadable);
  EXPECT_EQ(library.issues[0].path, "A/B/Book.md");
  EXPECT_EQ(library.issues[0].details, std::vector<std::string>{"I/O error at /lib/A/B/Book.md: gone"});
  EXPECT_EQ(library.issues[1].path, "/elsewhere/x");
}

TEST(ScanFolders, PlaceholdersAndSubfolders) {
  TempDir dir;
  write_file(dir / "Book.md", "");
  write_file(dir / ".Edition.md.icloud", "");
  EXPECT_TRUE(exists_or_in_icloud(dir.path(), "Book.md"));
  EXPECT_TRUE(exists_or_in_icloud(dir.path(), "Edition.md"));
  EXPECT_FALSE(exists_or_in_icloud(dir.path(), "Other.md"));
  // A nested path's placeholder sits beside the file it stands for.
  TempDir nested;
  write_file(nested / "Ebook/.T.epub.icloud", "");
  write_file(nested / ".Ebook/U.epub.icloud", "");
  EXPECT_TRUE(exists_or_in_icloud(nested.path(), "Ebook/T.epub"));
  EXPECT_FALSE(exists_or_in_icloud(nested.path(), "Ebook/U.epub"));

  for (const char *folder : {"b", "a", ".quelp", "x.sdr"}) std::filesystem::create_directories(dir / folder);
  ASSERT_EQ(::symlink((dir / "a").c_str(), (dir / "c").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "Book.md").c_str(), (dir / "d").c_str()), 0);  // a link to a file
  ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "e").c_str()), 0);     // to nothing
  EXPECT_EQ(list_subfolders_sorted(dir.path()), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(list_subfolders_sorted(dir / "missing").empty());
}

}  // namespace
}  // namespace quelp::core
