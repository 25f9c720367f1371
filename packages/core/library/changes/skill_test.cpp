#include "core/library/changes/skill.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/library/model/model.h"
#include "core/platform/test_support.h"
#include "format/id.h"

namespace quelp::core {
namespace {

using testing::TempDir;
using testing::exists;
using testing::read_file;
using testing::write_file;

TEST(Skill, TheTextDeclaresTheCurrentVersion) {
  EXPECT_EQ(skill_file_version(skill_text()), current_skill_version);
  EXPECT_TRUE(skill_text().starts_with("---\nname: quelp\ndescription: "));
  // The eight parts, in order.
  std::size_t at = 0;
  for (std::string_view heading : {"\n# ", "\n## What's where", "\n## Rules", "\n## Reading", "\n## Changing `Book.md`",
                                   "\n## Changing an edition's annotations", "\n## Links to the app",
                                   "\n## The CLI, `quelp`"}) {
    std::size_t found = skill_text().find(heading, at);
    ASSERT_NE(found, std::string_view::npos) << heading;
    at = found + 1;
  }
}

TEST(Skill, VersionsInFrontMatter) {
  auto version = [](std::string_view value) {
    return skill_file_version("---\nname: x\nmetadata:\n  other: 1\n  version: " + std::string(value) + "\n---\nbody\n");
  };
  EXPECT_EQ(version("3"), 3u);
  EXPECT_EQ(version("'3'"), 3u);
  EXPECT_EQ(version("\"3\""), 3u);
  EXPECT_EQ(version("+3"), 3u);
  EXPECT_EQ(version("4294967295"), 4294967295u);
  for (std::string_view none : {"3.0", "three", "+", "-", "", "-3", "4294967296"})
    EXPECT_EQ(version(none), std::nullopt) << none;
  EXPECT_EQ(skill_file_version("---\nmetadata:\r\n  version: 2\r\n---\n"), 2u);
  EXPECT_EQ(skill_file_version("---\nversion: 3\n---\n"), std::nullopt);          // not inside metadata
  EXPECT_EQ(skill_file_version("---\nmetadata:\nname: x\n  version: 3\n---\n"), std::nullopt);
  EXPECT_EQ(skill_file_version("# My own notes\n"), std::nullopt);
  EXPECT_EQ(skill_file_version("---\nmetadata:\n  version: 3\n"), std::nullopt);  // never closed
}

class SkillFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir / ".quelp/quelp.json", "{\"version\": 1}");
    library = empty_library_model(dir.path(), *format::parse_device_id("cli-abc"));
  }
  std::string agents() const { return dir / ".agents/skills/quelp/SKILL.md"; }
  std::string claude() const { return dir / ".claude/skills/quelp/SKILL.md"; }
  TempDir dir;
  LibraryModel library;
};

TEST_F(SkillFiles, WrittenReplacedAndKept) {
  write_file(claude(), "---\nmetadata:\n  version: 2\n---\nold\n");
  write_file(dir / ".claude/skills/quelp/extra.txt", "stray");
  ASSERT_TRUE(install_skill_files(library));
  EXPECT_EQ(read_file(agents()), skill_text());
  EXPECT_EQ(read_file(claude()), skill_text());
  EXPECT_FALSE(exists(dir / ".claude/skills/quelp/extra.txt"));

  // A newer skill and the user's own file stay as they are; strays go anyway.
  write_file(agents(), "---\nmetadata:\n  version: 4\n---\nnewer\n");
  write_file(claude(), "My own instructions\n");
  write_file(dir / ".claude/skills/quelp/notes.md", "stray");
  ASSERT_TRUE(install_skill_files(library));
  EXPECT_EQ(read_file(agents()), "---\nmetadata:\n  version: 4\n---\nnewer\n");
  EXPECT_EQ(read_file(claude()), "My own instructions\n");
  EXPECT_FALSE(exists(dir / ".claude/skills/quelp/notes.md"));
}

TEST_F(SkillFiles, TurnedOffRemovesOnlyTheProgramsOwn) {
  ASSERT_TRUE(install_skill_files(library));
  write_file(dir / ".claude/settings.json", "{}");
  library.settings.skill = false;
  ASSERT_TRUE(install_skill_files(library));
  EXPECT_FALSE(exists(dir / ".agents"));  // emptied up to the root
  EXPECT_FALSE(exists(dir / ".claude/skills"));
  EXPECT_TRUE(exists(dir / ".claude/settings.json"));

  write_file(agents(), "My own instructions\n");
  ASSERT_TRUE(install_skill_files(library));
  EXPECT_TRUE(exists(agents()));
}

TEST_F(SkillFiles, NothingInALibraryOfANewerFormat) {
  library.writable = false;
  ASSERT_TRUE(install_skill_files(library));
  EXPECT_FALSE(exists(dir / ".agents"));
}

}  // namespace
}  // namespace quelp::core
