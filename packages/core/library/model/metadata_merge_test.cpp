#include "core/library/model/metadata_merge.h"

#include <gtest/gtest.h>

#include "core/library/model/model_test_support.h"

namespace quelp::core {
namespace {

using namespace quelp::core::testing;
using format::Creator;
using format::Location;
using format::Metadata;
using format::MetadataChanges;

MetadataEdit edit(std::uint64_t sequence, MetadataChanges changes) {
  return MetadataEdit{EventStamp{device("phone"), sequence * 100, sequence}, std::move(changes)};
}

format::EventRef ref(std::uint64_t sequence) { return format::EventRef{device("phone"), sequence}; }

MetadataChanges title(std::string t) {
  MetadataChanges c;
  c.title = std::move(t);
  return c;
}

Edition edition_with_edits() {
  Edition e;
  e.file = "Ebook/T.epub";
  e.hash = hash_a;
  e.metadata_edits = {edit(1, title("One")), edit(2, title("Two"))};
  return e;
}

TEST(PendingFileChanges, FollowsTheAppliedRecordsBackFromTheFilesHash) {
  const std::string hash_c(64, 'c');
  struct Case {
    const char *name;
    std::vector<AppliedChanges> applied;
    std::string current_hash;
    std::vector<format::EventRef> pending;
  };
  const Case cases[] = {
      {"nothing applied yet", {}, hash_a, {ref(1), ref(2)}},
      {"both written", {{hash_a, hash_b, {ref(1), ref(2)}}}, hash_b, {}},
      {"a write that left the bytes as they were", {{hash_a, hash_a, {ref(1)}}}, hash_a, {ref(2)}},
      {"a chain of writes", {{hash_a, hash_b, {ref(1)}}, {hash_b, hash_c, {ref(2)}}}, hash_c, {}},
      {"the file changed outside", {{hash_a, hash_b, {ref(1), ref(2)}}}, hash_c, {ref(1), ref(2)}},
      {"a cycle of hashes ends", {{hash_a, hash_b, {ref(1)}}, {hash_b, hash_a, {ref(2)}}}, hash_a, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Edition e = edition_with_edits();
    e.applied_changes = c.applied;
    e.hash = c.current_hash;
    auto pending = pending_file_changes(e);
    if (c.pending.empty()) {
      EXPECT_FALSE(pending.has_value());
      continue;
    }
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->edits, c.pending);
  }
}

TEST(PendingFileChanges, AFileBackToBytesItHadBeforeKeepsEveryEditOnItsChain) {
  // One, Two, then One again: the third write gives the first write's bytes,
  // so hash_b is met twice going back, the second time from hash_c.
  const std::string hash_c(64, 'c');
  Edition e = edition_with_edits();
  e.metadata_edits.push_back(edit(3, title("One")));
  e.applied_changes = {{hash_a, hash_b, {ref(1)}}, {hash_b, hash_c, {ref(2)}}, {hash_c, hash_b, {ref(3)}}};
  e.hash = hash_b;
  EXPECT_EQ(applied_edits(e), (std::set<format::EventRef>{ref(1), ref(2), ref(3)}));
  EXPECT_FALSE(pending_file_changes(e).has_value());

  // A fourth edit waits alone.
  e.metadata_edits.push_back(edit(4, title("Two")));
  auto pending = pending_file_changes(e);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->edits, std::vector<format::EventRef>{ref(4)});
}

TEST(PendingFileChanges, LaterUpdatesWinFieldByFieldAndTransformsAlonePend) {
  Edition e = edition_with_edits();
  MetadataChanges subtitle;
  subtitle.subtitle = "Part";
  e.metadata_edits.push_back(edit(3, subtitle));
  auto pending = pending_file_changes(e);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->changes.title, "Two");
  EXPECT_EQ(pending->changes.subtitle, "Part");
  EXPECT_EQ(pending->latest, 300u);

  Edition only_transform;
  only_transform.transform_requests.push_back({EventStamp{device("phone"), 50, 9}, edition_1, "epub3"});
  auto transform = pending_file_changes(only_transform);
  ASSERT_TRUE(transform.has_value());
  EXPECT_TRUE(metadata_is_empty(transform->changes));
  ASSERT_EQ(transform->transforms.size(), 1u);
  EXPECT_EQ(transform->transforms[0].name, "epub3");
  EXPECT_EQ(transform->latest, 50u);
}

// Two devices' edits of one edition, each applied to a file of its own: the
// edition's metadata is their fold by stamp, field by field, and the file
// owes what its chain lacks of that fold.
TEST(PendingFileChanges, TheFileOwesTheFoldByStampWhicheverFileEachEditWasAppliedTo) {
  const std::string hash_c(64, 'c');
  auto on = [](std::string_view dev, TimeMs at, std::uint64_t sequence, MetadataChanges changes) {
    return MetadataEdit{EventStamp{device(dev), at, sequence}, std::move(changes)};
  };
  auto ref_on = [](std::string_view dev, std::uint64_t sequence) { return format::EventRef{device(dev), sequence}; };
  MetadataChanges title_and_publisher = title("Early");
  title_and_publisher.publisher = "Early House";
  // The phone's edit is the earlier (100), the tablet's the later (200).
  struct Case {
    const char *name;
    MetadataChanges early;
    std::vector<AppliedChanges> applied;  // the phone's write, hash_b; the tablet's, hash_c
    std::string file;
    std::optional<MetadataChanges> owed;
    std::vector<format::EventRef> edits;
  };
  MetadataChanges late_title = title("Late");
  MetadataChanges early_publisher;
  early_publisher.publisher = "Early House";
  const AppliedChanges phone{hash_a, hash_b, {ref_on("phone", 1)}}, tablet{hash_a, hash_c, {ref_on("tablet", 1)}};
  const Case cases[] = {
      {"the later in the file", title("Early"), {phone, tablet}, hash_c, std::nullopt, {}},
      {"the earlier in the file", title("Early"), {tablet, phone}, hash_b, late_title, {ref_on("tablet", 1)}},
      {"neither in the file", title("Early"), {}, hash_a, late_title, {ref_on("tablet", 1), ref_on("phone", 1)}},
      {"the earlier owes a field the later left", title_and_publisher, {phone, tablet}, hash_c, early_publisher,
       {ref_on("phone", 1)}},
      {"an earlier edit of nothing is owed still", MetadataChanges{}, {phone, tablet}, hash_c, MetadataChanges{},
       {ref_on("phone", 1)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Edition e;
    e.file = "Ebook/T.epub";
    e.hash = c.file;
    // Listed the later first, as a fold of the logs may give them.
    e.metadata_edits = {on("tablet", 200, 1, title("Late")), on("phone", 100, 1, c.early)};
    e.applied_changes = c.applied;
    const std::optional<PendingFileChanges> pending = pending_file_changes(e);
    if (!c.owed) {
      EXPECT_FALSE(pending.has_value());
      continue;
    }
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->changes, *c.owed);
    EXPECT_EQ(pending->edits, c.edits);
  }
}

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
