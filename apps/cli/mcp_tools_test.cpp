#include "cli/mcp_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/platform/test_support.h"

namespace quelp::cli {
namespace {

using format::JsonValue;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::span<const CommandDef> tree() { return build_cli_command().subcommands; }

const JsonValue& tool_named(const JsonValue& list, std::string_view name) {
  for (const JsonValue& tool : list.find("tools")->as_array())
    if (tool.find("name")->as_string() == name) return tool;
  static const JsonValue none;
  ADD_FAILURE() << "no tool " << name;
  return none;
}

const JsonValue& property(const JsonValue& tool, std::string_view id) {
  const JsonValue* p = tool.find("inputSchema")->find("properties")->find(id);
  static const JsonValue none;
  if (p == nullptr) ADD_FAILURE() << "no property " << id;
  return p ? *p : none;
}

JsonValue json(std::string_view text) { return *format::parse_json(text); }

TEST(McpTools, ListsEveryCommandButTheFrontEndsOwnInDeclarationOrder) {
  std::vector<std::string> names;
  for (const ToolEntry& entry : tool_entries(tree())) names.push_back(entry.name());
  EXPECT_THAT(names,
              ElementsAre("import", "add", "attach", "kind", "books", "search", "status", "rate", "edit", "lookup",
                          "primary", "transform", "review", "annotations", "annotations_add", "annotations_edit",
                          "annotations_delete", "annotations_bookmark", "readthroughs", "readthroughs_edit", "history",
                          "insights", "show", "authors", "series", "genres", "locations", "publishers", "languages",
                          "collections", "collections_rename", "collections_delete", "collections_add",
                          "collections_remove", "devices", "devices_forget", "tidy", "tidy_accept", "tidy_dismiss",
                          "settings", "settings_providers", "settings_genres", "settings_transforms",
                          "settings_skill", "check", "delete", "remove", "merge"));
}

TEST(McpTools, DescribesATool) {
  JsonValue list = list_mcp_tools(tree());
  const JsonValue& check = tool_named(list, "check");
  EXPECT_EQ(compact_json(*check.find("inputSchema")),
            R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})");
  EXPECT_EQ(check.find("title")->as_string(), "quelp check");

  const JsonValue& rename = tool_named(list, "collections_rename");
  EXPECT_EQ(rename.find("title")->as_string(), "quelp collections rename");
  EXPECT_EQ(compact_json(*rename.find("inputSchema")->find("required")), R"(["name","new_name"])");

  // A flag, a value list, a free value, a repeatable option.
  const JsonValue& status = tool_named(list, "status");
  EXPECT_EQ(compact_json(property(status, "dry_run")),
            R"({"description":"Say what would change, and change nothing","type":"boolean"})");
  EXPECT_EQ(compact_json(*property(status, "status").find("enum")),
            R"(["unread","reading","paused","read","stopped"])");
  EXPECT_EQ(property(status, "status").find("type")->as_string(), "string");
  EXPECT_EQ(compact_json(*property(status, "book").find("type")), R"(["string","number"])");
  const JsonValue& authors = property(tool_named(list, "add"), "authors");
  EXPECT_EQ(compact_json(authors), R"({"description":"Its authors, one --author each","items":{"type":)"
                                   R"(["string","number"]},"type":"array"})");
  // A positional list is an array too.
  EXPECT_EQ(property(tool_named(list, "settings_transforms"), "names").find("type")->as_string(), "array");

  // The description: the long about or about, then the after-help.
  const std::string& add = tool_named(list, "add").find("description")->as_string();
  EXPECT_THAT(add, HasSubstr("to keep track of reading it\n\nExamples:\n  quelp add --isbn"));
  // No hidden or global argument is a tool input.
  for (const JsonValue& tool : list.find("tools")->as_array())
    for (std::string_view id : {"json", "library", "plain", "no_input"})
      EXPECT_EQ(tool.find("inputSchema")->find("properties")->find(id), nullptr) << id;
}

TEST(McpTools, MarksToolsReadOnlyDestructiveAndOpenWorld) {
  JsonValue list = list_mcp_tools(tree());
  auto hint = [&](std::string_view tool, std::string_view which) {
    return tool_named(list, tool).find("annotations")->find(which)->as_bool();
  };
  for (const JsonValue& tool : list.find("tools")->as_array()) {
    const auto* properties = &tool.find("inputSchema")->find("properties")->as_object();
    const std::string& name = tool.find("name")->as_string();
    if (properties->contains("dry_run") || properties->contains("force")) {
      EXPECT_FALSE(hint(name, "readOnlyHint")) << name;
    }
  }
  EXPECT_TRUE(hint("books", "readOnlyHint"));
  EXPECT_TRUE(hint("check", "readOnlyHint"));
  EXPECT_FALSE(hint("review", "readOnlyHint"));

  std::vector<std::string> destructive, open_world;
  for (const JsonValue& tool : list.find("tools")->as_array()) {
    const std::string& name = tool.find("name")->as_string();
    if (hint(name, "destructiveHint")) destructive.push_back(name);
    if (hint(name, "openWorldHint")) open_world.push_back(name);
  }
  EXPECT_THAT(destructive, ElementsAre("import", "annotations_delete", "collections_rename", "collections_delete",
                                       "devices_forget", "settings_providers", "settings_genres",
                                       "settings_transforms", "delete", "remove", "merge"));
  EXPECT_THAT(open_world, ElementsAre("import", "add", "lookup"));
}

TEST(McpTools, ArgumentWords) {
  struct Case {
    std::string_view json;
    std::string_view word;  // empty: refused
  };
  const Case cases[] = {
      {"true", "true"}, {"false", "false"}, {"3", "3"},        {"-1", "-1"},
      {"2.5", "2.5"},   {"2.0", "2.0"},     {"\"3\"", "3"},    {"\" -x 'a b'\\n\"", " -x 'a b'\n"},
      {"1e300", "1e300"}, {"null", ""},     {"[1]", ""},       {"{}", ""},
  };
  for (const Case& c : cases) {
    auto word = argument_word(json(c.json));
    if (c.word.empty()) {
      ASSERT_FALSE(word) << c.json;
      EXPECT_EQ(word.error(), std::string(c.json) + " isn't a value an argument takes");
    } else {
      EXPECT_EQ(word.value_or("(refused)"), c.word) << c.json;
    }
  }
}

TEST(McpTools, CommandLineOfACall) {
  struct Case {
    std::string_view params;
    std::vector<std::string> words;  // empty: the call is refused with `refusal`
    std::string_view refusal = "";
  };
  const Case cases[] = {
      {R"({"name":"collections_rename","arguments":{"name":"Old","new_name":"New","dry_run":true}})",
       {"collections", "rename", "--dry-run", "--", "Old", "New"}},
      {R"({"name":"status","arguments":{"book":"-Dune","status":"read","dry_run":false}})",
       {"status", "--", "-Dune", "read"}},
      {R"({"name":"status","arguments":{"book":"Dune","status":"read","dry_run":null}})",
       {"status", "--", "Dune", "read"}},
      // Each value of a repeatable option is one "--long=value" word.
      {R"({"name":"add","arguments":{"authors":["Ada Marlow","-B"],"title":"Dune","kind":"ebook"}})",
       {"add", "--kind=ebook", "--title=Dune", "--author=Ada Marlow", "--author=-B"}},
      {R"({"name":"add","arguments":{"authors":[]}})", {"add"}},
      {R"({"name":"rate","arguments":{"book":"Dune","stars":3}})", {"rate", "--", "Dune", "3"}},
      {R"({"name":"rate","arguments":{"book":null,"stars":2.0}})", {"rate", "--", "2.0"}},
      {R"({"name":"settings_genres","arguments":{"limit":-1}})", {"settings", "genres", "--limit=-1"}},
      {R"({"name":"settings_transforms","arguments":{"names":["epub3","x"]}})",
       {"settings", "transforms", "--", "epub3", "x"}},
      {R"({"name":"check"})", {"check"}},
      {R"({"name":"check","arguments":[1]})", {"check"}},
      // A flag given anything but true, false or null runs nothing.
      {R"({"name":"status","arguments":{"book":"Dune","status":"read","dry_run":"true"}})",
       {},
       R"("true" isn't a value an argument takes)"},
      {R"({"name":"status","arguments":{"book":"Dune","status":"read","dry_run":1}})",
       {},
       "1 isn't a value an argument takes"},
      {R"({"name":"add","arguments":{"title":null}})", {}, "null isn't a value an argument takes"},
      {R"({"name":"add","arguments":{"title":{"a":1}}})", {}, R"({"a":1} isn't a value an argument takes)"},
      {R"({"name":"add","arguments":{"authors":[["a"]]}})", {}, R"(["a"] isn't a value an argument takes)"},
      {R"({"name":"add","arguments":{"authors":[null]}})", {}, "null isn't a value an argument takes"},
      {R"({"name":"show","arguments":{"book":{}}})", {}, "{} isn't a value an argument takes"},
      // Of several unknown keys the one that sorts first is named.
      {R"({"name":"books","arguments":{"zzz":1,"json":true,"aaa":2}})", {}, "books takes no argument \u201caaa\u201d"},
      {R"({"name":"books","arguments":{"library":"/x"}})", {}, "books takes no argument \u201clibrary\u201d"},
  };
  for (const Case& c : cases) {
    auto prepared = prepare_tool_call(tree(), json(c.params));
    ASSERT_TRUE(prepared) << c.params;
    if (c.refusal.empty()) {
      ASSERT_TRUE(*prepared) << c.params << ": " << compact_json(prepared->error());
      EXPECT_EQ((*prepared)->words, c.words) << c.params;
    } else {
      ASSERT_FALSE(*prepared) << c.params;
      EXPECT_EQ(compact_json(prepared->error()),
                compact_json(tool_call_result(std::string(c.refusal), std::nullopt, true)))
          << c.params;
    }
  }
}

TEST(McpTools, NamesNoToolOutsideTheList) {
  for (std::string_view params : {R"({"name":"init"})", R"({"name":"devices_sync"})", R"({"name":"config_set"})",
                                  R"({"name":"collections rename"})", R"({"name":""})", "null", R"({"name":3})"}) {
    auto prepared = prepare_tool_call(tree(), json(params));
    ASSERT_FALSE(prepared) << params;
    EXPECT_EQ(prepared.error().code, -32602);
    EXPECT_THAT(prepared.error().message, ::testing::StartsWith("There's no tool called ")) << params;
  }
  EXPECT_EQ(prepare_tool_call(tree(), json(R"({"name":"init"})")).error().message, "There's no tool called init");
}

TEST(McpTools, AnApiKeyTravelsInTheEnvironment) {
  auto prepared = prepare_tool_call(
      tree(), json(R"({"name":"import","arguments":{"audiobookshelf":"http://127.0.0.1:1","api_key":"s3cret"}})"));
  ASSERT_TRUE(prepared && *prepared);
  for (const std::string& word : (*prepared)->words) EXPECT_THAT(word, ::testing::Not(HasSubstr("s3cret")));
  EXPECT_THAT((*prepared)->env, ElementsAre(std::pair<std::string, std::string>{"AUDIOBOOKSHELF_API_KEY", "s3cret"}));
  // Refused like any other option's value.
  prepared = prepare_tool_call(tree(), json(R"({"name":"import","arguments":{"api_key":null}})"));
  ASSERT_TRUE(prepared);
  EXPECT_FALSE(*prepared);
}

// A program that prints what a test asks for.
class FakeProgram {
 public:
  explicit FakeProgram(std::string_view script) {
    core::testing::write_file(path(), "#!/bin/sh\n" + std::string(script) + "\n");
    ::chmod(path().c_str(), 0755);
  }
  std::string path() const { return dir_ / "quelp"; }
  std::string file(std::string_view name) const { return dir_ / name; }

 private:
  core::testing::TempDir dir_;
};

ChildRun child(std::string program, std::size_t cap = kChildOutputCap,
               std::vector<std::pair<std::string, std::string>> env = {}) {
  ChildRun run;
  run.program = std::move(program);
  run.output_cap = cap;
  run.env = std::move(env);
  return run;
}

TEST(McpTools, RunsChildrenAndCapturesBothOutputs) {
  // A megabyte on standard error before anything on standard output.
  FakeProgram chatty("head -c 1048576 /dev/zero | tr '\\0' e >&2; echo done");
  ChildOutcome outcome = run_child(child(chatty.path()));
  EXPECT_EQ(outcome.end, ChildEnd::Exited);
  EXPECT_EQ(outcome.out, "done\n");
  EXPECT_EQ(outcome.err.size(), 1048576u);

  FakeProgram killed("echo partial; kill -KILL $$");
  outcome = run_child(child(killed.path()));
  EXPECT_EQ(outcome.end, ChildEnd::Signalled);
  EXPECT_EQ(outcome.status, 9);
  EXPECT_EQ(compact_json(child_call_result(outcome)), compact_json(tool_call_result("partial", std::nullopt, true)));

  outcome = run_child(child(chatty.file("missing")));
  EXPECT_EQ(outcome.end, ChildEnd::NotStarted);
  EXPECT_EQ(compact_json(child_call_result(outcome)),
            compact_json(tool_call_result("Couldn't run quelp: No such file or directory (os error 2)", std::nullopt,
                                          true)));

  // Past the cap the child is stopped, even one that would never end.
  FakeProgram endless("yes");
  outcome = run_child(child(endless.path(), 4096));
  EXPECT_EQ(outcome.end, ChildEnd::OutputTooLarge);
  EXPECT_EQ(compact_json(child_call_result(outcome)),
            compact_json(tool_call_result("quelp printed more than 256 MiB, so its output was cut off", std::nullopt,
                                          true)));

  // Standard input is the null device; the variables asked for are set.
  FakeProgram reader("cat; printf '%s' \"$QUELP_X\"");
  outcome = run_child(child(reader.path(), kChildOutputCap, {{"QUELP_X", "set"}}));
  EXPECT_EQ(outcome.out, "set");
}

TEST(McpTools, CallResults) {
  struct Case {
    std::string_view script;
    std::string_view result;
  };
  const Case cases[] = {
      // A JSON object is also the structured content, as a value.
      {R"(printf ' {"b": 1, "a": "\303\251"}\n')",
       R"({"content":[{"text":"{\"b\": 1, \"a\": \"é\"}","type":"text"}],"isError":false,)"
       R"("structuredContent":{"a":"é","b":1}})"},
      {R"(echo '[1, 2]')", R"({"content":[{"text":"[1, 2]","type":"text"}],"isError":false})"},
      {R"(echo note >&2)", R"({"content":[{"text":"note","type":"text"}],"isError":false})"},
      {R"(echo '{"error":"no"}' >&2; echo out; exit 1)",
       R"({"content":[{"text":"{\"error\":\"no\"}","type":"text"}],"isError":true})"},
      {R"(echo '{"a":1}'; exit 1)", R"({"content":[{"text":"{\"a\":1}","type":"text"}],"isError":true})"},
      // Bytes that aren't UTF-8 become replacement characters.
      {R"(printf 'a\377b')", "{\"content\":[{\"text\":\"a\xef\xbf\xbd" "b\",\"type\":\"text\"}],\"isError\":false}"},
  };
  for (const Case& c : cases) {
    FakeProgram program(c.script);
    auto result = call_mcp_tool(tree(), program.path(), std::nullopt, json(R"({"name":"check"})"));
    ASSERT_TRUE(result);
    EXPECT_EQ(compact_json(*result), c.result) << c.script;
  }
}

TEST(McpTools, RunsTheChildWithTheGlobalOptionsAndTheCallsWords) {
  FakeProgram program(R"(for a in "$@"; do printf '[%s]' "$a"; done; printf ' %s %s' "$QUELP_NO_UPDATE_CHECK" "$AUDIOBOOKSHELF_API_KEY")");
  auto result = call_mcp_tool(tree(), program.path(), "/my lib",
                              json(R"({"name":"import","arguments":{"dry_run":true,"api_key":"k e y"}})"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->find("content")->as_array()[0].find("text")->as_string(),
            "[--json][--no-input][--library][/my lib][import][--dry-run] 1 k e y");
}

}  // namespace
}  // namespace quelp::cli
