#include "format/edition_file.h"

#include <gtest/gtest.h>

#include "format/book_file.h"
#include "format/book_file_test_support.h"

namespace quelp::format {
namespace {

AnnotationId aid(char last) {
  std::string text = "01hzx3k5q8v2m4n6p8r0s2t4v";
  text += last;
  return *parse_annotation_id(text);
}

constexpr std::uint8_t yellow = 0, green = 1, blue = 2, pink = 3;

TEST(EditionFileGolden, EveryStyleRendersByteForByteAndReadsBack) {
  const std::vector<AnnotationAnchor> anchors = {
      {aid('6'), "the highlighted passage", "First line of the note.\nSecond line of the note.", yellow},
      {aid('7'), "another passage", "", green},
      {aid('8'), "the words at the place", "", bookmark_style},
      {aid('9'), "a highlight without a colour", "", bookmark_style},
      {aid('a'), "", "", bookmark_style},
  };
  auto text = write_edition_file(anchors, std::nullopt);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, book_file_fixture("edition_every_field.md"));
  AnnotationSection read = parse_annotation_section(*text);
  EXPECT_TRUE(read.problems.empty());
  EXPECT_EQ(read.annotations, anchors);
  EXPECT_EQ(edition_file_render_refusal(*text, anchors), std::nullopt);
}

TEST(EditionFileGolden, UserTextAndFrontMatterAreKept) {
  const std::string old = book_file_fixture("edition_user_text.old.md");
  AnnotationSection before = parse_annotation_section(old);
  ASSERT_EQ(before.annotations.size(), 1u);
  EXPECT_EQ(before.annotations[0].note,
            "old note\n\n> [!orange]\n> not a callout, so part of the note");

  const std::vector<AnnotationAnchor> anchors = {
      {aid('6'), "old quote", "The edited note.", pink},
      {aid('7'), "a new passage", "", blue},
  };
  auto text = write_edition_file(anchors, old);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, book_file_fixture("edition_user_text.md"));
  EXPECT_EQ(write_edition_file(anchors, *text), text);
}

TEST(EditionFileWriter, NoFileFrontMatterAlone) {
  EXPECT_EQ(write_edition_file({}, std::nullopt), std::nullopt);
  EXPECT_EQ(write_edition_file({}, "---\n\n\n---\n## Annotations\n"), std::nullopt);
  EXPECT_EQ(write_edition_file({}, "---\n\na: 1\n\nb: 2\n\n---\n"), "---\na: 1\n\nb: 2\n---\n");
}

TEST(EditionFileWriter, TextAtTheTopOfTheFileStaysText) {
  // The text is read trimmed, so the first line of the first comes back as
  // "---"; the second's text begins with U+FEFF.
  for (const std::string old : {" ---\nuser: key\n---\n\nMy thoughts.\n", "---\n---\n\n\xEF\xBB\xBF\n- k"}) {
    const auto text = write_edition_file({}, old);
    ASSERT_TRUE(text) << old;
    auto split = split_front_matter(*text);
    ASSERT_TRUE(split) << old;
    EXPECT_TRUE(split->lines.empty()) << old;
    EXPECT_EQ(read_edition_body(split->body).other_text, read_edition_body(split_front_matter(old)->body).other_text)
        << old;
  }
}

TEST(EditionFileReader, CalloutGrammar) {
  struct Case {
    std::string body;
    std::vector<Callout> callouts;
    std::string other_text;
  };
  const std::string id6 = "01hzx3k5q8v2m4n6p8r0s2t4v6";
  const Case cases[] = {
      {"Just notes.\n## Heading\n", {}, "Just notes.\n## Heading"},
      {"> [!Yellow]\n> first\n>   second\n\n\n^" + std::string("01HZX3K5Q8V2M4N6P8R0S2T4V6") + "\nnote\n",
       {{yellow, "first second", "note", aid('6')}}, ""},
      {"> [! yellow]\n> x\n", {}, "> [! yellow]\n> x"},
      {"> [!orange]\n> x\n", {}, "> [!orange]\n> x"},
      {"  >  [!bookmark] trailing\n> the words...\n", {{bookmark_style, "the words", "", {}}}, ""},
      {"> [!bookmark]\n> the words \u2026\n", {{bookmark_style, "the words", "", {}}}, ""},
      // A header right below a line of text is part of that text.
      {"> [!green]\n> a\n^" + id6 + "\nnote line\n> [!blue]\n> b\n",
       {{green, "a", "note line\n> [!blue]\n> b", aid('6')}}, ""},
      // A "^" line after other text belongs to the note; the callout has no id.
      {"> [!pink]\n> q\nsome text\n^" + id6 + "\n", {{pink, "q", "some text\n^" + id6, {}}}, ""},
      {"> [!pink]\n> q\n\n^not-an-id\n", {{pink, "q", "", std::string("not-an-id")}}, ""},
      {"## Annotations\nmoved up\n\n> [!blue]\n> q\n\n^" + id6 + "\n\nnote\n\n## Review\n\nmine\n",
       {{blue, "q", "note", aid('6')}}, "moved up\n\n## Review\n\nmine"},
  };
  for (const Case &c : cases) {
    EditionBody body = read_edition_body(c.body);
    EXPECT_EQ(body.callouts, c.callouts) << c.body;
    EXPECT_EQ(body.other_text, c.other_text) << c.body;
  }
}

TEST(EditionFileReader, Problems) {
  const std::string id = "^01hzx3k5q8v2m4n6p8r0s2t4v6\n";
  struct Case {
    std::string text;
    std::vector<std::string> problems;
    std::size_t annotations;
    std::size_t new_annotations;
  };
  const Case cases[] = {
      {"# Notes\n\nNothing here.\n", {}, 0, 0},
      {"---\nopen\n", {"The frontmatter has no closing --- line."}, 0, 0},
      {"> [!yellow]\n\n" + id, {"A highlight has no quote."}, 1, 0},
      {"> [!bookmark]\n\n" + id, {}, 1, 0},
      {"> [!yellow]\n> a\n\n" + id + "\n> [!green]\n> b\n\n" + id,
       {"^01hzx3k5q8v2m4n6p8r0s2t4v6 is in the file more than once."}, 2, 0},
      {"> [!yellow]\n> a\n\n^01HZX\n", {"^01HZX isn't an annotation's ID."}, 0, 0},
      {"> [!yellow]\n\n^\n", {"A highlight has no quote.", "^ isn't an annotation's ID."}, 0, 0},
      {"> [!yellow]\n> new one\n", {}, 0, 1},
      {"> [!yellow]\n", {"A new highlight has no text to place it by."}, 0, 0},
      {"> [!bookmark]\n> \u2026\n", {"A new bookmark has no text to place it by."}, 0, 0},
      {"> [!yellow]\n> a\n\n" + id + "\n" + std::string(max_note_chars + 1, 'n') + "\n",
       {"A note is longer than 100000 characters."}, 1, 0},
  };
  for (const Case &c : cases) {
    AnnotationSection read = parse_annotation_section(c.text);
    EXPECT_EQ(read.problems, c.problems) << c.text.substr(0, 80);
    EXPECT_EQ(read.annotations.size(), c.annotations) << c.text.substr(0, 80);
    EXPECT_EQ(read.new_annotations.size(), c.new_annotations) << c.text.substr(0, 80);
  }
}

TEST(EditionFileRender, RendersThatWouldNotReadBackAreRefused) {
  // Each of these is written, but reads back as something else.
  const std::vector<std::pair<AnnotationAnchor, std::string_view>> cases = {
      {{aid('6'), "", "", green}, "A highlight has no quote."},
      {{aid('6'), "q", "## Review\nmine", green}, "It would read back as other annotations."},
      {{aid('6'), "q", "> [!yellow]\n> a second callout", green}, "It would read back as other annotations."},
      {{aid('6'), "line\nbreak", "", green}, "It would read back as other annotations."},
  };
  for (const auto &[anchor, reason] : cases) {
    auto text = write_edition_file({anchor}, std::nullopt);
    ASSERT_TRUE(text);
    EXPECT_EQ(edition_file_render_refusal(*text, {anchor}), reason) << *text;
  }
}

TEST(AnnotationAnchors, TextPartsOfHighlightsAndBookmarks) {
  Locator at;
  at.text.after = "the quick brown fox jumps over the lazy dog's ta";  // 48 characters
  EXPECT_EQ(annotation_text_parts(Motivation::Bookmarking, at, AnnotationColor::Pink, std::nullopt),
            (AnnotationTextParts{"the quick brown fox jumps over the lazy dog's", "", bookmark_style}));
  at.text.after = "short context end wo";
  EXPECT_EQ(annotation_text_parts(Motivation::Bookmarking, at, std::nullopt, std::string("  n ")).label,
            "short context end wo");
  at.text.after = std::string(40, 'x');
  EXPECT_EQ(annotation_text_parts(Motivation::Bookmarking, at, std::nullopt, std::nullopt).label,
            std::string(40, 'x'));

  Locator passage;
  passage.text.highlight = "\t a\n\n b\xC2\xA0\xC2\xA0" "c\xC2\x92s ";
  EXPECT_EQ(annotation_text_parts(Motivation::Highlighting, passage, std::nullopt, std::string(" note\n")),
            (AnnotationTextParts{"a b c\u2019s", "note", bookmark_style}));
  EXPECT_EQ(annotation_text_parts(Motivation::Highlighting, passage, AnnotationColor::Blue, std::nullopt).style,
            blue);
  // The five bytes Windows-1252 leaves undefined stay as they are.
  EXPECT_EQ(clean_text_chars("\xC2\x81\xC2\x80"), "\xC2\x81\u20AC");
}

TEST(AnnotationAnchors, RememberedValuesAndFlatKeys) {
  auto values = parse_json(R"({
    "01hzx3k5q8v2m4n6p8r0s2t4v6": {"type": "YELLOW"},
    "01hzx3k5q8v2m4n6p8r0s2t4v7": {"type": "orange", "quote": "q"},
    "01hzx3k5q8v2m4n6p8r0s2t4v8": "bookmark",
    "not an id": {"type": "green", "quote": "q"},
    "01hzx3k5q8v2m4n6p8r0s2t4v9": {"type": "bookmark", "quote": "w", "note": 5}
  })");
  ASSERT_TRUE(values);
  const std::vector<AnnotationAnchor> anchors = build_annotation_anchors(values->as_object());
  EXPECT_EQ(anchors, (std::vector<AnnotationAnchor>{{aid('6'), "", "", yellow}, {aid('9'), "w", "", bookmark_style}}));

  EXPECT_EQ(to_json(JsonValue(annotation_keys({{aid('6'), "", "", bookmark_style}, {aid('7'), "q", "n", green}}))),
            R"({"annotation:01hzx3k5q8v2m4n6p8r0s2t4v6:quote":"","annotation:01hzx3k5q8v2m4n6p8r0s2t4v6:type":"bookmark",)"
            R"("annotation:01hzx3k5q8v2m4n6p8r0s2t4v7:note":"n","annotation:01hzx3k5q8v2m4n6p8r0s2t4v7:quote":"q",)"
            R"("annotation:01hzx3k5q8v2m4n6p8r0s2t4v7:type":"green"})");

  const std::vector<AnnotationAnchor> written = {{aid('7'), "q", "n", green}, {aid('6'), "", "", bookmark_style}};
  const JsonObject remembered = annotation_anchors_json(written);
  EXPECT_EQ(build_annotation_anchors(remembered),
            (std::vector<AnnotationAnchor>{written[1], written[0]}));
}

TEST(EditionFilePaths, WhereEditionMdLies) {
  EXPECT_EQ(edition_md_path("Ebook/Title - Author.epub"), "Ebook/Edition.md");
  EXPECT_EQ(edition_md_path("Audiobook/"), "Audiobook/Edition.md");
  EXPECT_EQ(edition_md_path("Title.epub"), "Edition.md");
  EXPECT_EQ(edition_md_path(""), "Edition.md");
}

}  // namespace
}  // namespace quelp::format
