#include "format/records.h"

#include <gtest/gtest.h>

namespace quelp::format {
namespace {

JsonValue json(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : JsonValue();
}

std::string changes_round_trip(std::string_view text) {
  auto c = metadata_changes_from_json(json(text));
  EXPECT_TRUE(c) << text << ": " << (c ? "" : c.error().description);
  return c ? to_canonical_json(metadata_changes_to_json(*c)) : std::string();
}

TEST(MetadataChanges, ClearingChangesAndLenientForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"{}", "{}"},
      {"[]", "{}"},
      // null means unchanged; empty values clear and are written as such
      {R"({"subtitle":null})", "{}"},
      {R"({"subtitle":"","genres":[],"identifiers":{},"creators":[]})",
       R"({"creators":[],"genres":[],"identifiers":{},"subtitle":""})"},
      {R"(["T"])", R"({"title":"T"})"},
      // the last of a repeated key, unknown keys skipped, x- schemes removed by the line reader
      {R"({"title":"A","title":"B","rating":5})", R"({"title":"B"})"},
      // creators: roles only when not empty; series positions as floats
      {R"({"creators":[{"name":"N"},["M",["aut","nrt"],"M, F"]],"series":[{"name":"S","position":2},["T"]]})",
       R"({"creators":[{"name":"N"},{"fileAs":"M, F","name":"M","roles":["aut","nrt"]}],"series":[{"name":"S","position":2.0},{"name":"T"}]})"},
      {R"({"locations":[{"name":"Paris","wikidata":"Q90"},["Rome"]],"cover":"c"})",
       R"({"cover":"c","locations":[{"name":"Paris","wikidata":"Q90"},{"name":"Rome"}]})"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(changes_round_trip(in), out) << in;
}

TEST(MetadataChanges, Refusals) {
  const std::pair<const char*, const char*> cases[] = {
      {R"([null,null,null,null,null,null,null,null,null,null,null,null,null,null])", "invalid length 14, expected 13 elements in sequence"},
      {R"({"creators":[{"name":"N","roles":null}]})", "invalid type: null, expected a sequence"},
      {R"({"creators":[[]]})", "invalid length 0, expected struct Creator with 3 elements"},
      {R"({"creators":[{"roles":["aut"]}]})", "missing field `name`"},
      {R"({"series":[{"name":"S","position":"2"}]})", "invalid type: string \"2\", expected f64"},
      {R"({"series":[[]]})", "invalid length 0, expected struct Series with 2 elements"},
      {R"({"locations":[[]]})", "invalid length 0, expected struct Location with 2 elements"},
      {R"({"identifiers":{"isbn":9}})", "invalid type: integer `9`, expected a string"},
      {R"({"identifiers":[]})", "invalid type: sequence, expected a map"},
      {R"({"genres":"Fantasy"})", "invalid type: string \"Fantasy\", expected a sequence"},
      {R"({"title":5})", "invalid type: integer `5`, expected a string"},
      {"true", "invalid type: boolean `true`, expected struct MetadataChanges"},
  };
  for (auto [in, message] : cases) {
    auto c = metadata_changes_from_json(json(in));
    ASSERT_FALSE(c) << in;
    EXPECT_EQ(c.error().description, message) << in;
  }
}

TEST(EventRefs, ReferencesAndAppliedTransforms) {
  EventRef seven{*parse_device_id("kobo-1"), 7};
  EXPECT_EQ(event_ref_from_json(json(R"(["kobo-1",7])")), seven);
  EXPECT_EQ(event_ref_from_json(json(R"({"sequence":7,"device":"kobo-1"})")), seven);
  EXPECT_EQ(to_canonical_json(event_ref_to_json(seven)), R"({"device":"kobo-1","sequence":7})");
  const std::pair<const char*, const char*> refused[] = {
      {R"({"device":"a","sequence":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"device":"a","sequence":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"device":"Kobo","sequence":1})", "invalid device ID: \"Kobo\""},
      {R"(["a"])", "invalid length 1, expected struct EventRef with 2 elements"},
      {R"({"device":"a"})", "missing field `sequence`"},
  };
  for (auto [in, message] : refused) {
    auto r = event_ref_from_json(json(in));
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().description, message) << in;
  }
  auto transforms = applied_transform_list_from_json(json(R"([[["a",3],"epub3",1]])"));
  ASSERT_TRUE(transforms);
  EXPECT_EQ(to_canonical_json(applied_transform_to_json(transforms->front())),
            R"({"name":"epub3","request":{"device":"a","sequence":3},"version":1})");
  EXPECT_EQ(applied_transform_list_from_json(json(R"([{"request":["a",3],"name":"epub3","version":4294967296}])"))
                .error()
                .description,
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(applied_transform_list_from_json(json(R"([{"name":"epub3","version":1}])")).error().description,
            "missing field `request`");
  EXPECT_EQ(applied_transform_list_from_json(json(R"([[["a",3],"epub3"]])")).error().description,
            "invalid length 2, expected struct AppliedTransform with 3 elements");
  EXPECT_EQ(event_ref_list_from_json(json("{}")).error().description,
            "invalid type: map, expected a sequence");
}

TEST(FreeValues, KeptAsRead) {
  auto values = json_object_from_json(json(R"({"b":{"z":[1,-1,1.5,null]},"a":null})"));
  ASSERT_TRUE(values);
  EXPECT_EQ(to_canonical_json(JsonValue(*values)), R"({"a":null,"b":{"z":[1,-1,1.5,null]}})");
  EXPECT_EQ(json_object_from_json(json("[]")).error().description,
            "invalid type: sequence, expected a map");
  EXPECT_EQ(u32_from_json(json("4294967295")), 4294967295u);
}

}  // namespace
}  // namespace quelp::format
