#include "cli/dirs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <map>

#include "core/platform/test_support.h"

namespace quelp::cli {
namespace {

using core::testing::TempDir;
using core::testing::read_file;
using core::testing::write_file;

TEST(UserFolders, TildeRule) {
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", "/home/ann", 1);
  EXPECT_EQ(expand_home("~"), "/home/ann");
  EXPECT_EQ(expand_home("~//Books"), "/home/ann/Books");
  EXPECT_EQ(expand_home("~/"), "/home/ann");
  EXPECT_EQ(expand_home("~bob/Books"), "~bob/Books");
  EXPECT_EQ(expand_home("Books/~"), "Books/~");
  EXPECT_EQ(expand_home(""), "");
  if (old) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");
}

TEST(UserFolders, CollationLocale) {
  auto locale = [](std::map<std::string, std::string> vars) {
    return collation_locale_from([vars](std::string_view name) -> std::optional<std::string> {
      auto found = vars.find(std::string(name));
      if (found == vars.end()) return std::nullopt;
      return found->second;
    });
  };
  EXPECT_EQ(locale({{"LANG", "C.UTF-8"}}), "en");
  EXPECT_EQ(locale({{"LC_ALL", ""}, {"LANG", "nl_NL.UTF-8"}}), "nl_NL");
  EXPECT_EQ(locale({{"LC_COLLATE", "fr_FR@euro"}, {"LANG", "de_DE"}}), "fr_FR");
  EXPECT_EQ(locale({{"LC_ALL", "POSIX"}, {"LANG", "de_DE"}}), "en");
  EXPECT_EQ(locale({{"LANG", "\xff"}}), "en");
  EXPECT_EQ(locale({}), "en");
}

TEST(UserFolders, ConfigFileReadAndWritten) {
  TempDir dir;
  const std::string path = dir / "quelp/config.json";
  auto missing = read_config_file_at(path);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->settings.empty());

  for (std::string_view bad : {"[]", "\"~/Books\"", "{\"library\": 1", "{} {}"}) {
    write_file(path, bad);
    auto refused = read_config_file_at(path);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message.substr(0, path.size() + 12), path + " isn't valid") << bad;
    EXPECT_EQ(refused.error().hint, "Fix it in a text editor, or set it again with `quelp config set`.");
  }

  write_file(path, "{\"theme\": {\"dark\": true}, \"library\": 7}");
  auto read = read_config_file_at(path);
  ASSERT_TRUE(read);
  EXPECT_FALSE(config_library(*read));  // a number is no library
  read->settings.insert_or_assign("library", format::JsonValue("/srv/Books"));
  // The file is replaced whole, never rewritten in place: a write cut short
  // leaves the old file, not a torn one.
  struct stat before {}, after {};
  ::stat(path.c_str(), &before);
  ASSERT_TRUE(write_config_file_at(path, *read));
  ::stat(path.c_str(), &after);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(read_file(path), "{\n  \"library\": \"/srv/Books\",\n  \"theme\": {\n    \"dark\": true\n  }\n}\n");
  EXPECT_FALSE(core::testing::exists(dir / "quelp/.config.json.quelp-tmp"));
}

}  // namespace
}  // namespace quelp::cli
