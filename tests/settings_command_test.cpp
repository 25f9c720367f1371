// `quelp settings`, run by the built program on a library made of a settings
// file alone: the display in each output mode, each subcommand's changes and
// errors, what the settings file holds afterwards (keys it doesn't know
// kept), and whether this machine was registered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/platform/test_support.h"
#include "format/json.h"
#include "frontend_support.h"

namespace quelp::testing {
namespace {

namespace fs = std::filesystem;

class SettingsCommand : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(library() + "/.quelp"); }
  std::string library() const { return home / "lib"; }
  std::string settings_path() const { return library() + "/.quelp/quelp.json"; }
  void write_settings(const std::string& json) const { core::testing::write_file(settings_path(), json); }
  format::JsonValue settings() const {
    auto parsed = format::parse_json(core::testing::read_file(settings_path()));
    EXPECT_TRUE(parsed.has_value());
    return parsed ? *parsed : format::JsonValue();
  }
  // Table mode on a terminal (both streams in `out`) unless --plain or
  // --json is given.
  Outcome quelp(std::vector<std::string> args) const {
    const bool table = std::find(args.begin(), args.end(), "--plain") == args.end() &&
                       std::find(args.begin(), args.end(), "--json") == args.end();
    args.insert(args.begin(), {"--library", library()});
    QuelpRun run{std::move(args), home.path(), home.env(), {}};
    return table ? run_quelp_on_terminal(run, 120) : run_quelp(run);
  }
  // Whether anything was written to the library's own logs (this machine's
  // registration).
  bool registered() const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(library() + "/.quelp", ec))
      if (entry.path().extension() == ".jsonl") return true;
    return false;
  }
  bool has_skill_files() const {
    return fs::exists(library() + "/.agents/skills/quelp/SKILL.md") &&
           fs::exists(library() + "/.claude/skills/quelp/SKILL.md");
  }
  Home home;
};

format::JsonValue json(std::string_view text) {
  auto parsed = format::parse_json(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : format::JsonValue();
}

TEST_F(SettingsCommand, ShowsTheDefaultsAndTheSetValuesInEachMode) {
  write_settings(R"({"version": 1})");
  Outcome table = quelp({"settings"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out,
            "Providers   openlibrary, inventaire, applebooks\n"
            "Genres      at most 5 from a provider\n"
            "Excluded    none\n"
            "Renamed     none\n"
            "Transforms  none\n"
            "Skill       on\n");
  EXPECT_EQ(table.err, "");

  write_settings(R"({"version": 1, "settings": {"skill": false, "transforms": {"import": [{"name": "epub3"}]},
      "fetch": {"providers": ["foo", "inventaire", "foo"],
                "genres": {"limit": 2, "exclude": ["Fiction", "Drama"], "rename": {"SF": "Science Fiction", "Bio": "Lives"}}}}})");
  Outcome plain = quelp({"--plain", "settings"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out,
            "Providers\tfoo, inventaire, foo\n"
            "Genres\tat most 2 from a provider\n"
            "Excluded\tFiction, Drama\n"
            "Renamed\tBio as Lives, SF as Science Fiction\n"
            "Transforms\tepub3\n"
            "Skill\toff\n");

  Outcome shown = quelp({"--json", "settings"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out,
            "{\n"
            "  \"providers\": [\n"
            "    {\n      \"name\": \"foo\",\n      \"used\": true\n    },\n"
            "    {\n      \"name\": \"inventaire\",\n      \"used\": true\n    },\n"
            "    {\n      \"name\": \"foo\",\n      \"used\": true\n    },\n"
            "    {\n      \"name\": \"openlibrary\",\n      \"used\": false\n    },\n"
            "    {\n      \"name\": \"applebooks\",\n      \"used\": false\n    }\n"
            "  ],\n"
            "  \"genres\": {\n"
            "    \"limit\": 2,\n"
            "    \"exclude\": [\n      \"Fiction\",\n      \"Drama\"\n    ],\n"
            "    \"rename\": {\n      \"Bio\": \"Lives\",\n      \"SF\": \"Science Fiction\"\n    }\n"
            "  },\n"
            "  \"transforms\": [\n    \"epub3\"\n  ],\n"
            "  \"skill\": false\n"
            "}\n");
  EXPECT_FALSE(registered());
}

// One run per row, each on a fresh library holding `before`; `after` is the
// settings file the run leaves (empty: the file as it was).
struct Case {
  std::string name;
  std::string before;
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
  std::string after;
};

const std::string plain_library = R"({"version": 1, "extra": {"kept": true}})";
const std::string three = R"({"version": 1, "settings": {"fetch": {"providers": ["foo", "openlibrary"],
    "genres": {"limit": 3, "exclude": ["Drama"], "rename": {"SF": "Science Fiction"}}}}})";

const std::string no_provider_hint = "hint: The providers are openlibrary, inventaire, applebooks.\n";
const std::string genres_hint = "hint: Give --limit, --exclude, --rename, --no-exclude, or --no-rename.\n";

const std::vector<Case> cases = {
    {"providers lower-cased, in the given order",
     plain_library,
     {"settings", "providers", "Inventaire", "OPENLIBRARY"},
     0,
     "providers: [\"openlibrary\",\"inventaire\",\"applebooks\"] \u2192 [\"inventaire\",\"openlibrary\"]\n"
     "Changed the library's settings.\n",
     "",
     R"({"extra": {"kept": true}, "settings": {"fetch": {"providers": ["inventaire", "openlibrary"]}}, "version": 1})"},
    {"a provider given twice is kept once; plain mode prints the change alone",
     plain_library,
     {"--plain", "settings", "providers", "inventaire", "inventaire"},
     0,
     "providers\t[\"inventaire\"]\n",
     "",
     R"({"extra": {"kept": true}, "settings": {"fetch": {"providers": ["inventaire"]}}, "version": 1})"},
    {"unknown names stay behind the given ones; the genre rules stay",
     three,
     {"settings", "providers", "inventaire"},
     0,
     "providers: [\"foo\",\"openlibrary\"] \u2192 [\"inventaire\",\"foo\"]\nChanged the library's settings.\n",
     "",
     R"({"settings": {"fetch": {"providers": ["inventaire", "foo"],
         "genres": {"limit": 3, "exclude": ["Drama"], "rename": {"SF": "Science Fiction"}}}}, "version": 1})"},
    {"--none stores an empty list",
     R"({"version": 1})",
     {"settings", "providers", "--none"},
     0,
     "providers: [\"openlibrary\",\"inventaire\",\"applebooks\"] \u2192 []\nChanged the library's settings.\n",
     "",
     R"({"settings": {"fetch": {"providers": []}}, "version": 1})"},
    {"a name that is no provider",
     plain_library,
     {"--plain", "settings", "providers", "openlibrary", "Goodreads"},
     1,
     "",
     "error: There's no provider called \u201cgoodreads\u201d\n" + no_provider_hint,
     ""},
    {"genres without a rule",
     plain_library,
     {"--plain", "settings", "genres", "--dry-run"},
     1,
     "",
     "error: Nothing to change\n" + genres_hint,
     ""},
    {"the limit it already has",
     plain_library,
     {"settings", "genres", "--limit", "5"},
     0,
     "Nothing to change.\n",
     "",
     ""},
    {"the default limit is taken out of the file",
     three,
     {"settings", "genres", "--limit", "5"},
     0,
     "genres: {\"exclude\":[\"Drama\"],\"limit\":3,\"rename\":{\"SF\":\"Science Fiction\"}} \u2192 "
     "{\"exclude\":[\"Drama\"],\"limit\":5,\"rename\":{\"SF\":\"Science Fiction\"}}\n"
     "Changed the library's settings.\n",
     "",
     R"({"settings": {"fetch": {"providers": ["foo", "openlibrary"],
         "genres": {"exclude": ["Drama"], "rename": {"SF": "Science Fiction"}}}}, "version": 1})"},
    {"--exclude replaces the whole list, repeats kept, and keeps the renames",
     three,
     {"--plain", "settings", "genres", "--exclude", "Poetry", "--exclude", "Poetry"},
     0,
     "genres\t{\"exclude\":[\"Poetry\",\"Poetry\"],\"limit\":3,\"rename\":{\"SF\":\"Science Fiction\"}}\n",
     "",
     R"({"settings": {"fetch": {"providers": ["foo", "openlibrary"],
         "genres": {"limit": 3, "exclude": ["Poetry", "Poetry"], "rename": {"SF": "Science Fiction"}}}}, "version": 1})"},
    {"--no-exclude and --no-rename empty the rules",
     three,
     {"--plain", "settings", "genres", "--no-exclude", "--no-rename"},
     0,
     "genres\t{\"limit\":3}\n",
     "",
     R"({"settings": {"fetch": {"providers": ["foo", "openlibrary"], "genres": {"limit": 3}}}, "version": 1})"},
    {"renamings trimmed, a later one for the same genre wins",
     plain_library,
     {"--plain", "settings", "genres", "--rename", " SF = Science Fiction ", "--rename", "Bio=Lives", "--rename",
      "SF=Sci-Fi=Speculative"},
     0,
     "genres\t{\"limit\":5,\"rename\":{\"Bio\":\"Lives\",\"SF\":\"Sci-Fi=Speculative\"}}\n",
     "",
     R"({"extra": {"kept": true}, "settings": {"fetch": {"providers": ["openlibrary", "inventaire", "applebooks"],
         "genres": {"rename": {"Bio": "Lives", "SF": "Sci-Fi=Speculative"}}}}, "version": 1})"},
    {"a renaming without =",
     plain_library,
     {"--plain", "settings", "genres", "--limit", "2", "--rename", "Science Fiction"},
     1,
     "",
     "error: \u201cScience Fiction\u201d isn't a renaming\n"
     "hint: Give the genre and its new name, such as --rename 'SF=Science Fiction'.\n",
     ""},
    {"transform names are exact",
     plain_library,
     {"--plain", "settings", "transforms", "EPUB3"},
     1,
     "",
     "error: There's no transform called \u201cEPUB3\u201d\nhint: The transforms are epub3.\n",
     ""},
    {"a transform given twice runs twice",
     plain_library,
     {"settings", "transforms", "epub3", "epub3"},
     0,
     "transforms: [] \u2192 [\"epub3\",\"epub3\"]\nChanged the library's settings.\n",
     "",
     R"({"extra": {"kept": true}, "settings": {"transforms": {"import": [{"name": "epub3"}, {"name": "epub3"}]}},
         "version": 1})"},
    {"--none takes the transforms key away",
     R"({"version": 1, "settings": {"transforms": {"import": [{"name": "epub3"}]}, "skill": true}})",
     {"settings", "transforms", "--none"},
     0,
     "transforms: [\"epub3\"] \u2192 []\nChanged the library's settings.\n",
     "",
     R"({"settings": {"skill": true}, "version": 1})"},
    {"the skill as it is",
     plain_library,
     {"--plain", "settings", "skill", "on"},
     0,
     "",
     "Nothing to change.\n",
     ""},
    {"a dry run in JSON",
     plain_library,
     {"--json", "settings", "skill", "off", "--dry-run"},
     0,
     "{\n  \"changes\": [\n    {\n      \"field\": \"skill\",\n      \"before\": true,\n      \"after\": false\n"
     "    }\n  ],\n  \"changed\": true,\n  \"dryRun\": true\n}\n",
     "",
     ""},
    {"a dry run in plain mode",
     three,
     {"--plain", "settings", "providers", "applebooks", "--dry-run"},
     0,
     "providers\t[\"applebooks\",\"foo\"]\n",
     "Would change the library's settings. Nothing changed.\n",
     ""},
    {"nothing to change in JSON",
     plain_library,
     {"--json", "settings", "providers", "openlibrary", "inventaire", "applebooks"},
     0,
     "{\n  \"changes\": [],\n  \"changed\": false,\n  \"dryRun\": false\n}\n",
     "",
     ""},
};

TEST_F(SettingsCommand, ChangesOneGroupAndLeavesEverythingElse) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(library());
    fs::create_directories(library() + "/.quelp");
    write_settings(c.before);
    Outcome run = quelp(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    if (c.after.empty()) {
      EXPECT_EQ(core::testing::read_file(settings_path()), c.before);
      EXPECT_FALSE(registered());
    } else {
      EXPECT_EQ(settings(), json(c.after));
      EXPECT_TRUE(registered());
    }
  }
}

TEST_F(SettingsCommand, TheSkillSwitchWritesAndRemovesTheSkillFiles) {
  write_settings(R"({"version": 1, "settings": {"skill": false}})");
  ASSERT_FALSE(has_skill_files());

  Outcome on = quelp({"settings", "skill", "on"});
  ASSERT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.out, "skill: false \u2192 true\nChanged the library's settings.\n");
  EXPECT_EQ(settings(), json(R"({"settings": {"skill": true}, "version": 1})"));
  EXPECT_TRUE(has_skill_files());

  Outcome off = quelp({"settings", "skill", "off"});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(settings(), json(R"({"settings": {"skill": false}, "version": 1})"));
  EXPECT_FALSE(fs::exists(library() + "/.agents/skills/quelp/SKILL.md"));
  EXPECT_FALSE(fs::exists(library() + "/.claude/skills/quelp/SKILL.md"));
}

TEST_F(SettingsCommand, ALibraryOfANewerFormatIsNotWritten) {
  const std::string newer = R"({"version": 2})";
  write_settings(newer);
  Outcome run = quelp({"--plain", "settings", "transforms", "epub3"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, ::testing::StartsWith("error: "));
  EXPECT_EQ(core::testing::read_file(settings_path()), newer);
}

}  // namespace
}  // namespace quelp::testing
