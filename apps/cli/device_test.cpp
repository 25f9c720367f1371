#include "cli/device.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/library/model/model.h"
#include "core/platform/test_support.h"

namespace quelp::cli {
namespace {

using core::testing::TempDir;
using core::testing::read_file;
using core::testing::write_file;

TEST(DeviceIdentity, StoredIdentifiersThatCount) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {R"({"id": "cli-abc"})", true},
      {"  {\"id\":\"kobo-n905-x1\", \"theme\": \"dark\"}\n", true},  // other forms and members are fine
      {R"({"id": "CLI-ABC"})", false},
      {R"({"id": "cli--abc"})", false},
      {R"({"id": 5})", false},
      {R"({"name": "cli-abc"})", false},
      {R"({"id": "cli-abc", "id": "cli-abd"})", false},  // the reader would keep only the last
      {R"({"i\u0064": "cli-abc", "id": "cli-abd"})", false},
      {R"(["cli-abc"])", false},
      {R"({"id": "cli-abc"} x)", false},
  };
  for (const Case& c : cases) EXPECT_EQ(read_device_file(c.text).has_value(), c.valid) << c.text;
  EXPECT_FALSE(read_device_file(R"({"id": ")" + std::string(65, 'a') + "\"}").has_value());
}

TEST(DeviceIdentity, NewIdentifiers) {
  EXPECT_EQ(device_id_prefix("cli"), "cli");
  EXPECT_EQ(device_id_prefix("My  Mac!"), "my-mac");
  EXPECT_EQ(device_id_prefix("--"), "device");
  EXPECT_EQ(device_id_prefix(std::string(70, 'a')).size(), 60u);
  // Each byte's lowest five bits pick a character.
  EXPECT_EQ(device_id_from_random("cli", std::string("\x00\x1f\xe0", 3)), "cli-a7a");
}

TEST(DeviceIdentity, MadeOnceThenKept) {
  TempDir state;
  const std::string folder = state / "quelp";
  auto first = load_device_id_in(folder);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->text().size(), 12u);
  EXPECT_EQ(first->text().substr(0, 4), "cli-");
  const std::string file = read_file(folder + "/device.json");
  EXPECT_EQ(file, "{\n  \"id\": \"" + std::string(first->text()) + "\"\n}\n");
  EXPECT_EQ(load_device_id_in(folder)->text(), first->text());

  // A damaged file is replaced silently by a new identity, whole: the old
  // file is renamed over, never truncated and rewritten.
  write_file(folder + "/device.json", "{\"id\": \"cli-");
  struct stat before {}, after {};
  ::stat((folder + "/device.json").c_str(), &before);
  auto replaced = load_device_id_in(folder);
  ASSERT_TRUE(replaced);
  ::stat((folder + "/device.json").c_str(), &after);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(read_device_file(read_file(folder + "/device.json"))->text(), replaced->text());

  // A folder that can't be made is an error, and no identity is given.
  write_file(state / "file", "");
  EXPECT_FALSE(load_device_id_in(state / "file/quelp"));
}

TEST(DeviceIdentity, RegisteredOnlyWhenTheLibraryKnowsItOtherwise) {
  TempDir dir;
  core::testing::ScopedEnv state("XDG_STATE_HOME", dir / "state");  // the library's lock
  write_file(dir / ".quelp/quelp.json", "{\"version\": 1}");
  auto count_lines = [&] {
    std::string log = read_file(dir / ".quelp/cli-abc.jsonl");
    return std::count(log.begin(), log.end(), '\n');
  };
  core::LibraryModel library = core::empty_library_model(dir.path(), *format::parse_device_id("cli-abc"));
  // Known with a model: registered again, plainly.
  library.state.registered_devices[library.device] = core::DeviceRecord{"Command Line", "cli", "MacBook", {}};
  ASSERT_TRUE(register_this_device(library));
  EXPECT_EQ(count_lines(), 2);  // log.started, device.registered
  EXPECT_EQ(library.state.registered_devices[library.device], (core::DeviceRecord{"Command Line", "cli", {}, {}}));
  ASSERT_TRUE(register_this_device(library));
  EXPECT_EQ(count_lines(), 2);
  EXPECT_NE(read_file(dir / ".quelp/cli-abc.jsonl").find("\"data\":{\"name\":\"Command Line\",\"platform\":\"cli\"}}"),
            std::string::npos);
}

}  // namespace
}  // namespace quelp::cli
