// The built program on a terminal: table mode, fitted to the terminal's
// width, and styled error labels.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "frontend_support.h"

namespace quelp::testing {
namespace {

using ::testing::HasSubstr;

class OnATerminal : public ::testing::Test {
 protected:
  Outcome quelp(std::vector<std::string> args, unsigned short columns,
                std::map<std::string, std::optional<std::string>> extra = {}) {
    QuelpRun run{std::move(args), home.path(), home.env(), {}};
    for (auto& [name, value] : extra) run.env[name] = value;
    return run_quelp_on_terminal(run, columns);
  }
  Home home;
};

TEST_F(OnATerminal, TablesFitTheTerminalFromFortyColumns) {
  // A library whose path is longer than a narrow terminal.
  const std::string library = home / "a-folder-with-a-long-name/and-another-long-one/Books";
  ASSERT_EQ(run_quelp(QuelpRun{{"init", library}, home.path(), home.env(), {}}).status, 0);
  Outcome set = quelp({"config", "set", "library", library}, 80);
  EXPECT_EQ(set.status, 0);
  EXPECT_EQ(set.out, "Set library to " + library + ".\n");  // table mode: the message alone

  const std::string config_line = home / "config/quelp/config.json";
  Outcome wide = quelp({"config"}, 39);
  EXPECT_EQ(wide.status, 0);
  EXPECT_EQ(wide.out, config_line + "\nSETTING  VALUE\nlibrary  " + library + "\n");

  Outcome narrow = quelp({"config"}, 40);
  EXPECT_EQ(narrow.status, 0);
  std::vector<std::string> lines = lines_of(narrow.out);
  ASSERT_GE(lines.size(), 4u) << narrow.out;
  EXPECT_EQ(lines[0], config_line);
  EXPECT_EQ(lines[1], "SETTING  VALUE");
  std::string value;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    EXPECT_LE(lines[i].size(), 40u) << lines[i];
    EXPECT_NE(lines[i].back(), ' ');
    value += lines[i].substr(9);
  }
  EXPECT_EQ(lines[2].substr(0, 9), "library  ");
  EXPECT_EQ(value, library);
}

TEST_F(OnATerminal, ErrorLabelsAreStyledUnlessNoColor) {
  Outcome styled = quelp({"books"}, 80);
  EXPECT_EQ(styled.status, 1);
  EXPECT_THAT(styled.out, HasSubstr("\x1b[1;31merror:\x1b[0m This folder isn't in a library\n"
                                    "\x1b[1mhint:\x1b[0m Go to a library's folder"));
  Outcome plain = quelp({"books"}, 80, {{"NO_COLOR", ""}});
  EXPECT_EQ(plain.status, 1);
  EXPECT_THAT(plain.out, ::testing::StartsWith("error: This folder isn't in a library\nhint: "));

  // A folder name can't send escape sequences to the terminal.
  Outcome escaped = quelp({"books", "--library", "odd\x1b[2Jname"}, 80, {{"NO_COLOR", ""}});
  EXPECT_THAT(escaped.out, HasSubstr("error: There's no library in odd\\u001b[2Jname\n"));
}

}  // namespace
}  // namespace quelp::testing
