// Help pages: golden files for the top-level help, a command's long help and
// a command with examples; then what each form of help shows or leaves out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/golden_test_support.h"
#include "cli/grammar/convert.h"
#include "cli/grammar/help.h"

namespace quelp::cli {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using Env = std::map<std::string, std::string>;

// What quelp prints for a request for help.
std::string help_of(std::vector<std::string> words, const Env& env = {}) {
  auto result = parse_command_line(words, [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  if (result) return "(parsed)";
  EXPECT_EQ(result.error().kind, ParseErrorKind::DisplayHelp);
  EXPECT_EQ(result.error().exit_status(), 0);
  return result.error().text;
}

void expect_golden(const std::string& name, const std::string& actual) {
  testing::expect_golden("help/" + name, actual);
}

TEST(Help, GoldenPages) {
  expect_golden("quelp.txt", help_of({"--help"}));
  expect_golden("books.txt", help_of({"books", "--help"}));
  expect_golden("edit.txt", help_of({"edit", "--help"}));
}

TEST(Help, TheSamePageByEveryRoad) {
  EXPECT_EQ(help_of({"help", "books"}), help_of({"books", "--help"}));
  EXPECT_EQ(help_of({"help", "collections", "add"}), help_of({"collections", "add", "--help"}));
  EXPECT_EQ(help_of({"collections", "help", "add"}), help_of({"collections", "add", "-h"}));
  EXPECT_EQ(help_of({"-h"}), help_of({"--help"}));
  EXPECT_EQ(help_of({"help"}), help_of({"--help"}));
  // No arguments at all: the same page, but as a refusal on standard error.
  auto bare = parse_command_line({}, [](std::string_view) { return std::nullopt; });
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().text, help_of({"--help"}));
  EXPECT_FALSE(bare.error().to_stdout());
  EXPECT_EQ(bare.error().exit_status(), 2);
}

TEST(Help, ShortAndLongForms) {
  std::string brief = help_of({"add", "-h"});
  EXPECT_THAT(brief, HasSubstr("[default: print] [possible values: print, ebook, audiobook]"));
  EXPECT_THAT(brief, HasSubstr("Print help (see more with '--help')"));
  std::string full = help_of({"add", "--help"});
  EXPECT_THAT(full, HasSubstr("[default: print]\n\n          Possible values:\n          - print:     On paper\n"
                              "          - ebook\n          - audiobook\n"));
  EXPECT_THAT(full, HasSubstr("Print help (see a summary with '-h')"));

  EXPECT_THAT(help_of({"collections", "--help"}),
              HasSubstr("change them\n\nWith a command, makes, renames, or deletes a collection"));
  EXPECT_THAT(help_of({"collections", "-h"}), Not(HasSubstr("With a command")));
  EXPECT_THAT(help_of({"collections", "-h"}),
              HasSubstr("Usage: quelp collections [OPTIONS]\n       quelp collections <COMMAND>\n"));
}

TEST(Help, WhatEachPageShowsOrHides) {
  EXPECT_THAT(help_of({"readthroughs", "edit", "--help"}), EndsWith("stop the book with quelp status.\n"));
  EXPECT_THAT(help_of({"readthroughs", "--help"}), Not(HasSubstr("Examples:")));

  std::string mcp = help_of({"mcp", "--help"});
  EXPECT_THAT(mcp, Not(HasSubstr("--list-tools")));
  EXPECT_THAT(mcp, Not(HasSubstr("--call")));

  // The API key's variable is named, its value never shown; the Kobo's is.
  std::string import = help_of({"import", "--help"}, {{"AUDIOBOOKSHELF_API_KEY", "s3cret-key"}});
  EXPECT_THAT(import, HasSubstr("[env: AUDIOBOOKSHELF_API_KEY]"));
  EXPECT_THAT(import, Not(HasSubstr("s3cret-key")));
  EXPECT_LT(import.find("\nCalibre:\n"), import.find("\nAudiobookshelf:\n"));
  EXPECT_LT(import.find("\nAudiobookshelf:\n"), import.find("\nApple Books:\n"));
  EXPECT_THAT(import, EndsWith("also from Kobo Utilities'\nsettings.\n"));
  EXPECT_THAT(help_of({"devices", "sync", "-h"}, {{"QUELP_KOBO", "/Volumes/KOBO"}}),
              HasSubstr("[env: QUELP_KOBO=/Volumes/KOBO]"));

  // Globals of every command above, then the help flag; the version only on top.
  std::string accept = help_of({"tidy", "accept", "-h"});
  EXPECT_LT(accept.find("--dry-run"), accept.find("--rule <RULE>"));
  EXPECT_LT(accept.find("--rule <RULE>"), accept.find("--library <FOLDER>"));
  EXPECT_THAT(accept, Not(HasSubstr("--version")));
  EXPECT_THAT(help_of({"annotations", "add", "-h"}),
              HasSubstr("Usage: quelp annotations add [OPTIONS] <--text <TEXT>|--locator <JSON>> <BOOK>\n"));
}

// The examples block of the top-level help: a command of up to 34 characters
// has its description in column 39, a longer one has it on the next line.
TEST(Help, TopLevelExamplesAreAligned) {
  std::string_view after = build_cli_command().after_help;
  std::string_view examples = after.substr(0, after.find("\n\n"));
  std::istringstream lines{std::string(examples)};
  std::string line, previous;
  std::getline(lines, line);
  ASSERT_EQ(line, "Examples:");
  int count = 0;
  while (std::getline(lines, line)) {
    if (line.starts_with("  quelp ")) {
      ++count;
      std::size_t gap = line.find("   ");
      if (gap == std::string::npos) {
        EXPECT_GT(line.size() - 2, 34u) << line;
      } else {
        EXPECT_LE(gap - 2, 34u) << line;
        EXPECT_EQ(line.find_first_not_of(' ', gap), 38u) << line;
      }
    } else {
      EXPECT_EQ(line.find_first_not_of(' '), 38u) << line;
      EXPECT_EQ(previous.find("   "), std::string::npos) << previous;
    }
    previous = line;
  }
  EXPECT_EQ(count, 19);
  EXPECT_THAT(after, EndsWith("\n\nMore at " + std::string(kDocumentationAddress) + "."));

  std::string_view insights = find_subcommand(build_cli_command(), "insights")->after_help;
  EXPECT_EQ(insights.find("This year against last year") - insights.find("  quelp insights "),
            insights.find("Time spent on her books") - insights.find("  quelp insights --author"));
}

}  // namespace
}  // namespace quelp::cli
