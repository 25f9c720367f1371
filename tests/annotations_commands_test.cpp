// The annotations command run as the built program on a small library: one
// book whose edition is tests/fixtures/annotations/tide.epub (made by a real
// converter), written by another device. Highlights found by passage or
// given as a Locator, bookmarks, changes, deletions and the listing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/library/model/model_test_support.h"
#include "core/library/model/scan.h"
#include "core/platform/test_support.h"
#include "format/event.h"
#include "format/event_line.h"
#include "format/json.h"
#include "frontend_support.h"

namespace quelp::testing {
namespace {

using core::testing::device;
using core::testing::id;
using format::EventKind;
using format::make_event;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

const std::string book_id = "01j00000000000000000000b01";
const std::string edition_id = "01j00000000000000000000e01";

class AnnotationsLibrary : public ::testing::Test {
 protected:
  Home home;
  core::testing::TempDir dir;
  std::string root = dir / "lib";
  std::string folder = root + "/Ione Marsh/The Tide Book";

  AnnotationsLibrary() {
    core::testing::write_file(root + "/.quelp/quelp.json", "{\"version\": 1}\n");
    const std::string bytes = core::testing::read_file(std::string(QUELP_FIXTURES) + "/annotations/tide.epub");
    core::testing::write_file(folder + "/Ebook/The Tide Book.epub", bytes);
    format::EditionAdded added;
    added.id = id<core::EditionId>(edition_id);
    added.file = "Ebook/The Tide Book.epub";
    added.hash = core::sha256_hex(bytes);
    const core::BookId book = id<core::BookId>(book_id);
    std::vector<format::Event> events{make_event<EventKind::LogStarted>(format::LogStarted{book}),
                                      make_event<EventKind::BookImported>(format::BookImported{book}),
                                      make_event<EventKind::EditionAdded>(std::move(added))};
    std::string text;
    std::uint64_t sequence = 0;
    core::TimeMs at = 1'600'000'000'000;
    for (const auto& event : events) {
      core::EventLine line{at += 60'000, 0, device("other-dev"), ++sequence, event, nullptr};
      text += format::write_event_line(line).value() + "\n";
    }
    core::testing::write_file(folder + "/.quelp/other-dev.jsonl", text);
  }

  Outcome quelp(std::vector<std::string> args, std::string input = {}) {
    QuelpRun run;
    run.args = {"--library", root};
    for (auto& a : args) run.args.push_back(std::move(a));
    run.env = home.env();
    run.input = std::move(input);
    return run_quelp(run);
  }
  Outcome json(std::vector<std::string> args) {
    args.insert(args.begin(), "--json");
    return quelp(std::move(args));
  }

  // The annotation events this machine recorded, as JSON values.
  std::vector<format::JsonValue> annotation_events() {
    std::vector<format::JsonValue> events;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder + "/.quelp", ec)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("cli-")) continue;
      for (const std::string& line : lines_of(core::testing::read_file(entry.path().string()))) {
        auto value = format::parse_json(line).value();
        if (value.find("type")->as_string().starts_with("annotation.")) events.push_back(std::move(value));
      }
    }
    return events;
  }

  std::vector<format::JsonValue> listing() {
    const Outcome listed = json({"annotations", book_id});
    EXPECT_EQ(listed.status, 0) << listed.err;
    const format::JsonValue value = format::parse_json(listed.out).value();
    std::vector<format::JsonValue> rows;
    for (const auto& row : value.as_array()) rows.push_back(row);
    return rows;
  }

  // The new annotation's ID from an add or bookmark report.
  static std::string added_id(const Outcome& outcome) {
    auto report = format::parse_json(outcome.out);
    EXPECT_TRUE(report) << outcome.out;
    return report->find("changes")->as_array().at(0).find("after")->find("id")->as_string();
  }

  std::string edition_file() { return core::testing::read_file(folder + "/Ebook/Edition.md"); }
};

TEST_F(AnnotationsLibrary, AHighlightByPassageStoresItsPlaceAndContext) {
  const Outcome added = json({"annotations", "add", book_id, "--text", "LANTERN burned   low over", "--note", "dim"});
  ASSERT_EQ(added.status, 0) << added.err;
  const std::string id = added_id(added);
  EXPECT_THAT(added.out, HasSubstr("\"note\": \"dim\""));

  const auto events = annotation_events();
  ASSERT_EQ(events.size(), 1u);
  const format::JsonValue& target = *events[0].find("data")->find("target");
  EXPECT_EQ(target.find("href")->as_string(), "OEBPS/Text/Chapter%20one.xhtml");
  EXPECT_EQ(target.find("locations")->find("position")->as_u64(), 1u);
  const format::JsonValue& text = *target.find("text");
  EXPECT_EQ(text.find("highlight")->as_string(), "lantern  burned low\n     over");
  EXPECT_EQ(text.find("before")->as_string(), "sk when the tide came in.\n  The ");
  EXPECT_EQ(text.find("after")->as_string(), " the quiet harbour.\n  The \ufb01rst b");

  const auto rows = listing();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].find("id")->as_string(), id);
  EXPECT_EQ(rows[0].find("kind")->as_string(), "note");
  EXPECT_EQ(rows[0].find("edition")->as_string(), "Ebook");
  EXPECT_EQ(rows[0].find("color")->as_string(), "yellow");
  EXPECT_TRUE(rows[0].find("progression")->is_number());

  EXPECT_THAT(edition_file(), HasSubstr("lantern burned low over"));
  EXPECT_THAT(edition_file(), HasSubstr("dim"));
  const Outcome check = json({"check"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_THAT(check.out, Not(HasSubstr("Edition.md"))) << check.out;
}

TEST_F(AnnotationsLibrary, PassagesFoundSeveralTimesOrNotAtAll) {
  const Outcome three = quelp({"annotations", "add", book_id, "--text", "the tide came in"});
  EXPECT_EQ(three.status, 1);
  // Each place on a line of its own, its line feeds made spaces.
  EXPECT_THAT(three.err, HasSubstr("\u201cthe tide came in\u201d is in the book 3 times:\n"
                                   "  1    \u2026r r\u00e9sum\u00e9 lay on the desk when [the tide came in].   The "
                                   "lantern  burned low   \u2026\n"
                                   "  2    \u2026 cried aaaa overhead.   Later [the tide came in] again. \u2026\n"));
  EXPECT_THAT(three.err, HasSubstr("hint: Pick one with --occurrence N, or give more of the passage."));
  EXPECT_THAT(three.err, HasSubstr("  3    \u2026   Summer   In summer [the tide came in] slowly, and the sand was warm\u2026"));

  const Outcome second = json({"annotations", "add", book_id, "--text", "the tide came in", "--occurrence", "2"});
  ASSERT_EQ(second.status, 0) << second.err;
  const auto events = annotation_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].find("data")->find("target")->find("text")->find("before")->as_string().substr(0, 8),
            "ls cried");

  for (const char* k : {"0", "4"}) {
    const Outcome none = quelp({"annotations", "add", book_id, "--text", "the tide came in", "--occurrence", k});
    EXPECT_EQ(none.status, 1);
    EXPECT_THAT(none.err, HasSubstr("There's no occurrence " + std::string(k) + ": the passage is in the book 3 times"));
  }

  const Outcome many = quelp({"annotations", "add", book_id, "--text", "AGAIN"});
  EXPECT_EQ(many.status, 1);
  EXPECT_THAT(many.err, HasSubstr("\u201cAGAIN\u201d is in the book at least 500 times:\n"));
  EXPECT_THAT(many.err, HasSubstr("\n  10  "));
  EXPECT_THAT(many.err, Not(HasSubstr("\n  11  ")));

  EXPECT_EQ(json({"annotations", "add", book_id, "--text", "resume lay"}).status, 0);
  const Outcome ligature = quelp({"annotations", "add", book_id, "--text", "first boat"});
  EXPECT_EQ(ligature.status, 1);
  EXPECT_THAT(ligature.err, HasSubstr("\u201cfirst boat\u201d isn't in the book"));
  EXPECT_THAT(ligature.err,
              HasSubstr("hint: Give the passage as it is in the book: a few words in a row are enough."));
  EXPECT_EQ(json({"annotations", "add", book_id, "--text", "\ufb01rst boat"}).status, 0);
  EXPECT_EQ(annotation_events().size(), 3u);
}

TEST_F(AnnotationsLibrary, BookmarksByProgressionTakeAPosition) {
  const Outcome first = json({"annotations", "bookmark", book_id, "--progression", "0"});
  ASSERT_EQ(first.status, 0) << first.err;
  const Outcome last = json({"annotations", "bookmark", book_id, "--progression", "1"});
  ASSERT_EQ(last.status, 0) << last.err;
  EXPECT_THAT(first.out, HasSubstr("\"progression\": 0"));
  const auto events = annotation_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].find("data")->find("target")->find("href")->as_string(), "OEBPS/Text/Chapter%20one.xhtml");
  EXPECT_EQ(events[1].find("data")->find("target")->find("href")->as_string(), "OEBPS/Text/words.xhtml");
  for (const char* bad : {"1.5", "-0.1", "nan"}) {
    const Outcome refused = quelp({"annotations", "bookmark", book_id, "--progression", bad});
    EXPECT_EQ(refused.status, 1) << bad;
    EXPECT_THAT(refused.err, HasSubstr("--progression is from 0 to 1, such as 0.42")) << bad;
  }
  const Outcome nowhere = quelp({"annotations", "bookmark", book_id});
  EXPECT_THAT(nowhere.err, HasSubstr("Where should the bookmark go?"));
  EXPECT_THAT(nowhere.err, HasSubstr("hint: Give --text, --progression, or --locator."));
  EXPECT_EQ(annotation_events().size(), 2u);

  const auto rows = listing();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].find("kind")->as_string(), "bookmark");
  EXPECT_TRUE(rows[0].find("color")->is_null());
}

TEST_F(AnnotationsLibrary, LocatorsAreReadAsGivenAndRefusedWithThePlace) {
  const Outcome given = json({"annotations", "add", book_id, "--locator",
                              R"( {"href": "OEBPS/Text/words.xhtml", "locations": {"totalProgression": 0.9},
                                  "text": {"highlight": "again again"}, "x-other": 1} )"});
  ASSERT_EQ(given.status, 0) << given.err;
  const auto events = annotation_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].find("data")->find("target")->find("type")->as_string(), "application/xhtml+xml");

  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"href": "a.xhtml"})", "That isn't a Locator: missing field `locations` at line 1 column 19"},
      {R"({"href": "a.xhtml", "locations": {}, "href": "b"})",
       "That isn't a Locator: duplicate field `href` at line 1 column 43"},
      {R"({"href": "a", "locations": {"progression": null}})", "That isn't a Locator: invalid type: null, expected f64"},
      {R"(["a", "t", null, {}])", "That isn't a Locator: invalid type: sequence, expected struct Locator"},
      {R"({"href": "a", "locations": {}} x)", "That isn't a Locator: trailing characters at line 1 column 32"},
  };
  for (const Case& c : cases) {
    const Outcome refused = quelp({"annotations", "add", book_id, "--locator", c.json});
    EXPECT_EQ(refused.status, 1) << c.json;
    EXPECT_THAT(refused.err, HasSubstr(c.error)) << c.json;
  }
  EXPECT_EQ(annotation_events().size(), 1u);
}

TEST_F(AnnotationsLibrary, EditAndDeleteFindAnnotationsByAnyStartOfTheirIds) {
  const std::string one = added_id(json({"annotations", "add", book_id, "--text", "quiet harbour", "--color", "blue"}));
  const std::string two = added_id(json({"annotations", "add", book_id, "--text", "warm"}));
  ASSERT_EQ(one.size(), 26u);

  const Outcome unchanged = quelp({"annotations", "edit", book_id, one, "--color", "blue"});
  ASSERT_EQ(unchanged.status, 0) << unchanged.err;
  EXPECT_EQ(unchanged.err, "Nothing to change in \u201cThe Tide Book\u201d.\n");
  const Outcome nothing = quelp({"annotations", "edit", book_id, one});
  EXPECT_THAT(nothing.err, HasSubstr("error: Nothing to change\nhint: Give --color, or --note ('' takes it away)."));
  EXPECT_EQ(annotation_events().size(), 2u);

  // In capitals, and as a start that only one ID has.
  std::string upper = one;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Outcome recoloured = json({"annotations", "edit", book_id, upper, "--color", "green", "--note", " ok "});
  ASSERT_EQ(recoloured.status, 0) << recoloured.err;
  std::size_t common = 0;
  while (one[common] == two[common]) ++common;
  const std::string start = one.substr(0, common + 1);
  const Outcome ambiguous = quelp({"annotations", "edit", book_id, one.substr(0, common), "--note", "x"});
  EXPECT_THAT(ambiguous.err, HasSubstr("2 annotations have IDs starting with " + one.substr(0, common)));
  EXPECT_THAT(quelp({"annotations", "edit", book_id, "zz", "--note", "x"}).err,
              HasSubstr("There's no annotation with the ID zz"));

  const Outcome asked = quelp({"--no-input", "annotations", "delete", book_id, start, start});
  EXPECT_EQ(asked.status, 1);
  EXPECT_THAT(asked.err, HasSubstr("error: Nothing was deleted\nhint: Run it in a terminal to answer, or pass --force."));
  const Outcome dry = quelp({"annotations", "delete", book_id, start, "--dry-run"});
  EXPECT_THAT(dry.err, HasSubstr("Would change \u201cThe Tide Book\u201d. Nothing changed."));
  EXPECT_EQ(annotation_events().size(), 3u);

  // Named twice, deleted once.
  const Outcome deleted = json({"annotations", "delete", book_id, start, upper, "--force"});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  const auto report = format::parse_json(deleted.out).value();
  ASSERT_EQ(report.find("changes")->as_array().size(), 1u);
  EXPECT_EQ(report.find("changes")->as_array()[0].find("before")->find("color")->as_string(), "green");
  const auto events = annotation_events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3].find("type")->as_string(), "annotation.deleted");
  const auto rows = listing();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].find("id")->as_string(), two);
  EXPECT_THAT(edition_file(), Not(HasSubstr("quiet harbour")));
}

TEST_F(AnnotationsLibrary, TheListingIsInReadingOrderWithoutAPlaceLast) {
  auto locator = [](const char* locations, const char* highlight) {
    return std::string(R"({"href": "OEBPS/Text/words.xhtml", "locations": )") + locations +
           R"(, "text": {"highlight": ")" + highlight + "\"}}";
  };
  for (auto [locations, highlight] : {std::pair{R"({"totalProgression": 0.5})", "half"},
                                      std::pair{"{}", "nowhere"}, std::pair{R"({"totalProgression": 0.2})", "fifth"}})
    ASSERT_EQ(json({"annotations", "add", book_id, "--locator", locator(locations, highlight)}).status, 0);
  const auto rows = listing();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].find("text")->as_string(), "fifth");
  EXPECT_EQ(rows[1].find("text")->as_string(), "half");
  EXPECT_EQ(rows[2].find("text")->as_string(), "nowhere");
  EXPECT_TRUE(rows[2].find("progression")->is_null());

  QuelpRun run;
  run.args = {"--library", root, "annotations", book_id};
  run.env = home.env();
  const Outcome table = run_quelp_on_terminal(run, 100);
  EXPECT_EQ(table.status, 0);
  const auto lines = lines_of(table.out);
  ASSERT_EQ(lines.size(), 4u) << table.out;
  EXPECT_THAT(lines[0], ::testing::StartsWith("KIND"));
  EXPECT_THAT(lines[0], HasSubstr("TEXT"));
  EXPECT_THAT(lines[1], ::testing::StartsWith("highlight"));
  EXPECT_THAT(lines[1], HasSubstr("fifth"));
  EXPECT_EQ(lines[1].substr(lines[1].size() - 26), rows[0].find("id")->as_string());
}

TEST_F(AnnotationsLibrary, ABookWithoutAnnotationsListsNothing) {
  EXPECT_EQ(json({"annotations", book_id}).out, "[]\n");
  const Outcome plain = quelp({"annotations", book_id});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, "");
  const Outcome which = quelp({"annotations"});
  EXPECT_THAT(which.err, HasSubstr("error: Which book?\nhint: Give its title or ID: quelp annotations BOOK."));
}

}  // namespace
}  // namespace quelp::testing
