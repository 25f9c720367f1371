#include "cli/output.h"

#include <gtest/gtest.h>

#include "cli/run.h"
#include "format/json.h"

namespace quelp::cli {
namespace {

TEST(Output, ControlCharactersAreShownAsEscapes) {
  // C0, DEL and C1 (U+009B, the single-byte escape sequence introducer)
  // become \u00XX; a line feed stays only where asked; other text is kept.
  EXPECT_EQ(escape_controls("a\x1b[31mb\x7f\xc2\x9b\xc3\xa9", false), "a\\u001b[31mb\\u007f\\u009b\xc3\xa9");
  EXPECT_EQ(escape_controls("one\ntwo\tthree", true), "one\ntwo\\u0009three");
  EXPECT_EQ(escape_controls("one\ntwo", false), "one\\u000atwo");
}

TEST(Output, ErrorLinesByMode) {
  CliError with_hint{"No book is called \u201cDune\u201d", "Look for it with `quelp search`."};
  EXPECT_EQ(cli_error_text(with_hint, OutputMode::Plain, false, false),
            "error: No book is called \u201cDune\u201d\nhint: Look for it with `quelp search`.\n");
  EXPECT_EQ(cli_error_text(with_hint, OutputMode::Table, true, true),
            "\x1b[1;31merror:\x1b[0m No book is called \u201cDune\u201d\n"
            "\x1b[1mhint:\x1b[0m Look for it with `quelp search`.\n");
  // JSON: one compact object, `hint` always present.
  EXPECT_EQ(cli_error_text(CliError{"bad \"x\"\t", std::nullopt}, OutputMode::Json, true, true),
            "{\"error\":\"bad \\\"x\\\"\\t\",\"hint\":null}\n");
  // A message read from a file can't reach the terminal raw.
  EXPECT_EQ(cli_error_text(CliError{"\x1b]0;owned\x07", std::nullopt}, OutputMode::Plain, false, true),
            "error: \\u001b]0;owned\\u0007\n");
  EXPECT_EQ(label_text(Label::Warning, true), "\x1b[1;33mwarning:\x1b[0m");
}

TEST(Output, PlainFieldsAndLabelledValues) {
  EXPECT_EQ(plain_field("a\tb\nc\r"), "a b c\r");
  std::vector<LabelledValue> pairs{{"Title", "Dune"}, {"Publisher", ""}, {"Author", "Frank Herbert"}};
  EXPECT_EQ(labelled_values_text(OutputMode::Table, pairs), "Title      Dune\nAuthor     Frank Herbert\n");
  EXPECT_EQ(labelled_values_text(OutputMode::Plain, pairs), "Title\tDune\nAuthor\tFrank Herbert\n");
  // Labels are padded by terminal columns, not bytes.
  EXPECT_EQ(labelled_values_text(OutputMode::Table, {{"\u984c", "x"}, {"abcd", "y"}}), "\u984c    x\nabcd  y\n");
}

TEST(Output, TableLayout) {
  std::vector<std::string> headings{"File", "Moved To"};
  std::vector<Row> rows{{"Ebook/Dune.epub", "Dune/Ebook"}, {"", "x"}};
  // No borders, headings in capitals, no leading space, no trailing blanks.
  EXPECT_EQ(render_table(headings, rows, std::nullopt),
            (std::vector<std::string>{"FILE             MOVED TO", "Ebook/Dune.epub  Dune/Ebook", "                 x"}));
  // Wide characters count two columns; a line feed starts a further line in
  // its cell; control characters are escaped.
  EXPECT_EQ(render_table({"A", "B"}, {{"\u6f22\u5b57", "1\n2"}, {"\x1b", "z"}}, std::nullopt),
            (std::vector<std::string>{"A       B", "\u6f22\u5b57    1", "        2", "\\u001b  z"}));
}

TEST(Output, TablesFitWidthsOfFortyColumnsOrMore) {
  std::vector<std::string> headings{"Setting", "Value"};
  std::vector<Row> rows{{"library", "/home/someone/Books/and/a/rather/long/path/to/the/library"}};
  auto wide = render_table(headings, rows, 39);
  ASSERT_EQ(wide.size(), 2u);
  EXPECT_GT(wide[1].size(), 40u);
  auto fitted = render_table(headings, rows, 40);
  ASSERT_GT(fitted.size(), 2u);
  for (const std::string& line : fitted) EXPECT_LE(line.size(), 40u) << line;
  std::string joined;
  // The value's column starts after "library" and two spaces.
  for (std::size_t i = 1; i < fitted.size(); ++i) joined += fitted[i].substr(9);
  EXPECT_EQ(joined, rows[0][1]);
  // Words wrap at spaces; a grapheme cluster (e with a combining accent) is
  // never split.
  auto words = render_table({"Title"}, {{"one two three four five six seven eight nine ten eleven"}}, 40);
  EXPECT_EQ(words, (std::vector<std::string>{"TITLE", "one two three four five six seven", "eight nine ten eleven"}));
  std::string accents;
  for (int i = 0; i < 30; ++i) accents += "e\xcc\x81";
  auto clusters = render_table({"A", "B"}, {{accents, std::string(30, 'x')}}, 40);
  for (const std::string& line : clusters) EXPECT_NE(line.substr(0, 1), "\xcc") << line;
  // A column kept whole: the identifier stays on one line and the title
  // column takes what is left.
  const std::string id = "01j00000000000000000000b01";
  auto kept = render_table({"Title", "ID"}, {{"one two three four five six seven eight nine", id}}, 40, {1});
  ASSERT_GT(kept.size(), 2u);
  EXPECT_EQ(kept[1].substr(kept[1].size() - id.size()), id);
  for (const std::string& line : kept) EXPECT_LE(line.size(), 40u) << line;
}

TEST(Output, FieldChangesAndTimestamps) {
  FieldChange change = field_change_from_text("title", std::nullopt, "Dune");
  EXPECT_TRUE(change.before.is_null());
  EXPECT_EQ(change.after, format::JsonValue("Dune"));
  EXPECT_EQ(field_change_from_lists("genres", {}, {"SF"}).after,
            format::JsonValue(format::JsonArray{format::JsonValue("SF")}));
  FieldChange color = color_field_change(format::AnnotationColor::Yellow, format::AnnotationColor::Pink);
  EXPECT_EQ(color.field, "color");
  EXPECT_EQ(color.after, format::JsonValue("pink"));

  EXPECT_EQ(format_utc_timestamp(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_utc_timestamp(951'782'400'000), "2000-02-29T00:00:00Z");
  EXPECT_EQ(format_utc_timestamp(1'709'251'199'999), "2024-02-29T23:59:59Z");
}

TEST(Output, ModeAndUpdateCheckChoice) {
  Global json, plain, neither;
  json.json = true;
  plain.plain = true;
  EXPECT_EQ(choose_output_mode(json, true), OutputMode::Json);
  EXPECT_EQ(choose_output_mode(plain, true), OutputMode::Plain);
  EXPECT_EQ(choose_output_mode(neither, true), OutputMode::Table);
  EXPECT_EQ(choose_output_mode(neither, false), OutputMode::Plain);

  auto env = [](std::optional<std::string> value) {
    return [value](std::string_view) { return value; };
  };
  EXPECT_TRUE(update_check_wanted(CommandKind::Books, OutputMode::Table, env(std::nullopt), true, true));
  EXPECT_TRUE(update_check_wanted(CommandKind::Books, OutputMode::Plain, env(""), true, true));
  EXPECT_FALSE(update_check_wanted(CommandKind::Books, OutputMode::Table, env("1"), true, true));
  EXPECT_FALSE(update_check_wanted(CommandKind::Books, OutputMode::Json, env(std::nullopt), true, true));
  EXPECT_FALSE(update_check_wanted(CommandKind::Update, OutputMode::Table, env(std::nullopt), true, true));
  EXPECT_FALSE(update_check_wanted(CommandKind::Books, OutputMode::Table, env(std::nullopt), true, false));
}

}  // namespace
}  // namespace quelp::cli
