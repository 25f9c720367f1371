#include "format/id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "format/json.h"

namespace quelp::format {
namespace {

static_assert(!std::is_convertible_v<BookId, EditionId>);
static_assert(!std::is_convertible_v<AnnotationId, SessionId>);
static_assert(!std::is_constructible_v<ReadthroughId, BookId>);

constexpr Id128 all_ones{~0ull, ~0ull};

TEST(Id, TextFormRoundTrips) {
  const std::string zeros(26, '0');
  const std::string top = "7" + std::string(25, 'z');
  const struct {
    std::string text;
    Id128 value;
    std::string written;
  } cases[] = {
      {zeros, Id128{}, zeros},
      {top, all_ones, top},
      {"7" + std::string(25, 'Z'), all_ones, top},
      {"7zZzZzZzZzZzZzZzZzZzZzZzZz", all_ones, top},
      {"0000000001" + std::string(16, '0'), make_id128(1, 0, 0), ""},
      {"01KCGY3EG0" + std::string(16, '0'), make_id128(1765800000000, 0, 0), ""},
      // the two surplus top bits of a first character above 7 are dropped
      {"8" + std::string(25, '0'), Id128{}, zeros},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto id = parse_id<BookId>(c.text);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->value, c.value);
    std::string lower = c.text;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
    EXPECT_EQ(display_id(*id), c.written.empty() ? lower : c.written);
  }
  EXPECT_EQ(display_id(BookId{make_id128(1, 0, 0)}), "0000000001" + std::string(16, '0'));
  EXPECT_EQ(display_id(BookId{make_id128(1765800000000, 0, 0)}),
            "01kcgy3eg0" + std::string(16, '0'));
}

TEST(Id, InvalidTextsAllGiveTheSameMessage) {
  const std::string good = "01kcgy3eg0000000000000000a";
  const std::string bad[] = {
      good.substr(1), good + "0", " " + good.substr(1), good.substr(1) + " ",
      " " + good, "01kcgy3eg000000000000000i0", "01kcgy3eg000000000000000L0",
      "01kcgy3eg000000000000000o0", "01kcgy3eg000000000000000U0",
      "01kcgy3eg0-00000000000000a", "01kcgy3eg00000000000000\xC3\xA9", ""};
  ASSERT_TRUE(parse_id<BookId>(good));
  for (const auto& text : bad) {
    const auto id = parse_id<BookId>(text);
    ASSERT_FALSE(id) << text;
    EXPECT_EQ(display_format_error(id.error()), "invalid BookId: " + quoted_form(text));
  }
  EXPECT_EQ(display_format_error(parse_readthrough_id("x").error()),
            "invalid ReadthroughId: \"x\"");
  EXPECT_EQ(display_format_error(parse_annotation_id("x").error()),
            "invalid AnnotationId: \"x\"");
}

TEST(Id, OrderOfValuesMatchesOrderOfTexts) {
  std::vector<SessionId> ids;
  for (int i = 0; i < 200; ++i) ids.push_back(new_id<SessionId>());
  ids.push_back(SessionId{Id128{}});
  ids.push_back(SessionId{all_ones});
  ids.push_back(SessionId{Id128{1, 0}});
  ids.push_back(SessionId{Id128{0, ~0ull}});
  auto by_text = ids;
  std::sort(ids.begin(), ids.end());
  std::sort(by_text.begin(), by_text.end(), [](SessionId a, SessionId b) {
    return display_id(a) < display_id(b);
  });
  EXPECT_EQ(ids, by_text);
}

TEST(Id, NewIdHoldsTheClockAndRandomBits) {
  const auto now_ms = [] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count());
  };
  const std::uint64_t before = now_ms();
  const BookId a = new_id<BookId>();
  const BookId b = new_id<BookId>();
  const std::uint64_t after = now_ms();
  EXPECT_GE(id_time_ms(a), before);
  EXPECT_LE(id_time_ms(b), after);
  EXPECT_NE(a, b);
  if (id_time_ms(a) == id_time_ms(b)) {
    EXPECT_EQ(display_id(a).substr(0, 10), display_id(b).substr(0, 10));
  }

  EXPECT_EQ(id_time_from_clock(1765800000, 999'999'999), 1765800000999u);
  EXPECT_EQ(id_time_from_clock(-1, 500'000'000), 0u);  // before 1970
  EXPECT_EQ(id_time_from_clock(-86400, 0), 0u);

  const unsigned char bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const Id128 v = id128_from_parts(0, bytes);  // a clock before 1970 reads 0
  EXPECT_EQ(v, (Id128{0x0708, 0x090a0b0c0d0e0f10}));
  EXPECT_EQ(display_id128(v).substr(0, 10), "0000000000");
  EXPECT_EQ(id128_time_ms(id128_from_parts(0x1'0000'0000'0000 + 5, bytes)), 5u);
}

TEST(DeviceId, Check) {
  const std::pair<std::string, bool> cases[] = {
      {"a", true},
      {std::string(64, 'q'), true},
      {"my-mac-2", true},
      {"0", true},
      {"", false},
      {std::string(65, 'q'), false},
      {"-mac", false},
      {"mac-", false},
      {"my--mac", false},
      {"My-mac", false},
      {"my_mac", false},
      {"my mac", false},
      {"my.mac", false},
      {"caf\xC3\xA9", false},
  };
  for (const auto& [text, ok] : cases) {
    SCOPED_TRACE(text);
    const auto id = parse_device_id(text);
    ASSERT_EQ(id.has_value(), ok);
    if (ok)
      EXPECT_EQ(id->text(), text);
    else
      EXPECT_EQ(display_format_error(id.error()), "invalid device ID: " + quoted_form(text));
  }
  EXPECT_EQ(display_format_error(parse_device_id("My Mac").error()),
            "invalid device ID: \"My Mac\"");
  EXPECT_EQ(display_format_error(parse_device_id("a\"b").error()),
            "invalid device ID: \"a\\\"b\"");
}

TEST(DeviceId, EqualTextsAreOneIdOnEveryThreadAndOrderIsByteOrder) {
  std::vector<DeviceId> made(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < made.size(); ++i)
    threads.emplace_back([&made, i] { made[i] = *parse_device_id(i % 2 ? "mac-4tq" : "iphone-x7k"); });
  for (std::thread& thread : threads) thread.join();
  for (std::size_t i = 0; i < made.size(); ++i) {
    EXPECT_EQ(made[i], made[i % 2]);
    EXPECT_EQ(made[i].text(), i % 2 ? "mac-4tq" : "iphone-x7k");
  }
  // Ordered as their texts are, the empty placeholder first.
  const std::vector<std::string> texts = {"b", "a-b", "a", "ab", "a0", "z9-z"};
  std::vector<DeviceId> ids{DeviceId{}};
  for (const std::string& text : texts) ids.push_back(*parse_device_id(text));
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> sorted;
  for (const DeviceId& id : ids) sorted.push_back(id.text());
  EXPECT_EQ(sorted, (std::vector<std::string>{"", "a", "a-b", "a0", "ab", "b", "z9-z"}));
  EXPECT_EQ(DeviceId{}, DeviceId{});
  EXPECT_NE(DeviceId{}, *parse_device_id("a"));
}

TEST(Id, ReadFromJson) {
  const std::string text = "01KCGY3EG0000000000000000A";
  const auto id = decode_id<EditionId>(JsonValue(text));
  ASSERT_TRUE(id);
  EXPECT_EQ(display_id(*id), "01kcgy3eg0000000000000000a");

  const std::pair<JsonValue, std::string> bad[] = {
      {JsonValue(5), "invalid type: integer `5`, expected a string"},
      {JsonValue(), "invalid type: null, expected a string"},
      {JsonValue(JsonArray{}), "invalid type: sequence, expected a string"},
      {JsonValue("short"), "invalid EditionId: \"short\""},
  };
  for (const auto& [value, message] : bad) {
    const auto r = decode_id<EditionId>(value);
    ASSERT_FALSE(r);
    EXPECT_EQ(display_json_error(r.error()), message);
  }
  EXPECT_EQ(decode_device_id(JsonValue("my-mac"))->text(), "my-mac");
  EXPECT_EQ(display_json_error(decode_device_id(JsonValue("My Mac")).error()),
            "invalid device ID: \"My Mac\"");
  EXPECT_EQ(display_json_error(decode_device_id(JsonValue(true)).error()),
            "invalid type: boolean `true`, expected a string");
}

}  // namespace
}  // namespace quelp::format
