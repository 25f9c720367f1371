#include "core/library/model/metadata_merge.h"

#include <gtest/gtest.h>

#include "core/library/model/model_test_support.h"

namespace quelp::core {
namespace {

using namespace quelp::core::testing;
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

}  // namespace
}  // namespace quelp::core
