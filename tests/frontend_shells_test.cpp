// Completion scripts loaded into the real shells, and man pages rendered by
// man itself. A shell that isn't installed skips its test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "frontend_support.h"

namespace quelp::testing {
namespace {

using ::testing::HasSubstr;
using core::testing::TempDir;
using core::testing::read_file;
using core::testing::write_file;

bool installed(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command line; its standard output and error, and its status.
Outcome shell(const std::string& command) {
  TempDir dir;
  std::string line = command + " >'" + (dir / "out") + "' 2>'" + (dir / "err") + "' </dev/null";
  int raw = std::system(line.c_str());
  return Outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(dir / "out"), read_file(dir / "err")};
}

class Completions : public ::testing::Test {
 protected:
  std::string script(const std::string& shell_name) {
    Outcome printed = run_quelp(QuelpRun{{"completions", shell_name}, home.path(), home.env(), {}});
    EXPECT_EQ(printed.status, 0) << printed.err;
    EXPECT_EQ(printed.err, "");
    std::string path = dir / ("quelp." + shell_name);
    write_file(path, printed.out);
    return path;
  }
  Home home;
  TempDir dir;
};

TEST_F(Completions, Bash) {
  if (!installed("bash") || !std::ifstream("/usr/share/bash-completion/bash_completion"))
    GTEST_SKIP() << "bash with bash-completion is not installed";
  std::string path = script("bash");
  ASSERT_EQ(shell("bash -n '" + path + "'").status, 0);
  auto complete = [&](const std::string& words, int current) {
    return shell("bash -c 'source /usr/share/bash-completion/bash_completion; source \"" + path +
                 "\"; COMP_WORDS=(" + words + "); COMP_CWORD=" + std::to_string(current) +
                 "; COMP_LINE=\"${COMP_WORDS[*]}\"; COMP_POINT=${#COMP_LINE}; _quelp quelp; "
                 "printf \"%s\\n\" \"${COMPREPLY[@]}\"; complete -p quelp'");
  };
  Outcome top = complete("quelp bo", 1);
  EXPECT_EQ(top.status, 0) << top.err;
  EXPECT_THAT(top.out, HasSubstr("books\ncomplete "));
  EXPECT_THAT(top.out, HasSubstr(" -F _quelp quelp\n"));
  EXPECT_EQ(complete("quelp collections a", 2).out.substr(0, 4), "add\n");
  EXPECT_THAT(complete("quelp books --sort re", 3).out, HasSubstr("read\n"));
  EXPECT_THAT(complete("quelp completions ''", 2).out, HasSubstr("bash\nelvish\nfish\npowershell\nzsh\n"));
  // An option's value is not taken for a subcommand: "--library books"
  // leaves the command at the top.
  EXPECT_THAT(complete("quelp --library books in", 3).out, HasSubstr("init\n"));
  EXPECT_THAT(complete("quelp status Dune --dr", 3).out, HasSubstr("--dry-run\n"));
}

TEST_F(Completions, Zsh) {
  if (!installed("zsh")) GTEST_SKIP() << "zsh is not installed";
  std::string path = script("zsh");
  ASSERT_EQ(shell("cp '" + path + "' '" + (dir / "_quelp") + "'").status, 0);
  ASSERT_EQ(shell("zsh -n '" + path + "'").status, 0);
  Outcome loaded = shell("zsh -f -c 'fpath=(\"" + dir.path() +
                         "\" $fpath); autoload -Uz compinit; compinit -u -D; print -r -- $_comps[quelp]; "
                         "source \"" + path + "\" && whence -w _quelp__collections__add'");
  EXPECT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_EQ(loaded.out, "_quelp\n_quelp__collections__add: function\n");
  EXPECT_EQ(loaded.err, "");
}

TEST_F(Completions, Fish) {
  if (!installed("fish")) GTEST_SKIP() << "fish is not installed";
  std::string path = script("fish");
  auto complete = [&](const std::string& line) {
    return shell("HOME='" + home.path() + "' fish --no-config -c 'source \"" + path + "\"; complete -C \"" + line +
                 "\"'");
  };
  Outcome top = complete("quelp bo");
  EXPECT_EQ(top.status, 0) << top.err;
  EXPECT_THAT(top.out, HasSubstr("books\tList books, narrowed and sorted\n"));
  EXPECT_THAT(complete("quelp collections ").out, HasSubstr("rename\t"));
  // `remove` under collections is not the top-level `remove`.
  EXPECT_THAT(complete("quelp collections remove --").out, HasSubstr("--dry-run"));
  EXPECT_THAT(complete("quelp collections remove --").out, ::testing::Not(HasSubstr("--permanently")));
  EXPECT_THAT(complete("quelp books --sort ").out, HasSubstr("rating\n"));
}

TEST_F(Completions, ElvishAndPowerShellScripts) {
  std::string pwsh = read_file(script("powershell"));
  EXPECT_THAT(pwsh, HasSubstr("Register-ArgumentCompleter -Native -CommandName 'quelp'"));
  EXPECT_THAT(pwsh, HasSubstr("'quelp;collections;add' {"));
  if (!installed("elvish")) GTEST_SKIP() << "elvish is not installed";
  std::string script_text = read_file(script("elvish"));
  // The completer is a function of the interactive editor, which a script
  // run alone doesn't have: it is run here as a plain function, with
  // stand-ins for the editor's two candidate makers.
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
    return text;
  };
  script_text = replace(script_text, "set edit:completion:arg-completer[quelp] = ", "var complete = ");
  script_text = replace(script_text, "edit:complex-candidate", "candidate");
  script_text = replace(script_text, "edit:complete-filename", "filenames");
  std::string test = dir / "test.elv";
  write_file(test, "fn candidate {|text &display=''| echo $text }\nfn filenames {|word| echo FILES }\n" + script_text +
                       "echo ---\n$complete quelp collections ''\necho ---\n$complete quelp books --sort ''\n"
                       "echo ---\n$complete quelp --library ''\n");
  Outcome ran = shell("elvish -norc '" + test + "'");
  EXPECT_EQ(ran.status, 0) << ran.err;
  std::vector<std::string> parts;
  for (std::size_t at = 0; at <= ran.out.size();) {
    std::size_t next = ran.out.find("---\n", at);
    if (next == std::string::npos) next = ran.out.size();
    parts.push_back(ran.out.substr(at, next - at));
    at = next + 4;
  }
  ASSERT_EQ(parts.size(), 4u) << ran.out;
  EXPECT_THAT(parts[1], HasSubstr("\nrename\ndelete\nadd\nremove\nhelp\n"));
  EXPECT_EQ(parts[2], "title\nauthor\nread\nadded\nrating\n");
  EXPECT_EQ(parts[3], "FILES\n");
}

TEST(ManPages, OnePagePerCommandRenderedByMan) {
  Home home;
  TempDir pages;
  Outcome wrote = run_quelp(QuelpRun{{"man", pages / "man1"}, home.path(), home.env(), {}});
  ASSERT_EQ(wrote.status, 0) << wrote.err;
  std::vector<std::string> names;
  DIR* folder = ::opendir((pages / "man1").c_str());
  ASSERT_NE(folder, nullptr);
  while (struct dirent* entry = ::readdir(folder))
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  ::closedir(folder);
  EXPECT_EQ(wrote.err, "Wrote " + std::to_string(names.size()) + " man pages in " + (pages / "man1") + ".\n");
  // The top, 37 visible commands, and their subcommands; none for `man`
  // itself or for any `help`.
  auto has = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) != names.end(); };
  EXPECT_TRUE(has("quelp.1"));
  EXPECT_TRUE(has("quelp-books.1"));
  EXPECT_TRUE(has("quelp-collections-add.1"));
  EXPECT_TRUE(has("quelp-annotations-bookmark.1"));
  EXPECT_FALSE(has("quelp-man.1"));
  EXPECT_FALSE(has("quelp-help.1"));
  EXPECT_FALSE(has("quelp-collections-help.1"));

  if (!installed("man")) GTEST_SKIP() << "man is not installed";
  for (std::string page : {"quelp.1", "quelp-books.1", "quelp-collections-add.1", "quelp-edit.1"}) {
    Outcome shown = shell("MANWIDTH=80 man --warnings -l '" + (pages / "man1/") + page + "'");
    EXPECT_EQ(shown.status, 0) << page;
    EXPECT_EQ(shown.err, "") << page;
    EXPECT_THAT(shown.out, HasSubstr("NAME")) << page;
  }
  Outcome books = shell("MANWIDTH=80 man -l '" + (pages / "man1/quelp-books.1") + "'");
  EXPECT_THAT(books.out, HasSubstr("quelp-books - List books, narrowed and sorted"));
  EXPECT_THAT(books.out, HasSubstr("--sort <SORT>"));
  EXPECT_THAT(books.out, HasSubstr("SYNOPSIS\n       quelp books [OPTIONS]\n"));
}

}  // namespace
}  // namespace quelp::testing
