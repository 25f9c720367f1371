#include "format/values.h"

#include <gtest/gtest.h>

namespace quelp::format {
namespace {

JsonValue object_with(std::string key, JsonValue value) {
  JsonObject o;
  o.insert_or_assign(std::move(key), std::move(value));
  return JsonValue(std::move(o));
}

TEST(PartialDate, AcceptedTextsWriteBackInTheirStoredForm) {
  struct Case {
    const char* text;
    const char* written;
  };
  const Case cases[] = {
      {"2019", "2019"},
      {"0000", "0000"},
      {"2019-05", "2019-05"},
      {"2020-02-29", "2020-02-29"},
      {"2000-02-29", "2000-02-29"},
      {"2019-12-31", "2019-12-31"},
      {"2019-05-12 21:40", "2019-05-12T21:40"},
      {"2019-05-12T00:00", "2019-05-12T00:00"},
      {"2019-05-12T23:59", "2019-05-12T23:59"},
  };
  for (const Case& c : cases) {
    auto date = parse_partial_date(c.text);
    ASSERT_TRUE(date) << c.text;
    EXPECT_EQ(display_partial_date(*date), c.written) << c.text;
    EXPECT_EQ(parse_partial_date(display_partial_date(*date)), date) << c.text;
  }
  auto year = parse_partial_date("2019");
  EXPECT_EQ(year->year, 2019);
  EXPECT_FALSE(year->month);
}

TEST(PartialDate, RefusedTextsQuoteTheWholeInput) {
  const char* refused[] = {
      "2019-5", "2019-00", "2019-13", "201-05", "+201", " 2019", "2019 ",
      "2019-02-29", "1900-02-29", "2019-04-31", "2019-05-12t21:40",
      "2019-05-12T24:00", "2019-05-12T23:60", "2019-05-12T9:40", "2019-05-12T21:40:00",
      "2019-05-12T21:40Z", "2019-05-12T21:40-05:00", "2019-05-", "2019-05-12-",
      "2019-05-12T", "2019-05 21:40", "", "2019-05-12T2140",
  };
  for (const char* text : refused) {
    auto date = parse_partial_date(text);
    ASSERT_FALSE(date) << text;
    EXPECT_EQ(display_format_error(date.error()),
              std::string("invalid date: \"") + text + "\"")
        << text;
  }
}

TEST(PartialDate, CheckRefusesDatesThatWouldNotReadBack) {
  EXPECT_TRUE(check_partial_date(PartialDate{9999, 12, 31, TimeOfDay{23, 59}}));
  EXPECT_TRUE(check_partial_date(PartialDate{0, {}, {}, {}}));
  const PartialDate refused[] = {
      {10000, {}, {}, {}},  {2019, 13, {}, {}},         {2019, 0, {}, {}},
      {2019, 2, 29, {}},    {2019, {}, 3, {}},          {2019, 5, {}, TimeOfDay{1, 2}},
      {2019, 5, 12, TimeOfDay{24, 0}}, {2019, 5, 12, TimeOfDay{1, 60}},
  };
  for (const PartialDate& d : refused) {
    auto r = check_partial_date(d);
    ASSERT_FALSE(r) << display_partial_date(d);
    EXPECT_EQ(display_format_error(r.error()),
              "invalid date: \"" + display_partial_date(d) + "\"");
  }
}

TEST(Rating, WholeStarsFromOneToFive) {
  EXPECT_EQ(rating_from_number(5), 5);
  EXPECT_EQ(rating_from_number(5.0), 5);
  EXPECT_EQ(rating_from_number(1), 1);
  const std::pair<double, const char*> refused[] = {
      {0, "invalid rating: \"0\""},
      {6, "invalid rating: \"6\""},
      {4.5, "invalid rating: \"4.5\""},
      {-1, "invalid rating: \"-1\""},
  };
  for (auto [number, message] : refused) {
    auto r = rating_from_number(number);
    ASSERT_FALSE(r) << number;
    EXPECT_EQ(display_format_error(r.error()), message);
  }
  EXPECT_EQ(decode_rating(JsonValue(std::uint64_t{4})), 4);
  EXPECT_EQ(decode_rating(JsonValue(4.0)), 4);
  EXPECT_EQ(decode_rating(JsonValue("4")).error().description,
            "invalid type: string \"4\", expected f64");
  EXPECT_FALSE(check_rating(0));
  EXPECT_FALSE(check_rating(6));
  EXPECT_TRUE(check_rating(3));
}

TEST(ValueWords, ReadAsStringOrOneMemberObject) {
  EXPECT_EQ(decode_reading_status(JsonValue("read")), ReadingStatus::Read);
  EXPECT_EQ(decode_reading_status(object_with("read", JsonValue())), ReadingStatus::Read);
  // An empty object stands for null only inside a payload.
  EXPECT_EQ(decode_reading_status(object_with("read", JsonValue(JsonObject{}))),
            ReadingStatus::Read);
  EXPECT_EQ(deserialize_reading_status_value(object_with("read", JsonValue(JsonObject{})))
                .error()
                .description,
            "invalid type: map, expected unit");
  EXPECT_EQ(decode_reading_status(JsonValue("Read")).error().description,
            "unknown variant `Read`, expected one of `unread`, `reading`, `paused`, "
            "`read`, `stopped`");
  EXPECT_EQ(decode_motivation(JsonValue("note")).error().description,
            "unknown variant `note`, expected `highlighting` or `bookmarking`");
  EXPECT_EQ(decode_reading_status(object_with("read", JsonValue(std::uint64_t{1})))
                .error()
                .description,
            "invalid type: integer `1`, expected unit");
  EXPECT_EQ(decode_reading_status(JsonValue(JsonObject{})).error().description,
            "invalid value: map, expected map with a single key");
  JsonObject two;
  two.insert_or_assign("read", JsonValue());
  two.insert_or_assign("paused", JsonValue());
  EXPECT_EQ(decode_reading_status(JsonValue(two)).error().description,
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(decode_reading_status(JsonValue()).error().description,
            "invalid type: null, expected string or map");
  // The two words shared by statuses and read-through ends keep their own codes.
  EXPECT_EQ(decode_read_end(JsonValue("paused")), ReadEnd::Paused);
  EXPECT_EQ(static_cast<int>(ReadEnd::Paused), 2);
  EXPECT_EQ(static_cast<int>(ReadingStatus::Paused), 2);
  EXPECT_EQ(static_cast<int>(ReadingStatus::Stopped), 4);
}

TEST(ValueWords, EditionKindOtherHasNoWord) {
  for (const char* word : {"other", "Other", "OTHER"})
    EXPECT_FALSE(decode_edition_kind(JsonValue(word))) << word;
  EXPECT_EQ(decode_edition_kind(JsonValue("print")), EditionKind::Print);
  JsonObject payload;
  EXPECT_EQ(put_edition_kind_field(payload, EditionKind::Other).error().description,
            "the enum variant EditionKind::Other cannot be serialized");
  EXPECT_TRUE(payload.empty());
  ASSERT_TRUE(put_edition_kind_field(payload, EditionKind::Audiobook));
  EXPECT_EQ(*payload.find("kind"), JsonValue("audiobook"));
}

TEST(AnnotationColors, PayloadColoursAndStyleWords) {
  EXPECT_EQ(annotation_color_from_json(JsonValue("green")), AnnotationColor::Green);
  EXPECT_EQ(annotation_color_from_json(object_with("green", JsonValue())),
            AnnotationColor::Green);
  EXPECT_FALSE(annotation_color_from_json(object_with("green", JsonValue(JsonObject{}))));
  EXPECT_FALSE(annotation_color_from_json(JsonValue("Green")));
  EXPECT_FALSE(annotation_color_from_json(JsonValue(std::uint64_t{5})));
  EXPECT_FALSE(annotation_color_from_json(JsonValue()));

  EXPECT_EQ(parse_annotation_style_name("YELLOW"), AnnotationStyle{AnnotationColor::Yellow});
  EXPECT_EQ(parse_annotation_style_name("Purple"), AnnotationStyle{AnnotationColor::Purple});
  EXPECT_EQ(parse_annotation_style_name("BookMark"), AnnotationStyle{std::nullopt});
  for (const char* word : {"bookmarks", "highlight", "yellow ", ""})
    EXPECT_FALSE(parse_annotation_style_name(word)) << word;
}

}  // namespace
}  // namespace quelp::format
