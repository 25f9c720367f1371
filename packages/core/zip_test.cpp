#include "core/zip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/test_zip.h"

namespace quelp::core {
namespace {

using testing::make_test_zip;
using testing::TestZipEntry;
using testing::TestZipLayout;

TEST(ZipArchive, FindsEntriesByExactNameAndReadsThem) {
  const std::string big(200000, 'x');
  auto zip = ZipArchive::open_bytes(make_test_zip({{"OEBPS/content.opf", "<package/>"},
                                                   {"OEBPS/big.txt", big, true},
                                                   {"a b/%20.txt", "sp"}}));
  ASSERT_TRUE(zip) << zip.error().message;
  EXPECT_EQ(zip->entry_count(), 3u);
  EXPECT_EQ(zip->find("OEBPS/content.opf"), 0u);
  EXPECT_EQ(zip->find("a b/%20.txt"), 2u);
  for (const char* other : {"oebps/content.opf", "./OEBPS/content.opf", "/OEBPS/content.opf",
                            "OEBPS\\content.opf", "OEBPS/content.opf ", "a%20b/%20.txt"})
    EXPECT_FALSE(zip->find(other)) << other;
  EXPECT_EQ(zip->read(0, 100).value(), "<package/>");
  EXPECT_EQ(zip->read(1, big.size()).value(), big);
  EXPECT_EQ(zip->entry(1).method, 8);
  EXPECT_LT(zip->entry(1).compressed_size, big.size());
}

TEST(ZipArchive, ReadsUnderACap) {
  auto zip = ZipArchive::open_bytes(make_test_zip({{"a", std::string(100, 'a'), true}}));
  ASSERT_TRUE(zip);
  EXPECT_TRUE(zip->read(0, 100));
  auto refused = zip->read(0, 99);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "an entry is larger than 99 bytes");
}

TEST(ZipArchive, RefusesEntriesThatLieAboutTheirSize) {
  // Deflate data that inflates to 4 MiB while the headers say 10 bytes: the
  // read stops at the eleventh byte.
  const std::string bomb(4 << 20, 'z');
  for (bool deflate : {true, false}) {
    auto zip = ZipArchive::open_bytes(make_test_zip({{"bomb", bomb, deflate, 10}}));
    ASSERT_TRUE(zip) << zip.error().message;
    auto read = zip->read(0, 16 << 20);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "bomb inflates past its declared size");
  }
}

TEST(ZipArchive, RefusesABadChecksum) {
  auto zip = ZipArchive::open_bytes(make_test_zip({{"a", "hello", true, std::nullopt, 1234}}));
  ASSERT_TRUE(zip);
  auto read = zip->read(0, 100);
  ASSERT_FALSE(read);
  EXPECT_FALSE(read.error().message.empty());
}

TEST(ZipArchive, RefusesDamagedArchives) {
  const std::string good = make_test_zip({{"mimetype", "application/epub+zip"}, {"b", "second"}});
  // An entry whose data holds a complete local header of a second entry,
  // which the central directory also lists: the two share bytes.
  const std::string inner = make_test_zip({{"inner", "data"}});
  const std::string inner_local = inner.substr(0, 30 + 5 + 4);
  const std::string overlapping =
      make_test_zip({{"outer", inner_local}, {"inner", "data"}}, TestZipLayout::with_offsets({std::nullopt, 30 + 5}));
  struct Case {
    const char* what;
    std::string bytes;
    const char* message_part;
  };
  const Case cases[] = {
      {"not a zip", "hello, world", ""},
      {"empty", "", ""},
      {"truncated", good.substr(0, good.size() - 10), ""},
      {"name listed twice", make_test_zip({{"same", "1"}, {"same", "2"}}), ""},
      {"overlapping entries", overlapping, "overlap"},
      {"unlisted local header", make_test_zip({{"a", "1"}, {"b", "2"}}, TestZipLayout::listing({0})),
       "not listed"},
      {"offset past the central directory", make_test_zip({{"a", "1"}}, TestZipLayout::with_offsets({5000})), ""},
  };
  for (const Case& c : cases) {
    auto zip = ZipArchive::open_bytes(c.bytes);
    ASSERT_FALSE(zip) << c.what;
    EXPECT_NE(zip.error().message.find(c.message_part), std::string::npos) << c.what << ": " << zip.error().message;
  }
}

TEST(ZipArchive, OpensOverAFile) {
  char path[] = "/tmp/quelp-zip-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string bytes = make_test_zip({{"x/y.txt", "content", true}});
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  auto zip = ZipArchive::open_fd(open(path, O_RDONLY | O_CLOEXEC));
  unlink(path);
  ASSERT_TRUE(zip) << zip.error().message;
  EXPECT_EQ(zip->read(*zip->find("x/y.txt"), 100).value(), "content");
}

}  // namespace
}  // namespace quelp::core
