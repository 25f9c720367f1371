#include "cli/commands/lookup.h"

#include <gtest/gtest.h>

#include "format/json.h"

namespace quelp::cli {
namespace {

TEST(LookupCommandText, FoundValuesAsTheTableShowsThem) {
  const std::string sixty(60, 'a');
  struct Case {
    std::string json;
    std::string shown;
  };
  const Case cases[] = {
      {"null", ""},
      {"\"" + sixty + "\"", sixty},
      {"\"" + sixty + "b\"", std::string(59, 'a') + "\u2026"},
      {"\"\u00e9" + std::string(59, 'a') + "\"", "\u00e9" + std::string(59, 'a')},  // characters, not bytes
      {"\"one\\ttwo\\nthree\"", "one two three"},
      {R"([{"name":"Ann","roles":["aut"]}])", R"([{"name":"Ann","roles":["aut"]}])"},
      {R"(["Science fiction", "Space opera"])", R"(["Science fiction","Space opera"])"},
  };
  for (const Case& c : cases) EXPECT_EQ(found_value_text(format::parse_json(c.json).value()), c.shown) << c.json;
}

TEST(LookupCommandText, OnlyAnAddressOnThisMachineOverridesTheServices) {
  auto with = [](std::optional<std::string> value) {
    return metadata_base_override([value](std::string_view name) -> std::optional<std::string> {
      return name == "QUELP_METADATA_URL" ? value : std::nullopt;
    });
  };
  EXPECT_EQ(with(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(with("").value(), std::nullopt);
  EXPECT_EQ(with("http://127.0.0.1:8080/").value(), "http://127.0.0.1:8080");
  EXPECT_EQ(with("https://localhost/base").value(), "https://localhost/base");
  EXPECT_EQ(with("http://[::1]:9").value(), "http://[::1]:9");
  for (const char* refused : {"http://example.com", "https://openlibrary.org", "file:///tmp", "127.0.0.1:8080",
                              "http://user:secret@127.0.0.1"})
    EXPECT_FALSE(with(refused).has_value()) << refused;
}

}  // namespace
}  // namespace quelp::cli
