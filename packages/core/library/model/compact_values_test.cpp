#include "core/library/model/compact_values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelp::core {
namespace {

TEST(CompactJsonObject, ReadsBackAsTheObjectItWasMadeOf) {
  const char *texts[] = {
      "{}",
      R"({"rating":3,"readthroughs":[{"finished":"2020-04-24T01:31","id":"01e4m0v7nvk15sdc4mh4njrqjk"}],"status":"read"})",
      R"({"a":-7,"b":1.0,"c":-0.0,"d":2.5e-9,"e":18446744073709551615,"f":null,"g":[true,false,[]],"h":{}})",
      R"({"note":"line\nbreak \"quoted\" \\ tab\t","quote":"“curly” ünïcode \u0001"})",
  };
  // One larger than the room a thread keeps between objects, then a small
  // one after it.
  const std::string large = R"({"note":")" + std::string(100000, 'x') + R"("})";
  std::vector<std::string> all(std::begin(texts), std::end(texts));
  all.insert(all.begin() + 2, large);
  for (const std::string &text : all) {
    auto value = format::parse_json(text);
    ASSERT_TRUE(value && value->is_object()) << text.substr(0, 80);
    const format::JsonObject &object = *value->if_object();
    const CompactJsonObject kept(object);
    EXPECT_EQ(kept.object(), object) << text.substr(0, 80);
    EXPECT_EQ(kept, CompactJsonObject(kept.object())) << text.substr(0, 80);
  }
  EXPECT_EQ(CompactJsonObject().object(), format::JsonObject());
  // Objects that differ, even only in a number's type, are kept apart.
  auto one = [](const char *text) { return CompactJsonObject(*format::parse_json(text)->if_object()); };
  EXPECT_NE(one(R"({"a":1})"), one(R"({"a":1.0})"));
  EXPECT_NE(one(R"({"a":1})"), one(R"({"b":1})"));
  EXPECT_NE(one("{}"), one(R"({"a":null})"));
}

TEST(HashSet, KeepsDigestsAndOtherTextsApart) {
  const std::string lower(64, 'a');
  const std::string upper(64, 'A');  // not lower-case hex: kept as text
  const std::string digits = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // One byte beside the digits' ranges, first or last: no digest either.
  const std::string beside[] = {"/" + digits.substr(1), digits.substr(0, 63) + ":", digits.substr(0, 63) + "`",
                                "g" + digits.substr(1)};
  HashSet set;
  for (const std::string &hash : {digits, lower, upper, std::string("short"), lower}) set.insert(hash);
  for (const std::string &hash : {digits, lower, upper, std::string("short")}) EXPECT_TRUE(set.contains(hash)) << hash;
  for (const std::string &hash : beside) {
    EXPECT_FALSE(set.contains(hash)) << hash;
    HashSet one;
    one.insert(hash);
    EXPECT_EQ(one.texts(), std::vector<std::string>{hash});
    EXPECT_TRUE(one.contains(hash)) << hash;
  }
  EXPECT_FALSE(set.contains(std::string(64, 'b')));
  EXPECT_FALSE(set.contains(std::string(63, 'a')));
  EXPECT_FALSE(set.contains(""));
  EXPECT_EQ(set.texts(), (std::vector<std::string>{digits, upper, lower, "short"}));
  HashSet same;
  for (const std::string &hash : {std::string("short"), upper, lower, digits}) same.insert(hash);
  EXPECT_EQ(set, same);
  same.insert("other");
  EXPECT_NE(set, same);
}

}  // namespace
}  // namespace quelp::core
