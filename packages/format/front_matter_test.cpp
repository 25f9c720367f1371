#include "format/front_matter.h"

#include <gtest/gtest.h>

#include <string>

namespace quelp::format {
namespace {

TEST(FrontMatterYaml, PlainScalarsFollowTheCoreSchema) {
  using K = YamlScalarKind;
  const std::pair<std::string_view, K> cases[] = {
      {"", K::Null},        {"~", K::Null},         {"null", K::Null},     {"NULL", K::Null},
      {"nULL", K::String},  {"true", K::Bool},      {"False", K::Bool},    {"yes", K::String},
      {"on", K::String},    {"42", K::Int},         {"-7", K::Int},        {"+3", K::Int},
      {"0o17", K::Int},     {"0o18", K::String},    {"0x1F", K::Int},      {"0x", K::String},
      {"4.0", K::Float},    {".5", K::Float},       {"5.", K::Float},      {"1e3", K::Float},
      {"-.inf", K::Float},  {".NaN", K::Float},     {"1e", K::String},     {".", K::String},
      {"2019-05-12", K::String}, {"1_000", K::String},
  };
  for (const auto &[text, kind] : cases) EXPECT_EQ(resolve_plain_scalar(text), kind) << text;
}

TEST(FrontMatterYaml, ScalarsKeepTheirSpellingAndQuotedOnesAreTexts) {
  auto docs = read_yaml_documents("a: 0x1F\nb: '4'\nc: \"x\\ty\"\nd: 4.0\ne:\nf: [1, ~]\n");
  ASSERT_TRUE(docs) << docs.error();
  ASSERT_EQ(docs->size(), 1u);
  const YamlNode &map = *docs->front();
  ASSERT_EQ(map.type, YamlNode::Type::Mapping);
  ASSERT_EQ(map.pairs.size(), 6u);
  EXPECT_EQ(map.pairs[0].value->kind, YamlScalarKind::Int);
  EXPECT_EQ(yaml_scalar_text(*map.pairs[0].value), "0x1F");
  EXPECT_EQ(map.pairs[1].value->kind, YamlScalarKind::String);
  EXPECT_EQ(yaml_scalar_text(*map.pairs[1].value), "4");
  EXPECT_EQ(yaml_scalar_text(*map.pairs[2].value), "x\ty");
  EXPECT_EQ(yaml_scalar_text(*map.pairs[3].value), "4.0");
  EXPECT_EQ(yaml_scalar_text(*map.pairs[4].value), std::nullopt);
  const YamlNode &list = *map.pairs[5].value;
  ASSERT_EQ(list.items.size(), 2u);
  EXPECT_EQ(yaml_scalar_text(list), std::nullopt);
  EXPECT_TRUE(yaml_is_null(*list.items[1]));
}

TEST(FrontMatterYaml, DocumentsAliasesAndFaults) {
  auto none = read_yaml_documents("# only a comment\n");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto two = read_yaml_documents("a: 1\n---\nb: 2\n");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);

  // An alias is the anchored node itself, shared rather than copied.
  auto shared = read_yaml_documents("a: &x [1, 2]\nb: *x\n");
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->front()->pairs[0].value, shared->front()->pairs[1].value);

  // An alias inside the node it names, or of no anchor, is refused, so no
  // tree holds a cycle.
  for (std::string_view text : {"a: &x [*x]\n", "a: *nowhere\n"}) {
    auto read = read_yaml_documents(text);
    ASSERT_FALSE(read) << text;
    EXPECT_NE(read.error().find(" at byte "), std::string::npos) << read.error();
  }

  std::string deep(yaml_max_depth + 1, '[');
  deep += std::string(yaml_max_depth + 1, ']');
  auto too_deep = read_yaml_documents(deep);
  ASSERT_FALSE(too_deep);
  EXPECT_NE(too_deep.error().find("nesting deeper than 64 levels"), std::string::npos);

  auto broken = read_yaml_documents("a: [1, 2\n");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find(" line "), std::string::npos);

  // Control characters are refused by the reader; the place is still given.
  auto control = read_yaml_documents("a: b\x01\n");
  ASSERT_FALSE(control);
  EXPECT_NE(control.error().find("at byte 4 line 1 column 5"), std::string::npos) << control.error();
}

}  // namespace
}  // namespace quelp::format
