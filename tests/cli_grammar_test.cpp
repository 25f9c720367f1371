// The built program's command line: what it prints where, and its exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "cli/version.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs quelp with `args` (already quoted for the shell), with no library
// variable and no update check.
Outcome run_quelp(const std::string& args) {
  std::string dir = ::testing::TempDir();
  std::string out = dir + "/quelp-grammar.out", err = dir + "/quelp-grammar.err";
  std::string command = "env -u QUELP_LIBRARY QUELP_NO_UPDATE_CHECK=1 '" QUELP_BINARY "' " + args + " >'" + out +
                        "' 2>'" + err + "' </dev/null";
  int raw = std::system(command.c_str());
  Outcome r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

TEST(CommandLineProgram, VersionHelpRefusalsAndTheDispatcher) {
  Outcome version = run_quelp("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "quelp " + std::string(quelp::cli::program_version()) + "\n");
  EXPECT_EQ(version.err, "");

  Outcome help = run_quelp("help books");
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, StartsWith("List books, narrowed and sorted\n"));

  Outcome bare = run_quelp("");
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_THAT(bare.err, HasSubstr("Usage: quelp [OPTIONS] <COMMAND>"));

  Outcome refused = run_quelp("books --json --plain");
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_THAT(refused.err, StartsWith("error: the argument '--json' cannot be used with '--plain'"));

  // Listing the transforms opens no library.
  Outcome parsed = run_quelp("--json transform --list");
  EXPECT_EQ(parsed.status, 0);
  EXPECT_EQ(parsed.out, "[\n  \"epub3\"\n]\n");
  EXPECT_EQ(parsed.err, "");
}

}  // namespace
