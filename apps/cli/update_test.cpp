#include "cli/update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>

#include "core/platform/test_support.h"

namespace quelp::cli {
namespace {

namespace fs = std::filesystem;
using core::testing::TempDir;

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto found = vars.find(std::string(name));
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
}

TEST(UpdateVersions, ParseAndCompareAsReleasesAreNumbered) {
  struct Case {
    const char* latest;
    const char* current;
    std::optional<bool> newer;
  };
  const Case cases[] = {
      {"v1.2.3", "1.2.3", false},
      {"vv1.2.4", "1.2.3", true},
      {" 1.2.3\n", "1.2.3-beta", true},
      {"1.2.3-beta", "1.2.3", false},
      {"1.2.3-rc.2", "1.2.3-rc.10", true},
      {"1.2.3-rc.10", "1.2.3-rc.2", false},
      {"1.2.3-rc.1.1", "1.2.3-rc.1", true},
      {"1.10.0", "1.9.9", true},
      {"+1.+2.+3", "1.2.3", false},
      {"18446744073709551615.0.0", "1.0.0", true},
      {"18446744073709551616.0.0", "1.0.0", std::nullopt},
      {"1.2", "1.2.3", std::nullopt},
      {"1.2.3.4", "1.2.3", std::nullopt},
      {"1..3", "1.2.3", std::nullopt},
      {"1.+.3", "1.2.3", std::nullopt},
      {"1.2.x", "1.2.3", std::nullopt},
      {"V1.2.3", "1.2.3", std::nullopt},
      {"1.2.3-a/b", "1.2.3", std::nullopt},
      {"1.2.3-\x1b[2J", "1.2.3", std::nullopt},
      {"2.0.0", "not a version", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(is_newer_version(c.latest, c.current), c.newer) << c.latest;
  std::optional<Version> v = parse_version("v0.4.2-");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->label, "");
}

TEST(UpdateServer, TakesTheTestAddressOnlyWhenItIsHttpsOrOnThisMachine) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string base_or_error;
  };
  const Case cases[] = {
      {{}, "https://quelp.app"},
      {{{"QUELP_UPDATE_URL", ""}}, "https://quelp.app"},
      {{{"QUELP_UPDATE_URL", "https://mirror.example/quelp///"}}, "https://mirror.example/quelp"},
      {{{"QUELP_UPDATE_URL", "http://127.0.0.1:8080/"}}, "http://127.0.0.1:8080"},
      {{{"QUELP_UPDATE_URL", "http://[::1]:8080"}}, "http://[::1]:8080"},
      {{{"QUELP_UPDATE_URL", "http://localhost"}}, "http://localhost"},
      {{{"QUELP_UPDATE_URL", "http://me:pw@mirror.example/"}},
       "QUELP_UPDATE_URL isn't an https address: http://mirror.example/"},
      {{{"QUELP_UPDATE_URL", "file:///srv/quelp"}}, "QUELP_UPDATE_URL isn't an https address: file:///srv/quelp"},
      {{{"QUELP_UPDATE_URL", "ftp://127.0.0.1/"}}, "QUELP_UPDATE_URL isn't an https address: ftp://127.0.0.1/"},
      {{{"QUELP_UPDATE_URL", "mirror.example\x1b"}}, "QUELP_UPDATE_URL isn't an https address: mirror.example\\u001b"},
  };
  for (const Case& c : cases) {
    auto base = update_base_url(env_of(c.vars));
    EXPECT_EQ(base ? *base : base.error().message, c.base_or_error);
    if (!base) {
      EXPECT_EQ(base.error().hint,
                "Give an https address, or an http one on this machine (127.0.0.1, ::1 or localhost), or unset it.");
    }
  }
}

TEST(UpdateInstall, KnowsAHomebrewCellar) {
  EXPECT_TRUE(is_homebrew_install("/opt/homebrew/Cellar/quelp/0.4.2/bin/quelp"));
  EXPECT_TRUE(is_homebrew_install("/home/linuxbrew/.linuxbrew/Cellar//quelp/1.0.0/bin/quelp"));
  EXPECT_FALSE(is_homebrew_install("/usr/local/bin/quelp"));
  EXPECT_FALSE(is_homebrew_install("/opt/Cellar/other/quelp"));
  EXPECT_FALSE(is_homebrew_install("/opt/Cellarium/quelp/bin/quelp"));
  EXPECT_EQ(update_notice("1.0.0", "0.4.2", false), "quelp 1.0.0 is out; you have 0.4.2. Update it with `quelp update`.");
  EXPECT_EQ(update_notice("1.0.0", "0.4.2", true),
            "quelp 1.0.0 is out; you have 0.4.2. Update it with `brew upgrade quelp`.");
}

// Release archives made with tar and xz, as the release is made.
class UpdateRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v tar >/dev/null && command -v xz >/dev/null") != 0)
      GTEST_SKIP() << "tar and xz are needed to make release archives (xz-utils)";
    fs::create_directories(dir_ / "tree");
  }
  void file(const std::string& path, std::string_view content) { core::testing::write_file(dir_ / "tree/" + path, content); }
  // The archive of `paths` inside the tree, in that order.
  std::string archive(const std::string& paths) {
    const std::string out = dir_ / "release.tar.xz";
    const std::string command = "cd '" + dir_ / "tree" + "' && tar -cJf '" + out + "' " + paths;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return core::testing::read_file(out);
  }
  std::string unpacked(const std::string& paths, UnpackCaps caps = {}) {
    auto program = program_from_release(archive(paths), caps);
    return program ? *program : program.error().message;
  }
  TempDir dir_;
};

TEST_F(UpdateRelease, TakesTheFirstRegularFileNamedQuelp) {
  file("quelp-0.5.0/README", "read me");
  file("quelp-0.5.0/bin/quelp", "#!/bin/sh\necho new\n");
  file("other/quelp", "second");
  EXPECT_EQ(unpacked("quelp-0.5.0 other"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(unpacked("quelp-0.5.0/README"), "The download has no quelp in it, so nothing was replaced");
}

TEST_F(UpdateRelease, SkipsLinksFoldersHardLinksAndEmptyFiles) {
  file("real", "the program");
  fs::create_symlink("real", dir_ / "tree/quelp");
  EXPECT_EQ(unpacked("quelp"), "The download has no quelp in it, so nothing was replaced");
  fs::create_directories(dir_ / "tree/folder/quelp");
  EXPECT_EQ(unpacked("folder"), "The download has no quelp in it, so nothing was replaced");
  fs::create_directories(dir_ / "tree/hard");
  fs::create_hard_link(dir_ / "tree/real", dir_ / "tree/hard/quelp");
  EXPECT_EQ(unpacked("real hard/quelp"), "The download has no quelp in it, so nothing was replaced");
  file("empty/quelp", "");
  file("full/quelp", "full");
  EXPECT_EQ(unpacked("empty full"), "full");
}

TEST_F(UpdateRelease, StopsAtItsCapsAndOnWhatIsNotAnXzTar) {
  file("padding", std::string(3 * 1024 * 1024, '\0'));
  file("bin/quelp", std::string(2 * 1024 * 1024, 'q'));
  EXPECT_EQ(unpacked("padding bin", UnpackCaps{.total = 1024 * 1024, .program = 1ull << 30}),
            "Couldn't unpack the download: it unpacks to more than 1 MiB");
  EXPECT_EQ(unpacked("bin", UnpackCaps{.total = 1ull << 30, .program = 1024 * 1024}),
            "Couldn't unpack the download: the quelp in it is larger than 1 MiB");
  EXPECT_EQ(unpacked("bin").size(), 2u * 1024 * 1024);
  auto junk = program_from_release("not an archive at all", UnpackCaps{});
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().message.starts_with("Couldn't unpack the download: ")) << junk.error().message;
}

TEST(UpdateReplace, KeepsThePermissionBitsAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string program = dir / "quelp";
  core::testing::write_file(program, "old");
  ::chmod(program.c_str(), 04750);
  core::testing::write_file(dir / ".quelp.quelp-tmp", "stale");
  ASSERT_TRUE(replace_executable(program, "new program"));
  EXPECT_EQ(core::testing::read_file(program), "new program");
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);  // set-user-ID is never carried over
  EXPECT_FALSE(core::testing::exists(dir / ".quelp.quelp-tmp"));

  auto missing = replace_executable(dir / "gone/quelp", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Couldn't replace " + dir / "gone/quelp" + ": No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().hint, std::nullopt);
}

}  // namespace
}  // namespace quelp::cli
