#include "core/library/changes/alignments.h"

#include <gtest/gtest.h>

#include "core/library/model/change_test_support.h"
#include "format/alignment.h"

namespace quelp::core {
namespace {

using testing::edition_1;
using testing::read_file;
using testing::write_file;

class Alignments : public testing::LibraryForChanges {
 protected:
  std::string records = folder + "/.quelp/alignments";
  std::string record(const std::string &audio, const std::string &ebook) {
    return "{\"version\":1,\"audiobook\":{\"edition\":\"" + audio + "\",\"hash\":\"old\",\"x\":{\"k\":1}}," +
           "\"ebook\":[\"" + ebook + "\",\"old\"],\"aligner\":\"a\",\"coverage\":1,\"chapters\":[],\"anchors\":[]," +
           "\"notes\":\"kept\"}";
  }
};

TEST_F(Alignments, OnlyRecordsNamingTheEditionWithTheOldHashAreRewritten) {
  const std::string id = format::display_id(edition_1);
  const std::string other = format::display_id(testing::edition_2);
  write_file(records + "/both.json", record(id, id));
  write_file(records + "/other.json", record(other, other));
  write_file(records + "/broken.json", "{\"version\":");
  const std::string other_before = read_file(records + "/other.json");

  ASSERT_TRUE(rehash_alignments(model, folder, edition_1, "old", "new"));
  auto both = format::deserialize_alignment(read_file(records + "/both.json"));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->audiobook.hash, "new");
  EXPECT_EQ(both->ebook.hash, "new");
  EXPECT_EQ(read_file(records + "/both.json"),
            "{\"version\":1,\"audiobook\":{\"edition\":\"" + id + "\",\"hash\":\"new\",\"x\":{\"k\":1}},\"ebook\":{" +
                "\"edition\":\"" + id + "\",\"hash\":\"new\"},\"aligner\":\"a\",\"coverage\":1.0,\"chapters\":[]," +
                "\"anchors\":[],\"gaps\":[],\"notes\":\"kept\"}");
  EXPECT_EQ(read_file(records + "/other.json"), other_before);
  EXPECT_EQ(read_file(records + "/broken.json"), "{\"version\":");
  // A book without the folder has nothing to do.
  EXPECT_TRUE(rehash_alignments(model, root + "/Other/Book", edition_1, "old", "new"));
}

}  // namespace
}  // namespace quelp::core
