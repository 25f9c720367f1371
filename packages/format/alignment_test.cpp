#include "format/alignment.h"

#include <gtest/gtest.h>

namespace quelp::format {
namespace {

const std::string audio_id = "01j00000000000000000000e01";
const std::string ebook_id = "01j00000000000000000000e02";

std::string record(std::string_view extra_top = "", std::string_view chapter_extra = "") {
  return std::string("{\"ebook\":{\"hash\":\"bb\",\"edition\":\"") + ebook_id +
         "\",\"x-side\":[1]},\"version\":3,\"audiobook\":[\"" + audio_id +
         "\",\"aa\"],\"aligner\":\"tool 1\",\"coverage\":2,\"chapters\":[{\"start\":0,\"end\":1.50,\"state\":"
         "\"aligned\"" + std::string(chapter_extra) + "}],\"anchors\":[[1,\"a\",2.5,\"b\"]]" +
         std::string(extra_top) + "}";
}

TEST(AlignmentRecords, ReadAndWrittenBackInTheFixedFormKeepingUnknownKeys) {
  auto read = deserialize_alignment(record(",\"notes\":{\"z\":1.50,\"a\":true},\"device\":null,\"saved\":7",
                                           ",\"title\":\"One\""));
  ASSERT_TRUE(read) << read.error().description;
  EXPECT_EQ(read->version, 3u);
  EXPECT_EQ(read->audiobook.edition, audio_id);
  EXPECT_EQ(read->chapters.at(0).state, ChapterAlignment::Aligned);
  EXPECT_EQ(serialize_alignment(*read),
            "{\"version\":3,\"audiobook\":{\"edition\":\"" + audio_id + "\",\"hash\":\"aa\"},\"ebook\":{\"edition\":\"" +
                ebook_id +
                "\",\"hash\":\"bb\",\"x-side\":[1]},\"aligner\":\"tool 1\",\"coverage\":2.0,\"chapters\":[{\"start\":"
                "0.0,\"end\":1.5,\"state\":\"aligned\",\"title\":\"One\"}],\"anchors\":[[1.0,\"a\",2.5,\"b\"]],"
                "\"gaps\":[],\"saved\":7,\"notes\":{\"a\":true,\"z\":1.5}}");
  auto again = deserialize_alignment(serialize_alignment(*read));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *read);
}

TEST(AlignmentRecords, RefusedRecords) {
  const std::pair<std::string, std::string> cases[] = {
      {record(",\"coverage\":3"), "duplicate field `coverage`"},
      {"{\"version\":1,\"audiobook\":[\"a\",\"b\"],\"ebook\":[\"a\",\"b\"],\"aligner\":\"x\",\"coverage\":1,"
       "\"chapters\":[]}",
       "missing field `anchors`"},
      {"{\"coverage\":1}", "missing field `version`"},
      {record(",\"device\":\"Kobo_1\""), "invalid device ID: \"Kobo_1\""},
      {record(",\"gaps\":[[1,2,3]]"), "invalid length 3, expected a tuple of size 2"},
  };
  for (const auto &[text, message] : cases) {
    auto read = deserialize_alignment(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().description, message) << text;
  }
  std::string done = record();
  done.replace(done.find("\"aligned\""), 9, "\"done\"");
  EXPECT_FALSE(deserialize_alignment(done));
  std::string short_anchor = record();
  short_anchor.replace(short_anchor.find("[[1,\"a\",2.5,\"b\"]]"), 17, "[[1,\"a\",2.5]]");
  EXPECT_FALSE(deserialize_alignment(short_anchor));
  EXPECT_FALSE(deserialize_alignment("not json"));
}

}  // namespace
}  // namespace quelp::format
