#include "format/utf8.h"

#include <gtest/gtest.h>

namespace quelp::format {
namespace {

struct ValidateCase {
  std::string bytes;
  std::string message;  // empty: valid
};

TEST(Utf8, ValidationReportsTheMaximalInvalidPrefix) {
  const ValidateCase cases[] = {
      {"", ""},
      {"plain ASCII text that is longer than eight bytes", ""},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", ""},
      {"\xC3", "incomplete utf-8 byte sequence from index 0"},
      {"ab\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
      {"a\xC3(", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"\xE0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // > U+10FFFF
      {"\xF5", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"abcdefghijklmnop\xFFq", "invalid utf-8 sequence of 1 bytes from index 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const auto r = validate_utf8(c.bytes);
    EXPECT_EQ(r.has_value(), c.message.empty());
    EXPECT_EQ(is_valid_utf8(c.bytes), c.message.empty());
    if (!r) {
      EXPECT_EQ(display_utf8_error(r.error()), c.message);
    }
  }
}

TEST(Utf8, LossyConversionReplacesEachInvalidSequenceOnce) {
  const std::pair<std::string, std::string> cases[] = {
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xF0\x9F\x98" "b", "a\xEF\xBF\xBD" "b"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"x\xE2\x82", "x\xEF\xBF\xBD"},
      {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_utf8_lossy(in), out) << in;
}

TEST(Utf8, DecodesAndEncodesScalarValues) {
  const std::pair<char32_t, std::string> cases[] = {
      {U'A', "A"}, {0xE9, "\xC3\xA9"}, {0x20AC, "\xE2\x82\xAC"}, {0x1F600, "\xF0\x9F\x98\x80"},
  };
  for (const auto& [cp, bytes] : cases) {
    std::string s;
    append_utf8(s, cp);
    EXPECT_EQ(s, bytes);
    const auto d = decode_utf8(bytes, 0);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->code_point, cp);
    EXPECT_EQ(d->length, bytes.size());
  }
  EXPECT_FALSE(decode_utf8("\xC3", 0));
  std::string s;
  append_utf8(s, 0xD800);
  EXPECT_EQ(s, "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quelp::format
