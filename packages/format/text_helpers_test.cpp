#include "format/text_helpers.h"

#include <gtest/gtest.h>

#include "format/values.h"

namespace quelp::format {
namespace {

TEST(PercentDecode, Cases) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"%41b%20c", "Ab c"},
      {"caf%C3%A9.xhtml", "caf\xc3\xa9.xhtml"},
      {"a%4", "a%4"},          // one hex digit at the end
      {"a%", "a%"},            // a lone "%" at the end
      {"a%zzb", "a%zzb"},      // not hex
      {"%4g%41", "%4gA"},      // a bad escape does not swallow the next one
      {"caf%E9.xhtml", "caf%E9.xhtml"},  // Latin-1: not UTF-8, nothing decoded
      {"%41%E9", "%41%E9"},    // no partial decoding either
  };
  for (const Case &c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(EncodeHrefPath, Cases) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"OEBPS/Text/ch-1_a.b~c.xhtml", "OEBPS/Text/ch-1_a.b~c.xhtml"},
      {"Text/My Chapter.xhtml", "Text/My%20Chapter.xhtml"},
      {"caf\xc3\xa9.xhtml", "caf%C3%A9.xhtml"},
      {"a%20b.xhtml", "a%2520b.xhtml"},  // an escape is encoded again
      {"ch 1.xhtml#sec 2#x", "ch%201.xhtml#sec 2#x"},
      {"#only", "#only"},
  };
  for (const Case &c : cases) EXPECT_EQ(encode_href_path(c.in), c.out) << c.in;
}

TEST(ParseDatetimeText, Cases) {
  EXPECT_EQ(parse_datetime_text("1970-01-01 00:00:00"), 0);
  EXPECT_EQ(parse_datetime_text("1970-01-01T00:00:01.250Z"), 1000);  // fraction and zone ignored
  EXPECT_EQ(parse_datetime_text("1969-12-31 23:59:59"), std::nullopt);
  EXPECT_EQ(parse_datetime_text("1970-01-01 00:00:0"), std::nullopt);  // 18 bytes
  EXPECT_EQ(parse_datetime_text("2024-02-30 00:00:00"), parse_datetime_text("2024-03-01 00:00:00"));
  EXPECT_EQ(parse_datetime_text("2024-03-01 00:00:00"), 1709251200000);
  EXPECT_EQ(parse_datetime_text("2024-0a-01 00:00:00"), std::nullopt);
  EXPECT_EQ(parse_datetime_text("2024-+1-01 00:00:00"), parse_datetime_text("2024-01-01 00:00:00"));
  // A byte position inside a multi-byte character reads as nothing.
  EXPECT_EQ(parse_datetime_text("2024\xc3\xa9" "01-01 00:00:00"), std::nullopt);
}

TEST(CivilDays, RoundTripsAcrossEras) {
  for (std::int64_t days : {-719468LL, -1LL, 0LL, 11016LL, 2932896LL}) {
    CivilDate date = civil_from_days(days);
    EXPECT_EQ(days_from_civil(date.year, date.month, date.day), days);
  }
  CivilDate leap = civil_from_days(11016);  // 2000-02-29
  EXPECT_EQ(leap.year, 2000);
  EXPECT_EQ(leap.month, 2u);
  EXPECT_EQ(leap.day, 29u);
}

TEST(BookFileDateText, ABlankInPlaceOfTheT) {
  EXPECT_EQ(book_file_date_text(PartialDate{2019}), "2019");
  EXPECT_EQ(book_file_date_text(PartialDate{2019, 5, 12}), "2019-05-12");
  EXPECT_EQ(book_file_date_text(PartialDate{2019, 5, 12, TimeOfDay{21, 40}}), "2019-05-12 21:40");
}

TEST(CivilTimeFromMillis, Cases) {
  struct Case {
    std::uint64_t millis;
    std::int16_t offset;
    PartialDate date;
  } cases[] = {
      {0, 0, {1970, 1, 1, TimeOfDay{0, 0}}},
      {0, -60, {1969, 12, 31, TimeOfDay{23, 0}}},
      {951782400000, 0, {2000, 2, 29, TimeOfDay{0, 0}}},
      {951782459999, 330, {2000, 2, 29, TimeOfDay{5, 30}}},
      {18446744073709551615ULL, 0, {0, 4, 3, TimeOfDay{14, 25}}},  // year 584556019 does not fit
  };
  for (const Case &c : cases) EXPECT_EQ(civil_time_from_millis(c.millis, c.offset), c.date) << c.millis;
}

TEST(EditionPathParts, Cases) {
  EXPECT_EQ(edition_path_first_part(std::string("Ebook/a/b.epub")), "Ebook");
  EXPECT_EQ(edition_path_last_part(std::string("Ebook/a/b.epub")), "b.epub");
  EXPECT_EQ(edition_path_first_part(std::string("b.epub")), std::nullopt);
  EXPECT_EQ(edition_path_last_part(std::string("b.epub")), "b.epub");
  EXPECT_EQ(edition_path_first_part(std::nullopt), std::nullopt);
  EXPECT_EQ(edition_path_last_part(std::nullopt), "");
}

}  // namespace
}  // namespace quelp::format
