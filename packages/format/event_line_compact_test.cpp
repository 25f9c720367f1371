#include "format/event_line_compact.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "format/event_test_support.h"
#include "format/json_internal.h"
#include "format/utf8.h"

namespace quelp::format {
namespace {

// Whatever the direct reading takes, the tree reading reads the same way,
// and the reading of a text known to be UTF-8 takes and reads the same.
// Returns whether the direct reading took the text.
bool read_alike(std::string_view text) {
  auto direct = read_compact_event_line(text);
  if (is_valid_utf8(text)) {
    auto known_utf8 = read_compact_utf8_event_line(text);
    EXPECT_EQ(direct.has_value(), known_utf8.has_value()) << text;
    if (direct && known_utf8) EXPECT_EQ(*direct, *known_utf8) << text;
  }
  if (!direct) return false;
  auto tree = parse_event_line_tree(text);
  EXPECT_TRUE(tree && *tree) << text << ": the tree reading refuses or finds nothing";
  if (!tree || !*tree) return true;
  EXPECT_EQ(*direct, **tree) << text;
  EXPECT_EQ(event_kind(direct->event), event_kind((*tree)->event)) << text;
  EXPECT_TRUE(direct->line && (*tree)->line && *direct->line == *(*tree)->line) << text;
  return true;
}

// The line reader, direct reading first, gives what the tree reading alone
// gives: the same record, or nothing, or the same message.
void reads_as_the_tree(std::string_view text) {
  auto whole = parse_event_line(text);
  auto tree = parse_event_line_tree(text);
  ASSERT_EQ(whole.has_value(), tree.has_value()) << text;
  if (!whole) {
    EXPECT_EQ(whole.error(), tree.error()) << text;
    return;
  }
  ASSERT_EQ(whole->has_value(), tree->has_value()) << text;
  if (!*whole) return;
  EXPECT_EQ(**whole, **tree) << text;
  EXPECT_EQ(event_kind((*whole)->event), event_kind((*tree)->event)) << text;
  EXPECT_TRUE((*whole)->line && (*tree)->line && *(*whole)->line == *(*tree)->line) << text;
}

// Every line of the logs among the fixtures (the event line readers' fuzz
// seeds), whole and cut short at every byte that leaves valid UTF-8.
TEST(CompactEventLine, EveryFixtureLineAndEveryCutOfItReadsAsTheTreeReadsIt) {
  namespace fs = std::filesystem;
  std::vector<fs::path> logs;
  for (const auto& entry : fs::recursive_directory_iterator(QUELP_FIXTURES))
    if (entry.is_regular_file() && entry.path().extension() == ".jsonl") logs.push_back(entry.path());
  std::sort(logs.begin(), logs.end());
  ASSERT_GT(logs.size(), 10u);
  std::size_t lines = 0, direct = 0;
  for (const fs::path& log : logs) {
    std::ifstream in(log, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string_view line = std::string_view(text).substr(start, end - start);
      start = end + 1;
      if (!is_valid_utf8(line)) continue;
      ++lines;
      direct += read_alike(line);
      for (std::size_t cut = 0; cut <= line.size(); ++cut) {
        const std::string_view part = line.substr(0, cut);
        if (!is_valid_utf8(part)) continue;
        read_alike(part);
        reads_as_the_tree(part);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
  EXPECT_GT(lines, 100u);
  // Most fixture lines are in the writer's layout.
  EXPECT_GT(direct, lines / 2);
}

// Lines near the edges of the writer's layout: each is read by the line
// reader as by the tree reading, and the direct reading takes exactly the
// ones marked.
TEST(CompactEventLine, TrickyLinesReadAsTheTreeReadsThem) {
  const std::string id = R"("01kcgy3eg0000000000000000a")";
  auto line = [](std::string_view envelope_tail, std::string_view type, std::string_view data) {
    return std::string(R"({"timestamp":5,"offset":0,"device":"a","sequence":1)") + std::string(envelope_tail) +
           R"(,"type":")" + std::string(type) + R"(","data":)" + std::string(data) + "}";
  };
  auto progress = [&](std::string_view locations) {
    return line("", "progress.updated",
                R"({"edition":)" + id + R"(,"locator":{"href":"a","locations":{)" + std::string(locations) + "}}}");
  };
  auto review = [&](std::string_view text) { return line("", "review.updated", R"({"text":")" + std::string(text) + "\"}"); };
  struct Case {
    std::string text;
    bool direct;
  };
  const Case cases[] = {
      // Escapes and characters beyond ASCII.
      {review(R"(caf\u00e9)"), true},
      {review("caf\xc3\xa9 \xf0\x9f\x93\x9a"), true},
      {review(R"(\ud83d\udcda)"), true},
      {review(R"(\ud83d)"), false},
      {review(R"(\u0000)"), true},
      {review(R"(\x)"), false},
      {review("tab\there"), false},
      {review("\x7f"), true},
      // Numbers at their limits.
      {R"({"timestamp":18446744073709551615,"offset":0,"device":"a","sequence":1,"type":"log.started","data":{}})", true},
      {R"({"timestamp":18446744073709551616,"offset":0,"device":"a","sequence":1,"type":"log.started","data":{}})", false},
      {R"({"timestamp":99999999999999999999,"offset":0,"device":"a","sequence":1,"type":"log.started","data":{}})", false},
      {R"({"timestamp":5,"offset":0,"device":"a","sequence":0,"type":"log.started","data":{}})", true},
      {R"({"timestamp":5,"offset":840,"device":"a","sequence":1,"type":"log.started","data":{}})", true},
      {R"({"timestamp":5,"offset":-721,"device":"a","sequence":1,"type":"log.started","data":{}})", false},
      {R"({"timestamp":5.0,"offset":0,"device":"a","sequence":1,"type":"log.started","data":{}})", false},
      {R"({"timestamp":-5,"offset":0,"device":"a","sequence":1,"type":"log.started","data":{}})", false},
      {progress(R"("position":4294967295,"progression":0.5)"), true},
      {progress(R"("position":4294967296,"progression":0.5)"), false},
      {progress(R"("progression":0.4201767002260119)"), true},
      {progress(R"("progression":0.42017670022601193)"), true},
      {progress(R"("progression":-0.0,"totalProgression":1e22)"), true},
      {progress(R"("progression":1e23,"totalProgression":5e-324)"), true},
      {progress(R"("progression":1e309)"), false},
      // Too small to hold: the JSON reader reads it, as zero.
      {progress(R"("progression":1e-400)"), true},
      {progress(R"("progression":.5)"), false},
      // Repeated keys, keys out of order, envelopes of other orders.
      {line(R"(,"sequence":2)", "log.started", "{}"), false},
      {line("", "book.merged", R"({"into":)" + id + R"(,"from":)" + id + "}"), false},
      {line("", "book.merged", R"({"from":)" + id + R"(,"into":)" + id + "}"), true},
      {line("", "book.imported", R"({"id":)" + id + R"(,"id":)" + id + "}"), false},
      {R"({"offset":0,"timestamp":5,"device":"a","sequence":1,"type":"log.started","data":{}})", false},
      {R"({"timestamp":5,"offset":0,"device":"a","sequence":1,"type":"log.started"})", false},
      {R"({"timestamp":5,"offset":0,"device":"a","sequence":1,"type":"log.started","data":null})", false},
      {R"([5,0,"a",1,"log.started",{}])", false},
      // White space anywhere but inside a text.
      {" " + line("", "log.started", "{}"), false},
      {line("", "log.started", "{}") + " \t", false},
      {line("", "log.started", "{ }"), false},
      {R"({"timestamp": 5,"offset":0,"device":"a","sequence":1,"type":"log.started","data":{}})", false},
      {"   ", false},
      {"", false},
      // Cut short, or more after the object.
      {line("", "log.started", "{}").substr(0, 30), false},
      {line("", "log.started", "{}") + "}", false},
      {line("", "log.started", "{}") + "x", false},
      {line("", "log.started", "{}") + "{}", false},
      // Unknown types and payloads that do not decode.
      {line("", "shelf.painted", R"({"a":1})"), false},
      {line("", "status.updated", R"({"status":"reading"})"), true},
      {line("", "status.updated", R"({"status":"Reading"})"), false},
      {line("", "status.updated", R"({"status":"read\u0069ng"})"), true},
      {line("", "annotation.created",
            R"({"color":"nope","edition":)" + id + R"(,"id":)" + id +
                R"(,"motivation":"bookmarking","target":{"href":"a","locations":{"progression":0}}})"),
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_alike(c.text), c.direct) << c.text;
    reads_as_the_tree(c.text);
  }
}

TEST(CompactEventLine, TheWrittenLayoutOfEveryKindIsReadDirectlyAsTheTreeReadsIt) {
  testing::EventGenerator gen(20261217);
  std::size_t mutated = 0, taken = 0;
  for (int round = 0; round < 12; ++round) {
    for (std::size_t k = 0; k < event_type_count; ++k) {
      const EventLine line = gen.line(static_cast<EventKind>(k));
      auto text = write_event_line(line);
      ASSERT_TRUE(text);
      ASSERT_TRUE(read_alike(*text)) << "not read directly: " << *text;
      if (round >= 4) continue;
      // Every text a byte shorter or a byte longer (one doubled): taken only
      // when the tree reading gives the same record.
      for (std::size_t i = 0; i < text->size(); ++i) {
        std::string shorter = *text, longer = *text;
        shorter.erase(i, 1);
        longer.insert(i, 1, (*text)[i]);
        taken += read_alike(shorter);
        taken += read_alike(longer);
        mutated += 2;
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
  // Some changes keep the layout (a digit doubled, a letter of a text).
  EXPECT_GT(taken, 0u);
  EXPECT_LT(taken, mutated);
}

TEST(CompactEventLine, OtherFormsAreLeftToTheTreeReadingOrReadAsItReadsThem) {
  const std::string head = R"({"timestamp":5,"offset":0,"device":"a","sequence":1,)";
  const std::string id = R"("01kcgy3eg0000000000000000a")";
  const std::string hash = '"' + std::string(64, 'a') + '"';
  // Objects nested `levels` deep as the values, which open at the line's third level.
  auto nested = [](int levels) {
    std::string v = "1";
    for (int i = 0; i < levels; ++i) v = R"({"a":)" + v + "}";
    return v;
  };
  struct Case {
    std::string text;
    bool direct;
  };
  const Case cases[] = {
      // Extension and unknown keys of a record are passed over; those of a
      // locations object are kept, also inside their values.
      {head + R"("type":"book.imported","data":{"id":)" + id + R"(,"x-note":{"a":[1]},"zz":null}})", true},
      {head + R"("type":"progress.updated","data":{"edition":)" + id +
           R"(,"locator":{"href":"a.xhtml","locations":{"progression":0.5,"x-kept":{"x-in":1}},"x-drop":2}}})",
       true},
      // Values kept as JSON lose their extension keys at every depth.
      {head + R"("type":"file.applied","data":{"file":"Book.md","hash":)" + hash +
           R"(,"values":{"a":{"x-b":1,"c":[{"x-d":2}]},"x-e":3}}})",
       true},
      // Escapes, numbers of other forms, words and dates go through the JSON reader.
      {head + R"("type":"review.updated","data":{"text":"a\"b\u00e9"}})", true},
      {head + R"("type":"progress.updated","data":{"edition":)" + id +
           R"(,"locator":{"href":"a","locations":{"position":3,"progression":1e-3,"totalProgression":1}}}})",
       true},
      {head + R"("type":"rating.updated","data":{"rating":4.0}})", true},
      {head + R"("type":"rating.updated","data":{"rating":null}})", true},
      {head + R"("type":"annotation.created","data":{"color":"nope","edition":)" + id + R"(,"id":)" + id +
           R"(,"motivation":"highlighting","target":{"href":"a","locations":{"progression":0}}}})",
       true},
      {head + R"("type":"file.applied","data":{"file":"Book.md","hash":)" + hash + R"(,"values":)" + nested(125) +
           "}}",
       true},
      // The nesting limit counts from the line's start.
      {head + R"("type":"file.applied","data":{"file":"Book.md","hash":)" + hash + R"(,"values":)" + nested(126) +
           "}}",
       false},
      // Forms the writer does not produce.
      {head + R"("type":"book.imported","data":{"id":)" + id + "}}\r", false},
      {head + R"("type":"book.imported","data": {"id":)" + id + "}}", false},
      {head + R"("type":"book.imported","data":{"x":1,"id":)" + id + "}}", false},
      {head + R"("type":"book.imported","data":{"id":)" + id + R"(,"id":)" + id + "}}", false},
      {head + R"("type":"book.imported","data":[)" + id + "]}", false},
      {head + R"("type":"book.imported"})", false},
      {R"({"timestamp":5,"offset":-0,"device":"a","sequence":1,"type":"log.started","data":{}})", false},
      {R"({"timestamp":5,"offset":841,"device":"a","sequence":1,"type":"log.started","data":{}})", false},
      {R"({"timestamp":5,"offset":-720,"device":"a","sequence":1,"type":"log.started","data":{}})", true},
      {R"({"timestamp":05,"offset":0,"device":"a","sequence":1,"type":"log.started","data":{}})", false},
      {R"({"timestamp":5,"offset":0,"device":"A","sequence":1,"type":"log.started","data":{}})", false},
      // Payloads the decoder refuses are unrecognised events of the tree reading.
      {head + R"("type":"book.imported","data":{}})", false},
      {head + R"("type":"book.imported","data":{"id":"nope"}})", false},
      {head + R"("type":"status.updated","data":{"status":"Read"}})", false},
      {head + R"("type":"edition.added","data":{"file":"a/b/c","hash":"h","id":)" + id + "}}", false},
      {head + R"("type":"shelf.painted","data":{}})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_alike(c.text), c.direct) << c.text;
    // Whatever reads it, the line reads as the tree reading reads it.
    auto whole = parse_event_line(c.text);
    auto tree = parse_event_line_tree(c.text);
    ASSERT_EQ(whole.has_value(), tree.has_value()) << c.text;
    if (whole && *whole && *tree) {
      EXPECT_EQ(**whole, **tree) << c.text;
      EXPECT_EQ(event_kind((*whole)->event), event_kind((*tree)->event)) << c.text;
    }
  }
}

// A number read directly is the JSON reader's number, bit for bit and to
// the same byte; what it leaves, the JSON reader refuses or reads as zero.
TEST(CompactEventLine, ANumberReadDirectlyIsTheJsonReadersNumber) {
  std::vector<std::string> texts = {
      "0", "-0", "0.0", "-0.0", "0e0", "-0E-0", "1", "-1", "0.5", "1e5", "1E+5", "1e-5", "2.5e+00",
      "9007199254740993", "9007199254740995", "-9007199254740993", "18446744073709551615",
      "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "-18446744073709551615",
      "123456789012345678901234567890", "0.1", "0.30000000000000004", "1.7976931348623157e308",
      "1.7976931348623158e308", "1.7976931348623159e308", "1e308", "1e309", "-1e309", "4.9e-324",
      "2.4703282292062328e-324", "2.4703282292062327e-324", "2.2250738585072011e-308", "1e-400",
      "0.000000000000000000000000000001e-300", "1e-99999999999", "1e99999999999", "00", "01", "-01",
      "1.", ".5", "-", "+1", "--1", "1e", "1e+", "1e-", "1.e5", "1.5e", "-.5", "0x10", "1_0", "",
      "e5", "1ee5", "0.5.5", std::string(800, '9'), "0." + std::string(800, '0') + "1",
      "1" + std::string(400, '0') + "e-400", "4" + std::string(30, '9') + "e-353",
  };
  std::mt19937_64 random(20261217);
  auto pick = [&](std::string_view from) { return from[random() % from.size()]; };
  for (int i = 0; i < 20000; ++i) {
    std::string t;
    if (i % 2 == 0) {
      // Well-formed numbers of every length and exponent.
      if (random() % 3 == 0) t += '-';
      const std::size_t whole = 1 + random() % 20;
      for (std::size_t d = 0; d < whole; ++d) t += pick("0123456789");
      if (random() % 2) {
        t += '.';
        for (std::size_t d = 0, n = 1 + random() % 20; d < n; ++d) t += pick("0123456789");
      }
      if (random() % 2) {
        t += pick("eE");
        if (random() % 2) t += pick("+-");
        t += std::to_string(random() % (random() % 4 == 0 ? 400 : 30));
      }
    } else {
      // Any string of number characters.
      for (std::size_t d = 0, n = random() % 12; d < n; ++d) t += pick("0123456789.-+eE0");
    }
    texts.push_back(std::move(t));
  }
  std::size_t taken = 0, numbers = 0;
  for (const std::string& number : texts) {
    for (const std::string_view after : {"}", ",", "]", "x", ""}) {
      const std::string text = number + std::string(after);
      const auto direct = read_json_double_directly(text);
      const auto tree = parse_json_prefix(text, 2);
      const bool tree_number = tree && tree->value.is_number();
      numbers += tree_number;
      if (!direct) continue;
      ++taken;
      ASSERT_TRUE(tree_number) << text;
      EXPECT_EQ(direct->second, tree->end) << text;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(direct->first),
                std::bit_cast<std::uint64_t>(tree->value.number_as_f64()))
          << text;
    }
  }
  // Left to the JSON reader only: numbers too small to hold.
  EXPECT_GT(taken, numbers * 95 / 100);
  EXPECT_FALSE(read_json_double_directly("1e-400"));
  ASSERT_TRUE(read_json_double_directly("-0"));
  EXPECT_TRUE(std::signbit(read_json_double_directly("-0")->first));
}

}  // namespace
}  // namespace quelp::format
