#include "core/metadata_changes.h"

#include <gtest/gtest.h>

namespace quelp::core {
namespace {

using format::Creator;
using format::Location;
using format::Metadata;
using format::MetadataChanges;

// Any cover hash: these operations carry it as an opaque text.
const std::string hash_a(64, 'a');

TEST(ApplyMetadataPatch, ClearsReplacesAndCleansPlaces) {
  Metadata m;
  m.title = "Old";
  m.subtitle = "Sub";
  m.creators = {{"A", {}, std::nullopt}};
  MetadataChanges c;
  c.title = "";
  c.subtitle = "";
  c.creators = std::vector<Creator>{};
  c.cover = hash_a;
  c.locations = std::vector<Location>{{" Paris ", " Q90 "}, {"Lyon", "Q"},   {"Nice", "q33"},
                                      {"Rome", "33"},       {"Oslo", "Q5x"}, {"   ", "Q1"}};
  apply_metadata_patch(m, c);
  EXPECT_EQ(m.title, "");
  EXPECT_EQ(m.subtitle, std::nullopt);
  EXPECT_TRUE(m.creators.empty());
  EXPECT_EQ(m.locations, (std::vector<Location>{{"Paris", "Q90"},
                                                {"Lyon", std::nullopt},
                                                {"Nice", std::nullopt},
                                                {"Rome", std::nullopt},
                                                {"Oslo", std::nullopt}}));
}

TEST(DiffMetadata, ChangesTowardsTheCleanedNewRecord) {
  Metadata old_record;
  old_record.title = "Title";
  old_record.publisher = "House";
  old_record.creators = {{"Ann Author ", {"aut"}, std::nullopt}};
  old_record.identifiers = {{"isbn", "1"}};

  Metadata same = old_record;
  same.title = " Title ";
  same.publisher = "House  ";
  same.identifiers = {{" isbn", "2"}, {"isbn", "1"}};
  MetadataChanges c = diff_metadata(old_record, same);
  // The stored creator's trailing space is cleaned away; the rest is equal.
  EXPECT_EQ(c.creators, (std::vector<Creator>{{"Ann Author", {"aut"}, std::nullopt}}));
  c.creators.reset();
  EXPECT_TRUE(metadata_is_empty(c));

  Metadata clean = old_record;
  clean.creators = {{"Ann Author", {"aut"}, std::nullopt}};
  Metadata spaced = clean;
  spaced.creators = {{"Ann Author ", {"aut"}, " "}};
  EXPECT_TRUE(metadata_is_empty(diff_metadata(clean, spaced)));

  Metadata changed = clean;
  changed.publisher.reset();
  changed.genres = {" Fantasy ", " "};
  changed.series = {{"Saga", 2.0}};
  MetadataChanges d = diff_metadata(clean, changed);
  EXPECT_EQ(d.publisher, "");
  EXPECT_EQ(d.genres, std::vector<std::string>{"Fantasy"});
  EXPECT_EQ(d.series, (std::vector<format::Series>{{"Saga", 2.0}}));
  EXPECT_FALSE(d.title.has_value());
  EXPECT_FALSE(d.cover.has_value());

  // Applying the difference gives the cleaned new record.
  Metadata applied = clean;
  apply_metadata_patch(applied, d);
  EXPECT_EQ(applied.genres, std::vector<std::string>{"Fantasy"});
  EXPECT_EQ(applied.publisher, std::nullopt);
  EXPECT_TRUE(metadata_is_empty(diff_metadata(applied, applied)));
}

TEST(MetadataMerge, CreatorsFieldOrderAndEmptiness) {
  std::vector<Creator> old_list = {{"Writer", {"aut"}, std::nullopt},
                                   {"Voice", {"nrt"}, std::nullopt},
                                   {"Nameless role", {}, std::nullopt},
                                   {"Editor", {"edt", "trl"}, std::nullopt}};
  EXPECT_EQ(principal_creators(old_list).size(), 3u);
  auto replaced = replace_principal_creators({{"New", {"aut"}, std::nullopt}}, old_list);
  EXPECT_EQ(replaced, (std::vector<Creator>{{"New", {"aut"}, std::nullopt}, {"Voice", {"nrt"}, std::nullopt}}));

  std::vector<std::string> fields = {"identifiers", "locations", "title", "cover"};
  sort_fields_in_canonical_order(fields, "title");
  EXPECT_EQ(fields, (std::vector<std::string>{"title", "locations", "cover", "identifiers"}));

  MetadataChanges only_cover;
  only_cover.cover = hash_a;
  EXPECT_FALSE(metadata_is_empty(only_cover));
  EXPECT_EQ(value_if_same_text(std::optional<int>(3), std::optional<std::string>(" x"), std::optional<std::string>("x ")), 3);
  EXPECT_EQ(value_if_same_text(std::optional<int>(3), std::optional<std::string>(), std::optional<std::string>("x")),
            std::nullopt);
}

}  // namespace
}  // namespace quelp::core
