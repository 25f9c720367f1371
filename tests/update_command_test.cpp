// `quelp update`, `update --check` and the daily check after a command, run
// on a copy of the built program against the stand-in update server.
// Release archives are made here with tar, xz and sha256sum.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "cli/update.h"
#include "cli/version.h"
#include "format/json.h"
#include "frontend_support.h"
#include "support/http_stand_in.h"

namespace quelp::testing {
namespace {

namespace fs = std::filesystem;

const std::string kNewProgram = "#!/bin/sh\necho 'the new quelp'\n";

class UpdateCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v tar >/dev/null && command -v xz >/dev/null && command -v sha256sum >/dev/null") != 0)
      GTEST_SKIP() << "tar, xz and sha256sum are needed to make release archives (xz-utils, coreutils)";
    install(dir_ / "bin");
  }

  // A copy of the built program at `folder`/quelp, the one that is replaced.
  void install(const std::string& folder) {
    fs::create_directories(folder);
    program_ = folder + "/quelp";
    fs::copy_file(QUELP_BINARY, program_, fs::copy_options::overwrite_existing);
    ::chmod(program_.c_str(), 0750);
  }

  std::string release_path(const std::string& version) const {
    return "/v" + version + "/" + std::string(cli::release_target()) + ".tar.xz";
  }

  // Serves `version` as the newest, with a release archive of the tree's
  // `paths` and its checksum file as sha256sum writes it (or `checksum`).
  void publish(const std::string& version, const std::string& paths = "quelp-9.9.9",
               std::optional<std::string> checksum = std::nullopt) {
    const std::string tree = dir_ / "tree", out = dir_ / "release.tar.xz";
    if (!fs::exists(tree + "/quelp-9.9.9/quelp")) {
      core::testing::write_file(tree + "/quelp-9.9.9/quelp", kNewProgram);
      ::chmod((tree + "/quelp-9.9.9/quelp").c_str(), 0755);
    }
    const std::string command = "cd '" + tree + "' && tar -cJf '" + out + "' " + paths + " && sha256sum '" + out +
                                "' > '" + out + ".sha256'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    server_.route("/latest/version", StandInRoute{.body = version + "\n"});
    server_.route(release_path(version), StandInRoute{.body = core::testing::read_file(out)});
    server_.route(release_path(version) + ".sha256",
                  StandInRoute{.body = checksum.value_or(core::testing::read_file(out + ".sha256"))});
  }

  Outcome quelp(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> extra = {}) {
    QuelpRun run{.args = std::move(args), .cwd = dir_.path(), .env = home_.env(), .binary = program_};
    run.env["QUELP_UPDATE_URL"] = server_.base();
    for (auto& [name, value] : extra) run.env[name] = value;
    return run_quelp(run);
  }

  // Whether the installed copy is still the built program, byte for byte.
  bool unchanged() const { return std::system(("cmp -s '" + program_ + "' '" QUELP_BINARY "'").c_str()) == 0; }

  std::string without_scheme() const { return "127.0.0.1:" + std::to_string(server_.port()); }

  core::testing::TempDir dir_;
  Home home_;
  StandInServer server_;
  std::string program_;
};

TEST_F(UpdateCommand, CheckSaysWhetherANewerVersionIsOut) {
  const std::string current(cli::program_version());
  publish(current);
  Outcome same = quelp({"update", "--check"}, {{"QUELP_UPDATE_URL", server_.base() + "//"}});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.out, "quelp " + current + " is the newest version.\n");
  EXPECT_EQ(server_.targets(), std::vector<std::string>{"/latest/version"});

  publish("9.9.9");
  Outcome newer = quelp({"update", "--check"});
  EXPECT_EQ(newer.out, "quelp 9.9.9 is out; you have " + current + ". Update it with `quelp update`.\n");
  Outcome json = quelp({"update", "--check", "--json"});
  EXPECT_EQ(json.out, "{\n  \"current\": \"" + current + "\",\n  \"latest\": \"9.9.9\",\n  \"newer\": true\n}\n");
  EXPECT_EQ(server_.log().size(), 3u);  // --check never downloads
}

TEST_F(UpdateCommand, RefusesWhatIsNotAVersionAndAnAddressOffThisMachine) {
  for (const std::string text : {"1.2", "1.2.3.4", "1.2.3-a/b", "v1.0.0-\x1b]0;x\x07"}) {
    server_.route("/latest/version", StandInRoute{.body = text});
    Outcome got = quelp({"update"});
    EXPECT_EQ(got.status, 1);
    std::string shown;
    format::JsonWriter(shown).string(text);
    EXPECT_EQ(got.err, "error: " + without_scheme() + " answered with " + shown + ", which isn't a version\n") << text;
  }
  server_.route("/latest/version", StandInRoute{.status = 503, .body = "busy"});
  Outcome busy = quelp({"update", "--check"});
  EXPECT_EQ(busy.err, "error: " + without_scheme() + "/latest/version answered 503 for " + server_.base() +
                          "/latest/version\n");

  const std::size_t asked = server_.log().size();
  Outcome plain = quelp({"update", "--check"}, {{"QUELP_UPDATE_URL", "http://updates.example.org"}});
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.err,
            "error: QUELP_UPDATE_URL isn't an https address: http://updates.example.org\n"
            "hint: Give an https address, or an http one on this machine (127.0.0.1, ::1 or localhost), or unset it.\n");
  EXPECT_EQ(server_.log().size(), asked);

  Outcome unreachable = quelp({"update", "--check"}, {{"QUELP_UPDATE_URL", "http://127.0.0.1:9"}});
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_TRUE(unreachable.err.starts_with("error: Couldn't reach 127.0.0.1:9/latest/version: ")) << unreachable.err;
  EXPECT_TRUE(unreachable.err.ends_with("\nhint: Check that you're online, and try again.\n")) << unreachable.err;
}

TEST_F(UpdateCommand, ReplacesTheProgramKeepingItsPermissionBits) {
  const std::string current(cli::program_version());
  std::string sum;
  publish("9.9.9");
  {
    // The sum in capitals, two spaces and the archive's name after it.
    sum = core::testing::read_file(dir_ / "release.tar.xz.sha256");
    for (std::size_t i = 0; i < 64; ++i) sum[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(sum[i])));
    publish("9.9.9", "quelp-9.9.9", sum);
  }
  Outcome updated = quelp({"update"});
  EXPECT_EQ(updated.status, 0) << updated.err;
  EXPECT_EQ(updated.out, "Updated quelp from " + current + " to 9.9.9.\n");
  EXPECT_EQ(updated.err, "Downloading quelp 9.9.9\u2026\n");
  EXPECT_EQ(core::testing::read_file(program_), kNewProgram);
  struct stat st {};
  ASSERT_EQ(::stat(program_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_FALSE(core::testing::exists(dir_ / "bin/.quelp.quelp-tmp"));
  EXPECT_EQ(server_.targets(), (std::vector<std::string>{"/latest/version", release_path("9.9.9"),
                                                         release_path("9.9.9") + ".sha256"}));
  Outcome run = run_quelp(QuelpRun{.args = {}, .binary = program_});
  EXPECT_EQ(run.out, "the new quelp\n");
}

TEST_F(UpdateCommand, LeavesTheProgramAsItWasWhenTheReleaseIsWrong) {
  core::testing::write_file(dir_ / "tree/links/real", kNewProgram);
  fs::create_symlink("real", dir_ / "tree/links/quelp");
  fs::create_directories(dir_ / "tree/hard");
  fs::create_hard_link(dir_ / "tree/links/real", dir_ / "tree/hard/quelp");
  fs::create_directories(dir_ / "tree/folder/quelp");
  struct Case {
    std::string paths;
    std::optional<std::string> checksum;
    std::string error;
  };
  const std::string mismatch =
      "error: The download doesn't match its checksum, so nothing was replaced\n"
      "hint: Try again; if it happens again, the release may be broken.\n";
  const std::string none = "error: The download has no quelp in it, so nothing was replaced\n";
  const Case cases[] = {
      {"quelp-9.9.9", std::string(64, '0') + "  release.tar.xz\n", mismatch},
      {"quelp-9.9.9", "", mismatch},
      {"links", std::nullopt, none},
      {"links/real hard/quelp", std::nullopt, none},
      {"folder", std::nullopt, none},
  };
  for (const Case& c : cases) {
    publish("9.9.9", c.paths, c.checksum);
    Outcome got = quelp({"update"});
    EXPECT_EQ(got.status, 1) << c.paths;
    EXPECT_EQ(got.err, "Downloading quelp 9.9.9\u2026\n" + c.error) << c.paths;
    EXPECT_TRUE(unchanged()) << c.paths;
  }
  EXPECT_FALSE(core::testing::exists(dir_ / "bin/.quelp.quelp-tmp"));
}

TEST_F(UpdateCommand, SendsAHomebrewInstallToHomebrew) {
  install(dir_ / "Cellar/quelp/0.4.2/bin");
  publish("9.9.9");
  Outcome check = quelp({"update", "--check"});
  EXPECT_TRUE(check.out.ends_with(". Update it with `brew upgrade quelp`.\n")) << check.out;
  Outcome update = quelp({"update"});
  EXPECT_EQ(update.status, 1);
  EXPECT_EQ(update.err,
            "error: This quelp was installed with Homebrew, which updates it\n"
            "hint: Update it to 9.9.9 with `brew upgrade quelp`.\n");
  EXPECT_TRUE(unchanged());
}

TEST_F(UpdateCommand, GivesTheSudoHintInAFolderItCannotWriteTo) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "needs root and setpriv to run quelp as another user in a folder it can't write to";
  // The copy in a folder that only root may write to, run as nobody.
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod((dir_ / "bin").c_str(), 0755);
  ::chmod(program_.c_str(), 0755);
  publish("9.9.9");
  QuelpRun run{.args = {"--reuid=65534", "--regid=65534", "--clear-groups", program_, "update"},
               .cwd = "/",
               .env = home_.env(),
               .binary = "/usr/bin/setpriv"};
  run.env["QUELP_UPDATE_URL"] = server_.base();
  Outcome got = run_quelp(run);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "Downloading quelp 9.9.9\u2026\n"
                     "error: Couldn't replace " + program_ + ": you can't write to " + dir_ / "bin" + "\n"
                     "hint: Run it as an administrator: `sudo quelp update`.\n");
  Outcome still = run_quelp(QuelpRun{.args = {"--version"}, .binary = program_});
  EXPECT_EQ(still.out, "quelp " + std::string(cli::program_version()) + "\n");
}

// The check after a command, at a terminal.
class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override { server_.route("/latest/version", StandInRoute{.body = "9.9.9"}); }

  Outcome on_terminal(std::vector<std::string> args, std::optional<std::string> no_check = std::nullopt) {
    QuelpRun run{.args = std::move(args), .cwd = home_.path(), .env = home_.env()};
    run.env["QUELP_UPDATE_URL"] = server_.base();
    run.env["QUELP_NO_UPDATE_CHECK"] = no_check;
    return run_quelp_on_terminal(run, 100);
  }
  std::size_t asked() const { return server_.log().size(); }
  std::string last_check() const { return home_ / "state/quelp/update.json"; }

  Home home_;
  StandInServer server_;
};

TEST_F(UpdateCheck, MentionsANewerVersionAtMostOnceADay) {
  const std::string notice = "\nquelp 9.9.9 is out; you have " + std::string(cli::program_version()) +
                             ". Update it with `quelp update`.\n";
  Outcome first = on_terminal({"config"});
  EXPECT_EQ(first.status, 0);
  EXPECT_TRUE(first.out.ends_with(notice)) << first.out;
  EXPECT_EQ(asked(), 1u);
  const std::string written = core::testing::read_file(last_check());
  EXPECT_TRUE(written.starts_with("{\"checked\":") && written.ends_with("}\n")) << written;

  Outcome second = on_terminal({"config"});
  EXPECT_EQ(second.out.find("is out"), std::string::npos);
  EXPECT_EQ(asked(), 1u);

  // A check "in the future" (the clock was set back) is due again.
  core::testing::write_file(last_check(), "{\"checked\":99999999999999}\n");
  EXPECT_TRUE(on_terminal({"config"}).out.ends_with(notice));
  EXPECT_EQ(asked(), 2u);

  // A failing command keeps its exit status, and the notice follows its error.
  fs::remove(last_check());
  Outcome failed = on_terminal({"books", "--library", home_ / "nowhere"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.out.find("There's no library in"), std::string::npos) << failed.out;
  EXPECT_TRUE(failed.out.ends_with(notice)) << failed.out;
  EXPECT_EQ(asked(), 3u);
}

TEST_F(UpdateCheck, StaysQuietWhenTurnedOffPipedOrAsked) {
  EXPECT_EQ(on_terminal({"config"}, "1").out.find("is out"), std::string::npos);
  EXPECT_EQ(on_terminal({"config", "--json"}).out.find("is out"), std::string::npos);
  EXPECT_EQ(on_terminal({"update", "--check"}, "").out.find("\nquelp 9.9.9 is out"), std::string::npos);
  QuelpRun piped{.args = {"config"}, .cwd = home_.path(), .env = home_.env()};
  piped.env["QUELP_UPDATE_URL"] = server_.base();
  piped.env["QUELP_NO_UPDATE_CHECK"] = std::nullopt;
  EXPECT_EQ(run_quelp(piped).err, "");
  // `update --check` asked once itself; nothing else asked.
  EXPECT_EQ(asked(), 1u);
  EXPECT_FALSE(core::testing::exists(last_check()));

  // An empty QUELP_NO_UPDATE_CHECK doesn't count; a server that doesn't
  // answer with a version leaves it quiet.
  server_.route("/latest/version", StandInRoute{.body = "1.2"});
  EXPECT_EQ(on_terminal({"config"}, "").out.find("is out"), std::string::npos);
  EXPECT_EQ(asked(), 2u);
}

}  // namespace
}  // namespace quelp::testing
