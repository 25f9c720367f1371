#include "format/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quelp::format {
namespace {

JsonValue parse_ok(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : display_json_error(v.error()));
  return v ? std::move(*v) : JsonValue();
}

TEST(JsonRead, NumberKinds) {
  const struct {
    const char* text;
    JsonType type;
    double f;  // expected value for floats
  } cases[] = {
      {"0", JsonType::U64, 0},
      {"18446744073709551615", JsonType::U64, 0},
      {"18446744073709551616", JsonType::F64, 18446744073709551616.0},
      {"-1", JsonType::I64, 0},
      {"-9223372036854775808", JsonType::I64, 0},
      {"-9223372036854775809", JsonType::F64, -9223372036854775809.0},
      {"-0", JsonType::F64, -0.0},
      {"1.0", JsonType::F64, 1.0},
      {"1e2", JsonType::F64, 100.0},
      {"1E+2", JsonType::F64, 100.0},
      {"-2.5e-3", JsonType::F64, -0.0025},
      {"0.1", JsonType::F64, 0.1},
      {"5e-324", JsonType::F64, 5e-324},
      {"1e-400", JsonType::F64, 0.0},
      {"-1e-400", JsonType::F64, -0.0},
      {"0e999999999999", JsonType::F64, 0.0},
      {"1.7976931348623157e308", JsonType::F64, 1.7976931348623157e308},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const JsonValue v = parse_ok(c.text);
    ASSERT_EQ(v.type(), c.type);
    if (c.type == JsonType::F64) {
      EXPECT_EQ(v.as_f64(), c.f);
      EXPECT_EQ(std::signbit(v.as_f64()), std::signbit(c.f));
    }
  }
  EXPECT_EQ(parse_ok("18446744073709551615").as_u64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse_ok("-1").as_i64(), -1);
  EXPECT_EQ(parse_ok("-9223372036854775808").as_i64(), std::numeric_limits<std::int64_t>::min());
}

TEST(JsonRead, Strings) {
  const std::pair<const char*, std::string> cases[] = {
      {R"("")", ""},
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u00E9")", "\xC3\xA9\xC3\xA9"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"\"caf\xC3\xA9 \\n\"", "caf\xC3\xA9 \n"},
  };
  for (const auto& [text, s] : cases) EXPECT_EQ(parse_ok(text).as_string(), s) << text;
}

TEST(JsonRead, ObjectsKeepByteOrderAndTheLastDuplicate) {
  const JsonValue v = parse_ok(R"({"b":1,"a":2,"b":3,"ab":4,"\u00e9":5,"z":6,"A":7})");
  std::vector<std::string> keys;
  for (const auto& m : v.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"A", "a", "ab", "b", "z", "\xC3\xA9"}));
  EXPECT_EQ(v.find("b")->as_u64(), 3u);
  EXPECT_EQ(to_canonical_json(v), "{\"A\":7,\"a\":2,\"ab\":4,\"b\":3,\"z\":6,\"\xC3\xA9\":5}");
  // nested objects are ordered too, and a repeated nested key keeps the last value
  EXPECT_EQ(to_canonical_json(parse_ok(R"([{"y":{"d":1,"c":2},"x":[],"y":{"f":0,"e":1}}])")),
            R"([{"x":[],"y":{"e":1,"f":0}}])");
  // An object written on its own is appended as the same text as the value.
  std::string out = "[";
  write_canonical_json(out, v.as_object());
  EXPECT_EQ(out, "[" + to_canonical_json(v));
}

TEST(JsonRead, Errors) {
  // Every syntax error carries a position; only the column of trailing
  // characters is fixed, the others follow the reader's own counting.
  const struct {
    std::string text;
    const char* description;
    std::size_t line;
  } cases[] = {
      {"", "EOF while parsing a value", 1},
      {"   ", "EOF while parsing a value", 1},
      {"x", "expected value", 1},
      {"]", "expected value", 1},
      {"tru", "EOF while parsing a value", 1},
      {"trux", "expected ident", 1},
      {"nil", "expected ident", 1},
      {"[", "EOF while parsing a list", 1},
      {"[1", "EOF while parsing a list", 1},
      {"[1,", "EOF while parsing a value", 1},
      {"[1,]", "trailing comma", 1},
      {"[1 2]", "expected `,` or `]`", 1},
      {"{", "EOF while parsing an object", 1},
      {"{1:2}", "key must be a string", 1},
      {R"({"a")", "EOF while parsing an object", 1},
      {R"({"a" 1})", "expected `:`", 1},
      {R"({"a":})", "expected value", 1},
      {R"({"a":1,})", "trailing comma", 1},
      {R"({"a":1 "b":2})", "expected `,` or `}`", 1},
      {R"({"a":1,2})", "key must be a string", 1},
      {R"({"a":1)", "EOF while parsing an object", 1},
      {"01", "invalid number", 1},
      {"-", "EOF while parsing a value", 1},
      {"-a", "invalid number", 1},
      {"+1", "expected value", 1},
      {".5", "expected value", 1},
      {"1.", "EOF while parsing a value", 1},
      {"1.a", "invalid number", 1},
      {"1e", "EOF while parsing a value", 1},
      {"1e+x", "invalid number", 1},
      {"1e400", "number out of range", 1},
      {"-1e400", "number out of range", 1},
      {"\"abc", "EOF while parsing a string", 1},
      {R"("a\x")", "invalid escape", 1},
      {R"("\u12")", "EOF while parsing a string", 1},
      {R"("\u12g4")", "invalid escape", 1},
      {R"("\udc00")", "lone leading surrogate in hex escape", 1},
      {R"("\ud800x")", "unexpected end of hex escape", 1},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape", 1},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1},
      {"\"\xFF\"", "invalid unicode code point", 1},
      {"[\n1,\n]", "trailing comma", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parse_json(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().description, c.description);
    EXPECT_EQ(r.error().line, c.line);
    EXPECT_TRUE(r.error().has_position());
  }
  const std::pair<std::string, std::string> trailing[] = {
      {"{}\n  x", "trailing characters at line 2 column 3"},
      {"[1] [2]", "trailing characters at line 1 column 5"},
  };
  for (const auto& [text, message] : trailing)
    EXPECT_EQ(display_json_error(parse_json(text).error()), message);
}

TEST(JsonRead, PrefixStopsAfterTheValueAndTrailingIsCheckedApart) {
  // an object of 100 bytes, a blank and a letter: the letter is at column 102
  std::string line = R"({"k":")" + std::string(100 - 8, 'v') + "\"}";
  ASSERT_EQ(line.size(), 100u);
  const auto p = parse_json_prefix(line + " x");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->end, 100u);
  const auto tail = check_json_trailing(line + " x", p->end);
  ASSERT_FALSE(tail);
  EXPECT_EQ(display_json_error(tail.error()), "trailing characters at line 1 column 102");
  EXPECT_TRUE(check_json_trailing(line + " \t\r\n", 100));
  EXPECT_TRUE(parse_json("  [1]  \r\n"));
  // a valid prefix reads even when garbage follows
  const auto q = parse_json_prefix(" 12,");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->end, 3u);
  EXPECT_EQ(q->value.as_u64(), 12u);
}

TEST(JsonRead, DepthLimit) {
  const auto nested = [](std::size_t levels, bool objects) {
    std::string s;
    for (std::size_t i = 0; i < levels; ++i) s += objects ? "{\"a\":" : "[";
    s += "0";
    for (std::size_t i = 0; i < levels; ++i) s += objects ? "}" : "]";
    return s;
  };
  for (const bool objects : {false, true}) {
    SCOPED_TRACE(objects);
    EXPECT_TRUE(parse_json(nested(127, objects)));
    const auto r = parse_json(nested(128, objects));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().description, "recursion limit exceeded");
    EXPECT_TRUE(r.error().has_position());
  }
  // the limit counts depth, not the number of containers
  std::string wide = "[";
  for (int i = 0; i < 1000; ++i) wide += "[[]],";
  wide += "[]]";
  EXPECT_TRUE(parse_json(wide));
  // a failure deep inside leaves nothing behind for the next read
  EXPECT_FALSE(parse_json("[[1,{\"a\":[2,"));
  EXPECT_EQ(to_canonical_json(parse_ok("[3,{\"b\":4}]")), "[3,{\"b\":4}]");
}

TEST(JsonWrite, Floats) {
  const struct {
    double value;
    const char* canonical;
    const char* other;
  } cases[] = {
      {0.5, "0.5", "0.5"},
      {100.0, "100.0", "100.0"},
      {1e16, "1e+16", "1e16"},
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {0.000001, "1e-6", "1e-6"},
      {0.00001, "0.00001", "0.00001"},
      {0.25, "0.25", "0.25"},
      {12.5, "12.5", "12.5"},
      {-2.5, "-2.5", "-2.5"},
      {1.5e-7, "1.5e-7", "1.5e-7"},
      {5e-324, "5e-324", "5e-324"},
      {0.1, "0.1", "0.1"},
      {123456.789, "123456.789", "123456.789"},
      {1.2345678901234566e17, "1.2345678901234566e+17", "1.2345678901234566e17"},
      {2.5e20, "2.5e+20", "2.5e20"},
      {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e308"},
      {0.0, "0.0", "0.0"},
      {-0.0, "-0.0", "-0.0"},
      {std::numeric_limits<double>::quiet_NaN(), "null", "null"},
      {-std::numeric_limits<double>::infinity(), "null", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_json_f64(c.value), c.canonical);
    EXPECT_EQ(display_json_f64(c.value, JsonFloatLayout::NoPlusExponent), c.other);
    // what the canonical writer writes reads back as the same float
    if (std::isfinite(c.value)) {
      const JsonValue back = parse_ok(c.canonical);
      EXPECT_EQ(back.as_f64(), c.value) << c.canonical;
    }
  }
  const std::pair<double, const char*> plain[] = {
      {4.5, "4.5"}, {6.0, "6"}, {0.000001, "0.000001"}, {1e16, "10000000000000000"}};
  for (const auto& [d, s] : plain) EXPECT_EQ(display_f64_plain(d), s);
}

TEST(JsonWrite, StringsAndScalars) {
  EXPECT_EQ(to_canonical_json(JsonValue("tab\t\x01\xC3\xA9")), "\"tab\\t\\u0001\xC3\xA9\"");
  EXPECT_EQ(to_canonical_json(JsonValue("\"\\/\b\f\n\r\x1f\x7f")),
            "\"\\\"\\\\/\\b\\f\\n\\r\\u001f\x7f\"");
  const JsonValue v(JsonArray{JsonValue(), JsonValue(true), JsonValue(false), JsonValue(42),
                              JsonValue(-7), JsonValue(std::numeric_limits<std::uint64_t>::max()),
                              JsonValue(std::numeric_limits<std::int64_t>::min()), JsonValue(1e16)});
  EXPECT_EQ(to_canonical_json(v),
            "[null,true,false,42,-7,18446744073709551615,-9223372036854775808,1e+16]");
  // -0 reads as a float and is written back as one
  EXPECT_EQ(to_canonical_json(parse_ok("[-0]")), "[-0.0]");
}

TEST(JsonWrite, PrettyLayout) {
  const JsonValue v = parse_ok(R"({"b":[1,{}],"a":{},"c":[],"d":{"x":1e16}})");
  EXPECT_EQ(to_pretty_json(v),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {}\n"
            "  ],\n"
            "  \"c\": [],\n"
            "  \"d\": {\n"
            "    \"x\": 1e16\n"
            "  }\n"
            "}");
  EXPECT_EQ(to_json(v), R"({"a":{},"b":[1,{}],"c":[],"d":{"x":1e+16}})");
}

TEST(JsonWrite, WriterKeepsTheDeclaredOrder) {
  for (const bool pretty : {false, true}) {
    std::string out;
    JsonWriter w(out, JsonWriteOptions{JsonFloatLayout::NoPlusExponent, pretty});
    w.begin_object().key("z").u64(1).key("a").begin_array();
    w.string("s").f64(1e16).i64(-3).boolean(true).null().end_array();
    w.key("v").value(parse_ok(R"({"q":1,"p":[]})")).key("e").begin_object().end_object();
    w.end_object();
    EXPECT_EQ(out, pretty ? "{\n"
                            "  \"z\": 1,\n"
                            "  \"a\": [\n"
                            "    \"s\",\n"
                            "    1e16,\n"
                            "    -3,\n"
                            "    true,\n"
                            "    null\n"
                            "  ],\n"
                            "  \"v\": {\n"
                            "    \"p\": [],\n"
                            "    \"q\": 1\n"
                            "  },\n"
                            "  \"e\": {}\n"
                            "}"
                          : R"({"z":1,"a":["s",1e16,-3,true,null],"v":{"p":[],"q":1},"e":{}})");
  }
}

TEST(JsonValue, ObjectEditing) {
  JsonObject o;
  o.insert_or_assign("b", 1);
  o.insert_or_assign("a", 2);
  o["ab"] = JsonValue("x");
  o.insert_or_assign("b", 3);
  EXPECT_EQ(to_canonical_json(JsonValue(o)), R"({"a":2,"ab":"x","b":3})");
  EXPECT_TRUE(o.erase("a"));
  EXPECT_FALSE(o.erase("a"));
  EXPECT_EQ(o.erase_if([](const JsonMember& m) { return m.key.starts_with("a"); }), 1u);
  EXPECT_EQ(to_canonical_json(JsonValue(o)), R"({"b":3})");
  const JsonObject built = JsonObject::from_members({{"y", 1}, {"x", 2}, {"y", 3}});
  EXPECT_EQ(to_canonical_json(JsonValue(built)), R"({"x":2,"y":3})");
  EXPECT_EQ(JsonValue(5), JsonValue(std::uint64_t{5}));
  EXPECT_NE(JsonValue(5), JsonValue(5.0));
  EXPECT_TRUE(JsonValue(-5).is_i64());
}

TEST(JsonError, DecodingMessages) {
  const std::pair<JsonError, std::string> cases[] = {
      {json_missing_field("timestamp"), "missing field `timestamp`"},
      {json_duplicate_field("id"), "duplicate field `id`"},
      {json_invalid_type(parse_ok("-0"), "u64"), "invalid type: floating point `-0.0`, expected u64"},
      {json_invalid_type(JsonValue(1e16), "u64"), "invalid type: floating point `1e+16`, expected u64"},
      {json_invalid_type(JsonValue(4.5), "u8"), "invalid type: floating point `4.5`, expected u8"},
      {json_invalid_type(JsonValue("a\"b"), "u64"), "invalid type: string \"a\\\"b\", expected u64"},
      {json_invalid_type(JsonValue(), "a string"), "invalid type: null, expected a string"},
      {json_invalid_type(JsonValue(false), "a string"), "invalid type: boolean `false`, expected a string"},
      {json_invalid_type(JsonValue(JsonArray{}), "a string"), "invalid type: sequence, expected a string"},
      {json_invalid_type(JsonValue(JsonObject{}), "u64"), "invalid type: map, expected u64"},
      {json_invalid_value(JsonValue(-1), "u64"), "invalid value: integer `-1`, expected u64"},
      {json_invalid_value(JsonValue(40000), "i16"), "invalid value: integer `40000`, expected i16"},
      {json_invalid_length(4, "struct RawEnvelope with 6 elements"),
       "invalid length 4, expected struct RawEnvelope with 6 elements"},
      {json_custom_error("offset out of range"), "offset out of range"},
  };
  for (const auto& [e, text] : cases) {
    EXPECT_FALSE(e.has_position());
    EXPECT_EQ(display_json_error(e), text);
  }
}

}  // namespace
}  // namespace quelp::format
