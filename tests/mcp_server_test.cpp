// The MCP server of the built program, through pipes: one line in, the lines
// it answers out; and a server whose program file is replaced while it runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "format/json.h"
#include "frontend_support.h"

namespace quelp::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using core::testing::read_file;
using core::testing::write_file;

QuelpRun quelp_run(std::vector<std::string> args, const Home& home, std::string input = "") {
  QuelpRun run;
  run.args = std::move(args);
  run.cwd = home.path();
  run.env = home.env();
  run.input = std::move(input);
  return run;
}

Outcome serve(const Home& home, const std::string& input) { return run_quelp(quelp_run({"mcp"}, home, input)); }

format::JsonValue json(std::string_view text) {
  auto value = format::parse_json(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : format::JsonValue{};
}

TEST(McpServer, AnswersLineByLine) {
  struct Case {
    std::string input;
    std::vector<std::string> out;
  };
  const std::string pong = R"("jsonrpc":"2.0","result":{}})";
  const Case cases[] = {
      {"\n   \n\t\n", {}},
      {"[1,2]\n3\n\"x\"\n{\"method\":\"tools/list\"}\n{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n",
       {}},
      {R"([{"id":1,"method":"ping"}])" "\n", {}},
      {R"({"id":"a","method":"ping"})" "\n", {R"({"id":"a",)" + pong}},
      {R"({"id":null,"method":"ping","jsonrpc":"1.0"})" "\n", {R"({"id":null,)" + pong}},
      {R"({"id":{"z":1,"a":[2.5,"é"]},"method":"ping"})" "\n", {R"({"id":{"a":[2.5,"é"],"z":1},)" + pong}},
      {R"({"id":-7,"method":"ping"})" "\r\n" R"({"id":8,"method":"ping"})",
       {R"({"id":-7,)" + pong, R"({"id":8,)" + pong}},
      {R"({"id":1})" "\n" R"({"id":2,"method":5})" "\n",
       {R"({"error":{"code":-32601,"message":"There's no method "},"id":1,"jsonrpc":"2.0"})",
        R"({"error":{"code":-32601,"message":"There's no method "},"id":2,"jsonrpc":"2.0"})"}},
      {R"({"id":3,"method":"Ping"})" "\n" R"({"id":4,"method":"notifications/initialized"})" "\n",
       {R"({"error":{"code":-32601,"message":"There's no method Ping"},"id":3,"jsonrpc":"2.0"})",
        R"({"error":{"code":-32601,"message":"There's no method notifications/initialized"},"id":4,"jsonrpc":"2.0"})"}},
      {R"({"id":5,"method":"tools/call","params":{"name":"init"}})" "\n",
       {R"({"error":{"code":-32602,"message":"There's no tool called init"},"id":5,"jsonrpc":"2.0"})"}},
      {R"({"id":6,"method":"tools/call","params":{"name":"books","arguments":{"x":1}}})" "\n",
       {R"({"id":6,"jsonrpc":"2.0","result":{"content":[{"text":"books takes no argument “x”","type":"text"}],)"
        R"("isError":true}})"}},
  };
  Home home;
  for (const Case& c : cases) {
    Outcome served = serve(home, c.input);
    EXPECT_EQ(served.status, 0) << c.input;
    EXPECT_EQ(lines_of(served.out), c.out) << c.input;
    EXPECT_EQ(served.err, "") << c.input;
  }

  Outcome bad = serve(home, "{\"id\":1,\n");
  EXPECT_THAT(bad.out, StartsWith(R"({"error":{"code":-32700,"message":"Not JSON: )"));
  EXPECT_THAT(bad.out, HasSubstr(R"(},"id":null,"jsonrpc":"2.0"})" "\n"));
  EXPECT_THAT(bad.out, HasSubstr("line 1 column"));
}

TEST(McpServer, EndsOnTextThatIsNotUtf8) {
  Home home;
  Outcome served = serve(home, "{\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":\"\xff\"}\n{\"id\":3,\"method\":\"ping\"}\n");
  EXPECT_EQ(served.status, 1);
  EXPECT_EQ(lines_of(served.out), std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","result":{}})"});
  EXPECT_EQ(served.err, "error: stream did not contain valid UTF-8\n");
}

std::string quelp_version_line(const Home& home) { return run_quelp(quelp_run({"--version"}, home)).out; }

TEST(McpServer, Initializes) {
  struct Case {
    std::string params;
    std::string version;
  };
  const Case cases[] = {
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2025-11-25"})", "2025-11-25"},
      {R"({"protocolVersion":"2026-01-01"})", "2025-11-25"},
      {R"({"protocolVersion":""})", ""},
      {R"({"protocolVersion":20240101})", "2025-11-25"},
      {"null", "2025-11-25"},
  };
  Home home;
  std::string input;
  for (const Case& c : cases) input += R"({"id":1,"method":"initialize","params":)" + c.params + "}\n";
  input += R"({"id":2,"method":"initialize"})";
  Outcome served = serve(home, input);
  std::vector<std::string> lines = lines_of(served.out);
  ASSERT_EQ(lines.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(json(lines[i]).find("result")->find("protocolVersion")->as_string(), cases[i].version) << cases[i].params;

  format::JsonValue result = *json(lines.back()).find("result");
  EXPECT_EQ(format::to_json(*result.find("capabilities")), R"({"tools":{"listChanged":true}})");
  const std::string& instructions = result.find("instructions")->as_string();
  EXPECT_THAT(instructions, StartsWith("These tools read and change the user's Quelp library: their books,"));
  // The skill follows without its front matter.
  EXPECT_THAT(instructions, HasSubstr("Quelp is the app that keeps it.\n\n# The Quelp library\n"));
  EXPECT_THAT(instructions, ::testing::Not(HasSubstr("metadata:")));
  const format::JsonValue& info = *result.find("serverInfo");
  EXPECT_EQ(info.find("name")->as_string(), "quelp");
  EXPECT_EQ(info.find("title")->as_string(), "Quelp");
  EXPECT_EQ(info.find("version")->as_string(), lines_of(quelp_version_line(home))[0].substr(6));
  const format::JsonValue& icon = info.find("icons")->as_array().at(0);
  EXPECT_EQ(format::to_json(*icon.find("sizes")), R"(["128x128"])");
  EXPECT_THAT(icon.find("src")->as_string(), StartsWith("data:image/png;base64,iVBORw0KGgo"));
  // Keys sorted at every depth, no white space between tokens.
  EXPECT_EQ(lines.back(), format::to_json(json(lines.back())));
}

TEST(McpServer, ListsToolsAndRunsThemOnTheLibraryGiven) {
  Home home;
  const std::string library = home / "Lib";
  ASSERT_EQ(run_quelp(quelp_run({"init", library}, home)).status, 0);
  Outcome served = run_quelp(quelp_run(
      {"--library", library, "mcp"}, home,
      R"({"id":1,"method":"tools/list"})" "\n"
      R"({"id":2,"method":"tools/call","params":{"name":"books"}})" "\n"
      R"({"id":3,"method":"tools/call","params":{"name":"show","arguments":{"book":"Dune"}}})" "\n"));
  std::vector<std::string> lines = lines_of(served.out);
  ASSERT_EQ(lines.size(), 3u) << served.out;
  EXPECT_EQ(json(lines[0]).find("result")->find("tools")->as_array().size(), 48u);
  EXPECT_EQ(lines[1], R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"[]","type":"text"}],"isError":false}})");
  format::JsonValue failed = *json(lines[2]).find("result");
  EXPECT_TRUE(failed.find("isError")->as_bool());
  EXPECT_THAT(failed.find("content")->as_array()[0].find("text")->as_string(), StartsWith("{\"error\":"));

  // The hidden modes print exactly those results.
  Outcome listed = run_quelp(quelp_run({"mcp", "--list-tools"}, home));
  EXPECT_EQ(listed.out, format::to_json(*json(lines[0]).find("result")) + "\n");
  Outcome called = run_quelp(quelp_run({"--library", library, "mcp", "--call", R"({"name":"books"})"}, home));
  EXPECT_EQ(called.out, format::to_json(*json(lines[1]).find("result")) + "\n");
  Outcome unknown = run_quelp(quelp_run({"mcp", "--call", R"({"name":"init"})"}, home));
  EXPECT_EQ(unknown.status, 0);
  EXPECT_EQ(unknown.out, R"({"content":[{"text":"There's no tool called init","type":"text"}],"isError":true})" "\n");
  Outcome not_json = run_quelp(quelp_run({"mcp", "--call", "{nope"}, home));
  EXPECT_EQ(not_json.status, 1);
  EXPECT_THAT(not_json.err, StartsWith("error: The call isn't JSON: key must be a string at line 1 column 2"));
}

TEST(McpServer, GreetsAPersonOnATerminal) {
  Home home;
  std::vector<std::string> env = detail::environment(quelp_run({}, home));
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) detail::exec_quelp(quelp_run({"mcp"}, home), env);
  ASSERT_GT(pid, 0);
  // Ctrl-D at the start of a line ends the terminal's input.
  ASSERT_EQ(::write(master, "\x04", 1), 1);
  std::string shown = detail::read_all(master);
  ::close(master);
  EXPECT_EQ(detail::wait_status(pid), 0);
  EXPECT_THAT(shown,
              HasSubstr("This is Quelp's MCP server. An AI app starts it and talks to it through this input and "
                        "output, so typing here does nothing. To add it to an app, see Quelp's Settings, under "
                        "Command Line.\r\nNo library: This folder isn't in a library. Go to a library's folder, "
                        "pass --library,"));
  EXPECT_THAT(shown, HasSubstr("\r\n\r\nWaiting for an app. Press Ctrl-C to stop.\r\n"));
}

// A server running from a copy of the program, talked to line by line.
class RunningServer {
 public:
  RunningServer(const std::string& program, const std::vector<std::string>& args, const Home& home) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> env = detail::environment(quelp_run({}, home));
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int err = ::open((home / "server-stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, 2);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~RunningServer() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      detail::wait_status(pid_);
    }
  }

  // Sends one line and reads `count` lines back (at most 20 s for each).
  std::vector<std::string> send(const std::string& line, std::size_t count) {
    std::string text = line + "\n";
    EXPECT_EQ(::write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    std::vector<std::string> lines;
    while (lines.size() < count) {
      std::size_t feed = pending_.find('\n');
      if (feed != std::string::npos) {
        lines.push_back(pending_.substr(0, feed));
        pending_.erase(0, feed + 1);
        continue;
      }
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) {
        ADD_FAILURE() << "no answer to " << line;
        break;
      }
      char buffer[65536];
      ssize_t n = ::read(from_, buffer, sizeof buffer);
      if (n <= 0) break;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
    return lines;
  }
  // Ends the input; the exit status, and whether anything more was written.
  int finish(std::string& rest) {
    ::close(to_);
    to_ = -1;
    rest = pending_ + detail::read_all(from_);
    waited_ = true;
    return detail::wait_status(pid_);
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string pending_;
  bool waited_ = false;
};

TEST(McpServer, HandsListsAndCallsToAReplacedProgramFile) {
  Home home;
  const std::string bin = home / "bin";
  ::mkdir(bin.c_str(), 0777);
  const std::string program = bin + "/quelp";
  std::filesystem::copy_file(QUELP_BINARY, program);
  const std::string ping = R"({"id":1,"method":"ping"})";
  const std::string pong = R"({"id":1,"jsonrpc":"2.0","result":{}})";
  const std::string changed = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";

  RunningServer server(program, {"--library", "/the lib", "mcp"}, home);
  EXPECT_EQ(server.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n" + ping, 1),
            std::vector<std::string>{pong});

  // The update: a new file renamed over the old one. It records its
  // arguments and the key it was given, and prints a list of its own.
  const std::string record = home / "record";
  write_file(bin + "/quelp.new",
             "#!/bin/sh\n"
             "printf '%s\\n' \"$@\" >> '" + record + "'\n"
             "echo \"key=$AUDIOBOOKSHELF_API_KEY check=$QUELP_NO_UPDATE_CHECK\" >> '" + record + "'\n"
             "if [ \"$3\" = mcp ] && [ \"$4\" = --list-tools ]; then\n"
             "  [ -e '" + home / "fail" + "' ] && exit 1\n"
             "  echo '{\"tools\":[{\"name\":\"marker\"}],\"more\":1}'\n"
             "else\n"
             "  echo '{\"content\":[{\"text\":\"new\",\"type\":\"text\"}],\"isError\":false}'\n"
             "fi\n");
  ::chmod((bin + "/quelp.new").c_str(), 0755);
  ASSERT_EQ(::rename((bin + "/quelp.new").c_str(), program.c_str()), 0);

  // One notification, before the next line's answer; then no more.
  EXPECT_EQ(server.send(ping, 2), (std::vector<std::string>{changed, pong}));
  EXPECT_EQ(server.send(R"({"id":2,"method":"tools/list"})", 1),
            std::vector<std::string>{R"({"id":2,"jsonrpc":"2.0","result":{"more":1,"tools":[{"name":"marker"}]}})"});
  write_file(home / "fail", "");
  std::vector<std::string> own = server.send(R"({"id":3,"method":"tools/list"})", 1);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(json(own[0]).find("result")->find("tools")->as_array().size(), 48u);

  EXPECT_EQ(server.send(R"({"id":4,"method":"tools/call","params":{"name":"import","arguments":)"
                        R"({"api_key":"k3y","audiobookshelf":"http://127.0.0.1:9"}}})",
                        1),
            std::vector<std::string>{
                R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"new","type":"text"}],"isError":false}})"});
  std::string rest;
  EXPECT_EQ(server.finish(rest), 0);
  EXPECT_EQ(rest, "");
  EXPECT_EQ(read_file(home / "server-stderr"), "");
  EXPECT_EQ(read_file(record),
            "--library\n/the lib\nmcp\n--list-tools\nkey= check=1\n"
            "--library\n/the lib\nmcp\n--list-tools\nkey= check=1\n"
            "--library\n/the lib\nmcp\n--call\n"
            R"({"arguments":{"audiobookshelf":"http://127.0.0.1:9"},"name":"import"})" "\n"
            "key=k3y check=1\n");
}

TEST(McpServer, TellsOfAReplacementMadeBeforeInitializing) {
  Home home;
  const std::string program = home / "quelp";
  std::filesystem::copy_file(QUELP_BINARY, program);
  RunningServer server(program, {"mcp"}, home);
  EXPECT_EQ(server.send(R"({"id":1,"method":"ping"})", 1).size(), 1u);
  ASSERT_EQ(::unlink(program.c_str()), 0);  // gone counts as a change
  EXPECT_EQ(server.send(R"({"id":1,"method":"ping"})", 1).size(), 1u);
  EXPECT_EQ(server.send(R"({"method":"notifications/initialized"})", 1),
            std::vector<std::string>{R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})"});
  // Gone, it gives no answer: the server answers from its own tree.
  std::vector<std::string> own = server.send(R"({"id":2,"method":"tools/list"})", 1);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(json(own[0]).find("result")->find("tools")->as_array().size(), 48u);
  std::string rest;
  EXPECT_EQ(server.finish(rest), 0);
  EXPECT_EQ(rest, "");
}

}  // namespace
}  // namespace quelp::testing
