#include "format/event_line.h"

#include <gtest/gtest.h>

#include "format/event_test_support.h"

namespace quelp::format {
namespace {

const std::string book_text = "01kcgy3eg0000000000000000a";
const std::string edition_text = "01kcgy3eg0000000000000000b";

EventLine parsed(std::string_view text) {
  auto r = parse_event_line(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error());
  EXPECT_TRUE(r && *r) << text;
  return r && *r ? **r : EventLine{};
}

std::string line_error(std::string_view text) {
  auto r = parse_event_line(text);
  EXPECT_FALSE(r) << text;
  return r ? std::string() : r.error();
}

std::string written(const EventLine& line) {
  auto r = write_event_line(line);
  EXPECT_TRUE(r) << (r ? "" : display_format_error(r.error()));
  return r ? *r : std::string();
}

EventLine line_of(Event event, std::int16_t offset = 60) {
  EventLine l;
  l.timestamp = 1765800000000;
  l.offset = offset;
  l.device = *parse_device_id("cli-abc");
  l.sequence = 7;
  l.event = std::move(event);
  return l;
}

TEST(EventLineRoundTrip, EveryKindWrittenAndReadGivesTheSameEvent) {
  testing::EventGenerator gen(20251215);
  for (int round = 0; round < 60; ++round) {
    for (std::size_t k = 0; k < event_type_count; ++k) {
      const auto kind = static_cast<EventKind>(k);
      EventLine line = gen.line(kind);
      std::string text = written(line);
      ASSERT_EQ(text.find('\n'), std::string::npos);
      EventLine back = parsed(text);
      ASSERT_EQ(event_kind(back.event), kind) << text;
      ASSERT_EQ(back, line) << text;
      ASSERT_EQ(*back.line, text);
      // Written again, the line is byte for byte the same.
      ASSERT_EQ(written(back), text);
    }
  }
}

TEST(EventLineRoundTrip, UnrecognisedLinesSurviveUnchanged) {
  const char* lines[] = {
      // A type no version knows, with nested data.
      R"({"timestamp":5,"offset":0,"device":"a","sequence":1,"type":"shelf.painted","data":{"a":[1,-2,0.5,null,true],"b":{"c":"d\u0001"}}})",
      // A known type whose payload does not decode.
      R"({"timestamp":5,"offset":0,"device":"a","sequence":2,"type":"status.updated","data":{"status":"Read"}})",
      // A known type without data, and an empty type text.
      R"({"timestamp":5,"offset":0,"device":"a","sequence":3,"type":"log.started"})",
      R"({"timestamp":5,"offset":0,"device":"a","sequence":4,"type":""})",
      // An edition event of a form the reader does not keep.
      R"({"timestamp":5,"offset":0,"device":"a","sequence":5,"type":"edition.added","data":{"file":"a/b/c","hash":"h","id":"01kcgy3eg0000000000000000b"}})",
  };
  for (const char* text : lines) {
    EventLine line = parsed(text);
    ASSERT_EQ(event_kind(line.event), EventKind::Unknown) << text;
    EXPECT_EQ(written(line), text);
  }
  // Read again after the writer's forms: keys sorted, x- members gone.
  EventLine messy = parsed(
      R"({"type":"shelf.painted","data":{"z":1,"x-a":2,"a":{"x-b":3,"locations":{"x-c":4}}},"sequence":9,"device":"a","offset":-60,"timestamp":1})");
  EXPECT_EQ(written(messy),
            R"({"timestamp":1,"offset":-60,"device":"a","sequence":9,"type":"shelf.painted","data":{"a":{"locations":{"x-c":4}},"z":1}})");
  // A line without data is written back without data.
  EventLine no_data = parsed(R"({"timestamp":1,"offset":0,"device":"a","sequence":1,"type":"log.started","data":null})");
  EXPECT_EQ(written(no_data), R"({"timestamp":1,"offset":0,"device":"a","sequence":1,"type":"log.started"})");
}

TEST(EventLineWrite, EnvelopeInFixedOrderAndPayloadKeysSorted) {
  Event started = make_event<EventKind::ReadthroughStarted>(
      {*parse_readthrough_id(book_text), *parse_edition_id(edition_text), 1234, false});
  EXPECT_EQ(written(line_of(started, -300)),
            R"({"timestamp":1765800000000,"offset":-300,"device":"cli-abc","sequence":7,"type":"readthrough.started","data":{"at":1234,"edition":"01kcgy3eg0000000000000000b","id":"01kcgy3eg0000000000000000a"}})");
  EXPECT_EQ(written(line_of(make_event<EventKind::LogStarted>({}))),
            R"({"timestamp":1765800000000,"offset":60,"device":"cli-abc","sequence":7,"type":"log.started","data":{}})");
  EXPECT_EQ(written(line_of(make_event<EventKind::StatusUpdated>({ReadingStatus::Read}))),
            R"({"timestamp":1765800000000,"offset":60,"device":"cli-abc","sequence":7,"type":"status.updated","data":{"status":"read"}})");
  // Generic values keep their members in byte order of the keys.
  JsonObject values;
  values.insert_or_assign("b", JsonValue(1.0));
  values.insert_or_assign("a", JsonValue("t\xc3\xa9\t\x01"));
  values.insert_or_assign("ab", JsonValue(1e16));
  Event applied = make_event<EventKind::FileApplied>({"Book.md", {}, std::string(64, 'a'), values});
  std::string text = written(line_of(applied));
  EXPECT_NE(text.find(R"("values":{"a":"t)"
                      "\xc3\xa9"
                      R"(\t\u0001","ab":1e+16,"b":1.0})"),
            std::string::npos)
      << text;
}

TEST(EventLineWrite, PayloadsThatCannotBeWrittenProduceNothing) {
  EditionAdded other{*parse_edition_id(edition_text), {}, {}, EditionKind::Other, {}};
  auto r = write_event_line(line_of(make_event<EventKind::EditionAdded>(other)));
  ASSERT_FALSE(r);
  EXPECT_EQ(display_format_error(r.error()),
            "invalid JSON: the enum variant EditionKind::Other cannot be serialized");
  auto unknown = event_json_value(make_event<EventKind::Unknown>({"x", JsonValue()}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().description, "the enum variant Event::Unknown cannot be serialized");
}

// What the reader would refuse, or read back as other values, is refused
// before a byte is written.
TEST(EventLineWrite, RefusesValuesTheReaderWouldNotReadBack) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  auto rt = *parse_readthrough_id(book_text);
  auto ed = *parse_edition_id(edition_text);
  Locator bad_progress;
  bad_progress.href = "a.xhtml";
  bad_progress.locations.progression = inf;
  MetadataChanges nan_series;
  nan_series.series = std::vector<Series>{{"S", nan}};
  JsonObject nan_value;
  nan_value.insert_or_assign("k", JsonValue(-inf));
  struct Case {
    EventLine line;
    const char* message;
  };
  const Case cases[] = {
      {line_of(make_event<EventKind::LogStarted>({}), 841), "invalid offset: 841"},
      {line_of(make_event<EventKind::LogStarted>({}), -721), "invalid offset: -721"},
      {line_of(make_event<EventKind::RatingUpdated>({Rating{6}})), "invalid rating: \"6\""},
      {line_of(make_event<EventKind::RatingUpdated>({Rating{0}})), "invalid rating: \"0\""},
      {line_of(make_event<EventKind::ReadthroughCreated>(
           {rt, PartialDate{10000, {}, {}, {}}, {}, {}})),
       "invalid date: \"10000\""},
      {line_of(make_event<EventKind::ReadthroughUpdated>({rt, {}, PartialDate{2019, 2, 30, {}}, {}})),
       "invalid date: \"2019-02-30\""},
      {line_of(make_event<EventKind::MetadataUpdated>({ed, nan_series})),
       "invalid series position: NaN"},
      {line_of(make_event<EventKind::ProgressUpdated>({ed, bad_progress, {}})),
       "invalid progression: inf"},
      {line_of(make_event<EventKind::FileApplied>({"Book.md", {}, "h", nan_value})),
       "invalid number: -inf"},
      {line_of(make_event<EventKind::ReviewUpdated>({"bad \xff byte"})),
       "invalid text: \"bad \\xff byte\""},
      {line_of(make_event<EventKind::EditionAdded>({ed, "Title.epub", "h", EditionKind::Ebook, {}})),
       "invalid edition: a file and its hash, or a kind without them"},
      {line_of(make_event<EventKind::EditionAdded>({ed, "../Title.epub", "h", {}, {}})),
       "invalid file name: ../Title.epub"},
      {line_of(make_event<EventKind::EditionUpdated>({ed, {}, "h", EditionKind::Print, {}})),
       "invalid edition: a kind with a file or a hash"},
  };
  for (const Case& c : cases) {
    auto r = write_event_line(c.line);
    ASSERT_FALSE(r) << c.message << " was written as " << *r;
    EXPECT_EQ(display_format_error(r.error()), c.message);
    EXPECT_EQ(check_event_line_values(c.line), std::unexpected(r.error()));
  }
  // The limits themselves are written and read back.
  for (std::int16_t offset : {std::int16_t{-720}, std::int16_t{840}}) {
    EventLine edge = line_of(make_event<EventKind::RatingUpdated>({Rating{5}}), offset);
    EXPECT_EQ(parsed(written(edge)), edge);
  }
}

TEST(EventLineRead, BlankLinesAreNothing) {
  for (std::string_view text : {"", "   ", "\t", "\r", " \t\r ", "\xc2\xa0"}) {
    auto r = parse_event_line(text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
  }
}

TEST(EventLineRead, EnvelopeForms) {
  const std::string plain =
      R"({"timestamp":1,"offset":0,"device":"a","sequence":2,"type":"book.imported","data":{"id":"01kcgy3eg0000000000000000a"}})";
  EventLine expected = parsed(plain);
  ASSERT_EQ(event_kind(expected.event), EventKind::BookImported);
  const std::string same[] = {
      // Members in any order, unknown and x- members, a repeated member.
      R"({"type":"book.imported","sequence":2,"device":"a","data":{"id":"01kcgy3eg0000000000000000a"},"offset":0,"timestamp":1})",
      R"({"timestamp":1,"offset":0,"device":"a","sequence":2,"type":"book.imported","data":{"id":"01KCGY3EG0000000000000000A","x-note":1},"x-by":"me","extra":[1]})",
      R"({"timestamp":9,"timestamp":1,"offset":0,"device":"a","sequence":2,"type":"book.imported","data":{"id":"01kcgy3eg0000000000000000a"}})",
      R"([1,0,"a",2,"book.imported",{"id":"01kcgy3eg0000000000000000a"}])",
      plain + "\r",
      plain + "  \t",
  };
  for (const std::string& text : same) {
    EventLine line = parsed(text);
    EXPECT_EQ(line, expected) << text;
  }
  EventLine crlf = parsed(plain + "\r");
  EXPECT_EQ(*crlf.line, plain);
  // Five elements: no data, so a known type becomes unrecognised.
  EventLine five = parsed(R"([1,0,"a",2,"log.started"])");
  EXPECT_EQ(five.event, (make_event<EventKind::Unknown>({"log.started", JsonValue()})));
}

TEST(EventLineRead, EnvelopeFaults) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"offset":0,"device":"a","sequence":1,"type":"t"})", "missing field `timestamp`"},
      {R"({"timestamp":1,"device":"a","sequence":1,"type":"t"})", "missing field `offset`"},
      {R"({"timestamp":1,"offset":0,"sequence":1})", "missing field `device`"},
      {R"({"timestamp":1,"offset":0,"device":"a","type":"t"})", "missing field `sequence`"},
      {R"({"timestamp":1,"offset":0,"device":"a","sequence":1})", "missing field `type`"},
      {R"({"timestamp":1.0,"offset":0,"device":"a","sequence":1,"type":"t"})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"timestamp":"1","offset":0,"device":"a","sequence":1,"type":"t"})",
       "invalid type: string \"1\", expected u64"},
      {R"({"timestamp":-1,"offset":0,"device":"a","sequence":1,"type":"t"})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"timestamp":-0,"offset":0,"device":"a","sequence":1,"type":"t"})",
       "invalid type: floating point `-0.0`, expected u64"},
      {R"({"timestamp":1,"offset":40000,"device":"a","sequence":1,"type":"t"})",
       "invalid value: integer `40000`, expected i16"},
      {R"({"timestamp":1,"offset":841,"device":"a","sequence":1,"type":"t"})", "offset out of range"},
      {R"({"timestamp":1,"offset":-721,"device":"a","sequence":1,"type":"t"})", "offset out of range"},
      {R"({"timestamp":1,"offset":0,"device":"My Mac","sequence":1,"type":"t"})",
       "invalid device ID: \"My Mac\""},
      {R"({"timestamp":1,"offset":0,"device":7,"sequence":1,"type":"t"})",
       "invalid type: integer `7`, expected a string"},
      {R"({"timestamp":1,"offset":0,"device":"a","sequence":1,"type":null})",
       "invalid type: null, expected a string"},
      // Of two faulty members, the one whose key sorts first is named.
      {R"({"timestamp":"x","device":"B","offset":0,"sequence":1,"type":"t"})",
       "invalid device ID: \"B\""},
      {R"([1,0,"a",2])", "invalid length 4, expected struct RawEnvelope with 6 elements"},
      {R"([1,0,"a",2,"t",{},7])", "invalid length 7, expected fewer elements in array"},
      {R"("line")", "invalid type: string \"line\", expected struct RawEnvelope"},
      {"null", "invalid type: null, expected struct RawEnvelope"},
      {"{\"timestamp\":", "EOF while parsing a value at line 1 column 13"},
  };
  for (auto [text, message] : cases) EXPECT_EQ(line_error(text), message) << text;
  EXPECT_EQ(parsed(R"({"timestamp":0,"offset":0,"device":"a-1-b2","sequence":0,"type":"t"})").timestamp, 0u);
}

TEST(EventLineRead, TrailingCharactersAreCheckedLast) {
  std::string object =
      R"({"timestamp":1,"offset":0,"device":"a","sequence":1,"type":"t","data":"padding"})";
  object.insert(object.size() - 2, std::string(100 - object.size(), 'p'));
  ASSERT_EQ(object.size(), 100u);
  EXPECT_EQ(line_error(object + " x"), "trailing characters at line 1 column 102");
  EXPECT_TRUE(parsed(object + "   ").line);
  // An envelope fault is reported before the trailing characters.
  EXPECT_EQ(line_error(R"({"timestamp":1} x)"), "missing field `offset`");
}

TEST(EventLineRead, NestingLimit) {
  auto nested = [](int levels) {
    std::string data;
    for (int i = 1; i < levels; ++i) data += '[';
    for (int i = 1; i < levels; ++i) data += ']';
    return R"({"timestamp":1,"offset":0,"device":"a","sequence":1,"type":"t","data":)" + data + "}";
  };
  EXPECT_TRUE(parsed(nested(127)).line);
  EXPECT_NE(line_error(nested(128)).find("recursion limit exceeded at line 1 column"),
            std::string::npos);
}

TEST(EventLineRead, EditionEventForms) {
  auto edition_line = [](const std::string& type, const std::string& data) {
    return R"({"timestamp":1,"offset":0,"device":"a","sequence":1,"type":")" + type +
           R"(","data":{"id":"01kcgy3eg0000000000000000b")" + data + "}}";
  };
  const std::string hash = R"(,"hash":"h")";
  const std::pair<std::string, bool> cases[] = {
      {edition_line("edition.added", R"(,"file":"Ebook/Title.epub")" + hash), true},
      {edition_line("edition.added", R"(,"file":"Title/")" + hash), true},
      {edition_line("edition.added", R"(,"kind":"print")"), true},
      {edition_line("edition.added", R"(,"file":"T.epub","kind":"ebook")" + hash), false},
      {edition_line("edition.added", ""), false},
      {edition_line("edition.added", R"(,"file":"T.epub")"), false},
      {edition_line("edition.added", R"(,"file":"a/b/c")" + hash), false},
      {edition_line("edition.added", R"(,"file":".hidden")" + hash), false},
      {edition_line("edition.added", R"(,"file":"a\\b")" + hash), false},
      {edition_line("edition.added", R"(,"kind":"other")"), false},
      {edition_line("edition.updated", R"(,"kind":"print")"), true},
      {edition_line("edition.updated", R"(,"file":"a/b/c")"), true},
      {edition_line("edition.updated", R"(,"kind":"ebook","file":"T.epub")"), false},
  };
  for (const auto& [text, typed] : cases) {
    EventLine line = parsed(text);
    EXPECT_EQ(event_kind(line.event) != EventKind::Unknown, typed) << text;
  }
}

TEST(EditionFileName, OneOrTwoPlainParts) {
  for (const char* ok :
       {"Title.epub", "Title/", "Title/part 1.mp3", "Ebook/book.epub", "book.m4b", "a/"})
    EXPECT_TRUE(is_edition_file_name(ok)) << ok;
  for (const char* bad : {"", "/", "../x", ".hidden", "a/b/c", "/abs", "a//b", "a\\b", "a/.b",
                          "a\x01/b", "tab\there", "del\x7f"})
    EXPECT_FALSE(is_edition_file_name(bad)) << bad;
  EXPECT_FALSE(is_edition_file_name(std::string_view("nul\0x", 5)));
}

TEST(ExtensionKeys, RemovedEverywhereButInsideLocations) {
  auto value = parse_json(
      R"({"x-a":1,"b":[{"x-c":2,"d":3}],"locations":{"x-e":4,"f":{"x-g":5}},"h":{"locations":{"x-i":6}}})");
  ASSERT_TRUE(value);
  strip_extension_keys(*value);
  EXPECT_EQ(to_canonical_json(*value),
            R"({"b":[{"d":3}],"h":{"locations":{"x-i":6}},"locations":{"f":{"x-g":5},"x-e":4}})");
}

}  // namespace
}  // namespace quelp::format
