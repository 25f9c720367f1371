#include "format/book_file.h"

#include <gtest/gtest.h>

#include "format/book_file_test_support.h"

namespace quelp::format {
namespace {

PartialDate date(std::uint16_t y, std::optional<std::uint8_t> m = {}, std::optional<std::uint8_t> d = {},
                 std::optional<TimeOfDay> t = {}) {
  return PartialDate{y, m, d, t};
}

ReadthroughId rid(std::uint64_t n) { return ReadthroughId{Id128{0, n}}; }

BookFile every_field() {
  BookFile values;
  values.status = ReadingStatus::Reading;
  values.rating = 4;
  values.collections = {"Favourites", "Science Fiction", "2024", "true", "Sci-Fi: Classics",
                        "a, b", "Bell\x07", "\"Hi\" she said"};
  values.readthroughs = {
      {std::nullopt, date(2019, 5, 12, TimeOfDay{21, 40}), BookFileEnd{ReadEnd::Finished, date(2019, 6, 1)}},
      {std::nullopt, std::nullopt, BookFileEnd{ReadEnd::Stopped, date(2020)}},
      {std::nullopt, date(2021, 3), std::nullopt},
  };
  values.review = "A fine book.\n\nIts second paragraph.";
  return values;
}

TEST(BookFileGolden, EveryFieldRendersByteForByteAndReadsBack) {
  auto text = write_book_file(every_field(), std::nullopt);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, book_file_fixture("every_field.md"));
  BookFileRead read = read_book_file(*text);
  EXPECT_TRUE(read.problems.empty()) << read.problems.front();
  EXPECT_EQ(read.values, every_field());
  EXPECT_EQ(book_file_render_refusal(*text, every_field()), std::nullopt);
}

TEST(BookFileGolden, UserLinesAndTextAreKept) {
  BookFile values;
  values.status = ReadingStatus::Read;
  values.collections = {"Favourites"};
  values.readthroughs = {{std::nullopt, date(2019), BookFileEnd{ReadEnd::Finished, date(2019, 12)}}};
  values.review = "The new review.";
  auto text = write_book_file(values, book_file_fixture("user_lines.old.md"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, book_file_fixture("user_lines.md"));
  // Writing again over the result changes nothing.
  EXPECT_EQ(write_book_file(values, *text), text);
}

TEST(BookFileWriter, WhenNoFileIsNeededAndWhatStays) {
  BookFile unread;
  EXPECT_EQ(write_book_file(unread, std::nullopt), std::nullopt);
  EXPECT_EQ(write_book_file(unread, "---\nstatus: unread\n\n---\n\n## Review\n"), std::nullopt);
  EXPECT_EQ(write_book_file(unread, "---\nmine: 1\n---\n"), "---\nstatus: unread\nmine: 1\n---\n");

  // Clearing the review under the user's text leaves an empty heading, so
  // the text is not read back as a review.
  auto cleared = write_book_file(unread, "Mine.\n\n## Review\n\nOld.\n");
  EXPECT_EQ(cleared, "---\nstatus: unread\n---\n\nMine.\n\n## Review\n");
  EXPECT_EQ(read_book_file(*cleared).values.review, "");

  // An old text whose front matter never closes contributes nothing.
  EXPECT_EQ(write_book_file(unread, "---\nmine: 1\n"), std::nullopt);
}

TEST(BookFileWriter, CollectionNamesBareOrQuoted) {
  const std::pair<std::string_view, bool> cases[] = {
      {"Favourites", true}, {"Science Fiction", true}, {"Café", true},   {"2024", false},
      {"true", false},      {"null", false},           {"a, b", false},  {"Sci-Fi: Classics", false},
      {" padded", false},   {"padded ", false},        {"#tag", false},  {"x #y", false},
      {"*alias", false},    {"&anchor x", false},      {"'q'", false},   {"a\nb", false},
      {"bell\x07", false},  {"c1\xC2\x80", false},     {"del\x7F", false}, {"[x]", false},
  };
  for (const auto &[name, bare] : cases) {
    EXPECT_EQ(collection_name_is_bare(name), bare) << name;
    BookFile values;
    values.collections = {std::string(name)};
    if (name.front() == ' ' || name.back() == ' ') continue;  // names in the library are trimmed
    auto text = write_book_file(values, std::nullopt);
    ASSERT_TRUE(text);
    EXPECT_EQ(read_book_file(*text).values.collections, values.collections) << *text;
  }
}

TEST(BookFileReader, Problems) {
  struct Case {
    std::string_view text;
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"---\nstatus: read\n", {"The frontmatter has no closing --- line."}},
      {"---\nstatus: true\n---\n", {"status: true isn't one of unread, reading, paused, read or stopped."}},
      {"---\nstatus: [read]\n---\n", {"status:  isn't one of unread, reading, paused, read or stopped."}},
      {"---\nrating: 4.5\n---\n", {"rating: 4.5 isn't a whole number of stars from 1 to 5."}},
      {"---\nrating: 0\n---\n", {"rating: 0 isn't a whole number of stars from 1 to 5."}},
      {"---\nrating: 0x4\n---\n", {"rating: 0x4 isn't a whole number of stars from 1 to 5."}},
      {"---\nreadthroughs: yes\n---\n", {"readthroughs: it's a list, one entry per read."}},
      {"---\nreadthroughs:\n  - 2019\n---\n", {"readthroughs: each read has started, then finished or stopped."}},
      {"---\nreadthroughs:\n  - started: 2019\n    Finished: 2020\n---\n",
       {"readthroughs: Finished isn't one of started, finished, or stopped."}},
      {"---\nreadthroughs:\n  - started: 2019\n    note: hello\n---\n",
       {"readthroughs: note: hello isn't a date, such as 2019, 2019-05, 2019-05-12, or 2019-05-12 21:40."}},
      {"---\nreadthroughs:\n  - started: 2019\n    finished: 2020\n    stopped: 2020\n---\n",
       {"readthroughs: a read is finished or stopped, not both."}},
      {"---\nreadthroughs:\n  -\n  -\n---\n",
       {"readthroughs: only one read can be open, without finished or stopped."}},
      {"---\ncollections: {a: 1}\n---\n", {"collections: each collection is a name."}},
      {"---\ncollections: [a, [b], ~]\n---\n",
       {"collections: each collection is a name.", "collections: each collection is a name."}},
      {"---\n- a\n---\n", {"The frontmatter isn't a list of keys and values."}},
      {"---\na: 1\n--- second\n---\n", {"The frontmatter holds more than one document."}},
      // Problems are gathered key by key; each pair of a repeated key counts.
      {"---\nrating: 9\nstatus: nope\nstatus: Read\n---\n",
       {"status: nope isn't one of unread, reading, paused, read or stopped.",
        "rating: 9 isn't a whole number of stars from 1 to 5."}},
  };
  for (const Case &c : cases) EXPECT_EQ(read_book_file(c.text).problems, c.problems) << c.text;

  BookFileRead broken = read_book_file("---\nstatus: [\n---\n\nA review.\n");
  ASSERT_EQ(broken.problems.size(), 1u);
  EXPECT_TRUE(broken.problems[0].starts_with("The frontmatter isn't valid YAML: ")) << broken.problems[0];
  EXPECT_TRUE(broken.problems[0].ends_with(".")) << broken.problems[0];
  EXPECT_EQ(broken.values.review, "A review.");

  BookFileRead long_review = read_book_file("## Review\n" + std::string(max_review_chars + 1, 'x'));
  EXPECT_EQ(long_review.problems, std::vector<std::string>{"The review is longer than 100000 characters."});
  EXPECT_EQ(long_review.values.review, "");
  EXPECT_TRUE(read_book_file("## Review\n" + std::string(max_review_chars, 'x')).problems.empty());
}

TEST(BookFileReader, Values) {
  struct Case {
    std::string_view text;
    BookFile values;
  };
  auto with = [](auto set) {
    BookFile values;
    set(values);
    return values;
  };
  const Case cases[] = {
      {"Just a review.\n", with([](BookFile &v) { v.review = "Just a review."; })},
      {"---\n---\nbody\n", with([](BookFile &v) { v.review = "body"; })},
      {"---   \nstatus: read\n...\n", with([](BookFile &v) { v.status = ReadingStatus::Read; })},
      {" ---\nstatus: read\n---\n", with([](BookFile &v) { v.review = "---\nstatus: read\n---"; })},
      {"\xEF\xBB\xBF---\r\nstatus: Reading\r\n---\r\n", with([](BookFile &v) { v.status = ReadingStatus::Reading; })},
      {"---\nStatus: read\n---\n", BookFile{}},
      {"---\nstatus: read\nstatus:\n---\n", BookFile{}},
      {"---\nrating: '4'\n---\n", with([](BookFile &v) { v.rating = 4; })},
      {"---\nrating: 4.0\n---\n", with([](BookFile &v) { v.rating = 4; })},
      {"---\ncollections: Favourites\n---\n", with([](BookFile &v) { v.collections = {"Favourites"}; })},
      {"---\ncollections: [a, A, a, ' a ', '']\n---\n", with([](BookFile &v) { v.collections = {"a", "A"}; })},
      {"---\ncollections: [\"Caf\xC3\xA9\", \"Cafe\xCC\x81\"]\n---\n",
       with([](BookFile &v) { v.collections = {"Caf\xC3\xA9"}; })},
      {"---\nreadthroughs:\n  - started: Unknown\n    finished: 2020\n  - started: 2021-02-03T04:05\n---\n",
       with([](BookFile &v) {
         v.readthroughs = {{std::nullopt, std::nullopt, BookFileEnd{ReadEnd::Finished, date(2020)}},
                           {std::nullopt, date(2021, 2, 3, TimeOfDay{4, 5}), std::nullopt}};
       })},
      {"---\nreadthroughs:\n  -\n  - {}\n  - started: 2020\n    stopped: 2020-05\n    finished:\n---\n",
       with([](BookFile &v) {
         v.readthroughs = {{}, {}, {std::nullopt, date(2020), BookFileEnd{ReadEnd::Stopped, date(2020, 5)}}};
       })},
      {"Mine.\n  ##   review ##\n\nThe review.\n", with([](BookFile &v) { v.review = "The review."; })},
      {"Mine.\n### Review\nAll of it.\n", with([](BookFile &v) { v.review = "Mine.\n### Review\nAll of it."; })},
  };
  for (const Case &c : cases) {
    BookFileRead read = read_book_file(c.text);
    EXPECT_EQ(read.values, c.values) << c.text;
    EXPECT_TRUE(read.problems.empty() || c.text.find("  -\n  -") != std::string_view::npos) << c.text;
  }
}

TEST(BookFileChecks, DamageAndWholeness) {
  const std::string last = "---\nstatus: read\n---\n";
  const std::string_view cut = "The file is the start of the one last written, cut off part way, as a sync or a save cut short can leave it.";
  const std::string_view empty = "The file is empty, as a sync or a save cut short can leave it.";
  const std::string_view zero = "The file has bytes no text has, as a sync or a save cut short can leave.";
  EXPECT_EQ(check_file_damage("---\nstatus: re", last, book_text_looks_whole), cut);
  EXPECT_EQ(check_file_damage("", last, book_text_looks_whole), cut);
  EXPECT_EQ(check_file_damage("", std::nullopt, book_text_looks_whole), empty);
  EXPECT_EQ(check_file_damage("---\nstatus: read\n", last, book_text_looks_whole), std::nullopt);
  EXPECT_EQ(check_file_damage(std::string_view("---\n\0\n", 6), std::nullopt, book_text_looks_whole), zero);
  EXPECT_EQ(check_file_damage(last, last, book_text_looks_whole), std::nullopt);

  EXPECT_TRUE(edition_md_looks_whole("^01hzx3k5q8v2m4n6p8r0s2t4v6\n\n"));
  EXPECT_TRUE(edition_md_looks_whole("## Annotations\r\n"));
  EXPECT_TRUE(edition_md_looks_whole(" \n"));
  EXPECT_FALSE(edition_md_looks_whole("a note\n"));
  EXPECT_FALSE(edition_md_looks_whole("^01hzx3k5q8v2m4n6p8r0s2t4v6"));
  EXPECT_FALSE(edition_md_looks_whole(""));
}

TEST(BookFileValues, RecordedValuesRoundTripAndTolerateFaults) {
  BookFile values = every_field();
  values.readthroughs[0].id = rid(7);
  EXPECT_EQ(book_file_values_from_json(nullptr), BookFile{});
  const JsonObject recorded = book_file_values_json(values);
  EXPECT_EQ(to_json(*recorded.find("readthroughs")),
            R"([{"finished":"2019-06-01","id":"00000000000000000000000007","started":"2019-05-12T21:40"},)"
            R"({"stopped":"2020"},{"started":"2021-03"}])");
  EXPECT_EQ(book_file_values_from_json(&recorded), values);
  EXPECT_EQ(last_written_book_text(&recorded), std::optional<std::string>(book_file_fixture("every_field.md")));

  auto faulty = parse_json(R"({"status":"done","rating":4.5,"collections":["a",1],
      "readthroughs":[{"id":"nope","finished":"2020-13","stopped":"2020"},3]})");
  ASSERT_TRUE(faulty);
  BookFile read = book_file_values_from_json(&faulty->as_object());
  EXPECT_EQ(read.status, ReadingStatus::Unread);
  EXPECT_EQ(read.rating, std::nullopt);
  EXPECT_EQ(read.collections, std::vector<std::string>{"a"});
  ASSERT_EQ(read.readthroughs.size(), 2u);
  EXPECT_EQ(read.readthroughs[0], (BookFileReadthrough{std::nullopt, std::nullopt, BookFileEnd{ReadEnd::Stopped, date(2020)}}));
  EXPECT_EQ(read.readthroughs[1], BookFileReadthrough{});
}

TEST(BookFileValues, FlatMapAndThreeWayMerge) {
  BookFile two_forms;
  two_forms.collections = {"Caf\xC3\xA9", " Cafe\xCC\x81"};
  two_forms.rating = 3;
  EXPECT_EQ(to_json(JsonValue(book_front_matter_values(two_forms))),
            R"({"collection:Café":true,"rating":3,"status":"unread"})");

  auto map = [](std::string_view json) { return parse_json(json)->as_object(); };
  const JsonObject base = map(R"({"status":"reading","rating":3})");
  ValueMapMerge user_read = merge_front_matter(&base, map(R"({"status":"read","rating":3})"),
                                               map(R"({"status":"paused","rating":4})"));
  EXPECT_EQ(to_json(JsonValue(user_read.merged)), R"({"rating":4,"status":"read"})");
  EXPECT_EQ(to_json(JsonValue(user_read.first_changes)), R"({"status":"read"})");
  EXPECT_EQ(to_json(JsonValue(user_read.second_changes)), R"({"rating":4})");

  ValueMapMerge unchanged = merge_front_matter(&base, base, map(R"({"status":"paused"})"));
  EXPECT_EQ(to_json(JsonValue(unchanged.merged)), R"({"status":"paused"})");
  EXPECT_EQ(to_json(JsonValue(unchanged.second_changes)), R"({"rating":null,"status":"paused"})");
  EXPECT_TRUE(unchanged.first_changes.empty());

  // The user removed the rating: a change to null.
  ValueMapMerge removed = merge_front_matter(&base, map(R"({"status":"reading"})"), base);
  EXPECT_EQ(to_json(JsonValue(removed.first_changes)), R"({"rating":null})");
  EXPECT_EQ(to_json(JsonValue(removed.merged)), R"({"status":"reading"})");

  ValueMapMerge no_base = merge_front_matter(nullptr, map(R"({"a":1,"b":1})"), map(R"({"b":2})"));
  EXPECT_EQ(to_json(JsonValue(no_base.merged)), R"({"a":1,"b":2})");
  EXPECT_EQ(to_json(JsonValue(no_base.first_changes)), R"({"a":1})");
  EXPECT_EQ(to_json(JsonValue(no_base.second_changes)), R"({"b":2})");
}

TEST(BookFileValues, MatchingReadthroughs) {
  const BookFileReadthrough finished2020{rid(1), date(2019), BookFileEnd{ReadEnd::Finished, date(2020)}};
  const BookFileReadthrough open2021{rid(2), date(2021), std::nullopt};
  auto entry = [](BookFileReadthrough r) {
    r.id.reset();
    return r;
  };

  // Unchanged lists give nothing, in any order of the file's entries.
  EXPECT_TRUE(match_readthrough_entries({finished2020, open2021}, {entry(open2021), entry(finished2020)}).empty());

  // Dropping the end replaces the read-through rather than editing it.
  const BookFileReadthrough no_end{std::nullopt, date(2019), std::nullopt};
  EXPECT_EQ(match_readthrough_entries({finished2020}, {no_end}),
            (std::vector<ReadthroughChange>{ReadthroughCreate{no_end, true}, ReadthroughDelete{rid(1)}}));

  // A new end is an update of the open read-through.
  BookFileReadthrough ended = entry(open2021);
  ended.end = BookFileEnd{ReadEnd::Finished, date(2021, 6)};
  EXPECT_EQ(match_readthrough_entries({finished2020, open2021}, {entry(finished2020), ended}),
            (std::vector<ReadthroughChange>{ReadthroughUpdate{open2021, ended}}));

  // Entries without a base read-through that has an id are creates, the
  // last one marked.
  const BookFileReadthrough added{std::nullopt, std::nullopt, BookFileEnd{ReadEnd::Stopped, date(2018)}};
  EXPECT_EQ(match_readthrough_entries({entry(finished2020)}, {added, entry(finished2020)}),
            (std::vector<ReadthroughChange>{ReadthroughCreate{added, false},
                                            ReadthroughCreate{entry(finished2020), true}}));

  EXPECT_EQ(match_readthrough_entries({finished2020, open2021}, {}),
            (std::vector<ReadthroughChange>{ReadthroughDelete{rid(1)}, ReadthroughDelete{rid(2)}}));
}

TEST(BookFileValues, RendersThatWouldNotReadBackAreRefused) {
  // A paused end is written, but the reader takes only finished and stopped.
  BookFile paused;
  paused.readthroughs = {{std::nullopt, date(2020), BookFileEnd{ReadEnd::Paused, date(2020, 2)}}};
  auto text = write_book_file(paused, std::nullopt);
  ASSERT_TRUE(text);
  EXPECT_EQ(book_file_render_refusal(*text, paused),
            "readthroughs: paused isn't one of started, finished, or stopped.");

  BookFile other;
  other.status = ReadingStatus::Read;
  EXPECT_EQ(book_file_render_refusal("---\nstatus: reading\n---\n", other), "It would read back as other values.");
}

}  // namespace
}  // namespace quelp::format
