#include "format/locator.h"

#include <gtest/gtest.h>

namespace quelp::format {
namespace {

JsonValue json(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : JsonValue();
}

std::string round_trip(std::string_view text) {
  auto l = locator_from_json(json(text));
  EXPECT_TRUE(l) << text << ": " << (l ? "" : l.error().description);
  return l ? to_canonical_json(locator_to_json(*l)) : std::string();
}

TEST(Locator, DefaultsAndWrittenOrder) {
  auto l = locator_from_json(json(R"({"href":"c1.xhtml","locations":{}})"));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->type, "application/xhtml+xml");
  EXPECT_EQ(l->locations.progression, 0.0);
  EXPECT_FALSE(l->title);
  EXPECT_EQ(l->text, Text{});
  EXPECT_EQ(to_canonical_json(locator_to_json(*l)),
            R"({"href":"c1.xhtml","locations":{"progression":0.0},"text":{},"type":"application/xhtml+xml"})");

  const std::pair<const char*, const char*> cases[] = {
      // null optional members read as absent and are not written back
      {R"({"href":"h","title":null,"locations":{"progression":1,"totalProgression":null,"position":null}})",
       R"({"href":"h","locations":{"progression":1.0},"text":{},"type":"application/xhtml+xml"})"},
      // an empty fragment list is not written; an unknown key of the locator is dropped
      {R"({"href":"h","locations":{"fragments":[]},"extra":1})",
       R"({"href":"h","locations":{"progression":0.0},"text":{},"type":"application/xhtml+xml"})"},
      // other keys of locations are kept, x- ones included, sorted with the known ones
      {R"({"href":"h","locations":{"progression":0.5,"cssSelector":"#p","Zed":1,"x-k":[1.5],"position":4294967295,"fragments":["f"],"partialCfi":"/4"}})",
       R"({"href":"h","locations":{"Zed":1,"cssSelector":"#p","fragments":["f"],"partialCfi":"/4","position":4294967295,"progression":0.5,"x-k":[1.5]},"text":{},"type":"application/xhtml+xml"})"},
      // the array form: href, type, title, locations, text
      {R"(["h","text/html",null,{"totalProgression":0.25}])",
       R"({"href":"h","locations":{"progression":0.0,"totalProgression":0.25},"text":{},"type":"text/html"})"},
      {R"(["h","text/html","T",{},["b",null,"a"]])",
       R"({"href":"h","locations":{"progression":0.0},"text":{"after":"a","before":"b"},"title":"T","type":"text/html"})"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(round_trip(in), out) << in;
}

TEST(Locator, Refusals) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"locations":{}})", "missing field `href`"},
      {R"({"href":"h"})", "missing field `locations`"},
      {R"({"href":"h","locations":{},"text":null})", "invalid type: null, expected struct Text"},
      {R"({"href":"h","locations":{"progression":null}})", "invalid type: null, expected f64"},
      {R"({"href":"h","locations":{"fragments":null}})", "invalid type: null, expected a sequence"},
      {R"({"href":"h","locations":{"position":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"href":"h","locations":{"position":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"href":"h","locations":{"position":2.5}})",
       "invalid type: floating point `2.5`, expected u32"},
      {R"({"href":"h","locations":[]})", "invalid type: sequence, expected struct Locations"},
      {R"({"href":1,"locations":{}})", "invalid type: integer `1`, expected a string"},
      {R"({"href":"h","type":null,"locations":{}})", "invalid type: null, expected a string"},
      {"[]", "invalid length 0, expected struct Locator with 5 elements"},
      {R"(["h","t",null])", "invalid length 3, expected struct Locator with 5 elements"},
      {R"(["h","t",null,{},{},1])", "invalid length 6, expected 5 elements in sequence"},
      {"5", "invalid type: integer `5`, expected struct Locator"},
  };
  for (auto [in, message] : cases) {
    auto l = locator_from_json(json(in));
    ASSERT_FALSE(l) << in;
    EXPECT_EQ(l.error().description, message) << in;
  }
}

TEST(ProgressPoint, WrittenAndReadInBothForms) {
  EXPECT_EQ(to_canonical_json(progress_point_to_json({})), "{}");
  EXPECT_EQ(progress_point_from_json(json("{}")), ProgressPoint{});
  EXPECT_EQ(to_canonical_json(progress_point_to_json({0.5, 12})),
            R"({"position":12,"totalProgression":0.5})");
  EXPECT_EQ(progress_point_from_json(json("[0.5,12]")), (ProgressPoint{0.5, 12}));
  EXPECT_EQ(progress_point_from_json(json("[0.5,12,1]")).error().description,
            "invalid length 3, expected 2 elements in sequence");
  EXPECT_EQ(progress_point_from_json(json("null")).error().description,
            "invalid type: null, expected struct ProgressPoint");
}

}  // namespace
}  // namespace quelp::format
