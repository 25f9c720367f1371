#include "core/tidy/mod.h"

#include <gtest/gtest.h>

namespace quelp::core {
namespace {

using format::JsonValue;

JsonValue json(std::string_view text) {
  auto value = format::parse_json(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : JsonValue();
}

TEST(DescribeTidyChange, Table) {
  using Fields = std::vector<std::string>;
  const std::string long_text(195, 'a');
  struct Case {
    std::string side;
    Fields fields;
    std::string text;
  };
  const Case cases[] = {
      {R"({"title":""})", {"title"}, "none"},
      {R"({})", {"title"}, "none"},
      {R"(null)", {"title", "creators"}, "none"},
      {R"({"title":"x"})", {}, ""},
      {R"({"creators":[{"name":"A. Vell","roles":["aut"]},{"name":"B. Corr"}],"title":"Night Falls"})",
       {"title", "creators"},
       "Night Falls, by A. Vell; B. Corr"},
      {R"({"subtitle":"A Novel","title":"Star Harbor"})", {"title", "subtitle"}, "Star Harbor, subtitle \u201CA Novel\u201D"},
      {R"({"title":"Star Harbor"})", {"title", "subtitle"}, "Star Harbor"},
      {R"({"creators":[]})", {"creators", "title"}, "none"},
      {R"({"series":[{"name":"Tales","position":1.0},{"name":"Tales","position":2.5}]})", {"series"},
       "Tales #1; Tales #2.5"},
      {R"({"series":[{"name":"Tales"},{"name":"Other","position":null}]})", {"series"}, "Tales; Other"},
      {R"({"genres":["Fantasy","Horror"]})", {"genres"}, "Fantasy; Horror"},
      {R"({"identifiers":{"isbn":"9780306406157"}})", {"identifiers"}, "9780306406157"},
      {R"({"identifiers":{"asin":"B0","isbn":"978"}})", {"identifiers"}, "asin: B0, isbn: 978"},
      {R"({"identifiers":{}})", {"identifiers"}, "none"},
      {R"({"description":"<p>One</p>\n<p>  </p><p>two   <b>three</b></p>"})", {"description"}, "One two three"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_tidy_change(json(c.side), c.fields), c.text) << c.side;

  // 250 characters show their first 200, without the space they end in;
  // exactly 200 show whole.
  const std::string two_hundred = std::string(199, 'a') + "\u00E9";
  EXPECT_EQ(describe_tidy_change(JsonValue(format::JsonObject::from_members({{"description", two_hundred}})),
                                 {"description"}),
            two_hundred);
  const std::string longer = std::string(199, 'a') + " " + std::string(50, 'b');
  EXPECT_EQ(describe_tidy_change(JsonValue(format::JsonObject::from_members({{"description", longer}})),
                                 {"description"}),
            std::string(199, 'a') + "\u2026");
}

TEST(JsonDisplayText, Values) {
  EXPECT_EQ(json_display_text(JsonValue()), "");
  EXPECT_EQ(json_display_text(JsonValue(true)), "true");
  EXPECT_EQ(json_display_text(JsonValue(2.5)), "2.5");
  EXPECT_EQ(json_display_text(json(R"({"a":1,"b":[1,2]})")), "a: 1, b: 1; 2");
}

TEST(NarrowingTidyChanges, FieldsAndLists) {
  EXPECT_EQ(changed_json_fields(json(R"({"a":1,"b":2})").as_object(), json(R"({"a":1,"b":2})").as_object()),
            json("{}"));
  EXPECT_EQ(changed_json_fields(json(R"({"a":1,"b":2,"c":3})").as_object(), json(R"({"b":3,"c":3,"d":4})").as_object()),
            json(R"({"a":1,"b":2})"));
  const auto a = json(R"(["x","y","x"])").as_array();
  const auto b = json(R"(["y","x"])").as_array();
  EXPECT_EQ(json_values_missing_from(a, b), json("[]"));
  EXPECT_EQ(json_values_missing_from(b, a), json("[]"));
  EXPECT_EQ(json_values_missing_from(a, json(R"(["y"])").as_array()), json(R"(["x","x"])"));
  EXPECT_EQ(json_values_missing_from({}, b), json("[]"));
  EXPECT_EQ(json_values_at(a, {2, 0}), json(R"(["x","x"])"));
  EXPECT_EQ(json_values_at(a, {1}), json(R"(["y"])"));
}

}  // namespace
}  // namespace quelp::core
