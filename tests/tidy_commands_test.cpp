// `tidy`, `tidy accept` and `tidy dismiss`, run by the built program on a
// copy of the fixture library tests/fixtures/library/tidy (made by its
// make-fixtures script): print editions whose metadata is in their logs, so
// the suggestions' IDs are the same in every run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/platform/test_support.h"
#include "format/json.h"
#include "frontend_support.h"

namespace quelp::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

const std::string long_road = "Mara Quill/The Long Road";
const std::string star_harbor = "Otto Brenn/Star Harbor";

const std::string name_order = "89e07dae4ef2";
const std::string title_case = "7aec07314613";
const std::string creator_split = "78596f9c0c8f";
const std::string title_spacing = "17d350c8a1f0";
const std::string isbn_check = "98084b9d1f7d";
const std::string date_placeholder = "abb5ef53ff4d";

const std::string listed =
    name_order + "\tTHE LONG ROAD\tname-order\tQuill, Mara \u2192 Mara Quill\n" +
    title_case + "\tTHE LONG ROAD\ttitle-case\tTHE LONG ROAD \u2192 The Long Road\n" +
    creator_split + "\tStar_Harbor\tcreator-split\tMara Quill & Otto Brenn \u2192 Mara Quill; Otto Brenn\n" +
    title_spacing + "\tStar_Harbor\ttitle-spacing\tStar_Harbor \u2192 Star Harbor\n" +
    isbn_check + "\tSalt Roads\tisbn-check\t978-0-306-40615-8 \u2192 none\n" +
    date_placeholder + "\tSalt Roads\tdate-placeholder\t0101-01-01T00:00:00+00:00 \u2192 none\n";

class TidyCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(std::string(QUELP_FIXTURES) + "/library/tidy", library(), fs::copy_options::recursive);
  }
  std::string library() const { return home / "tidy"; }
  QuelpRun command(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--library", library()});
    return QuelpRun{std::move(args), home.path(), home.env(), {}};
  }
  Outcome quelp(std::vector<std::string> args) const { return run_quelp(command(std::move(args))); }
  Outcome table(std::vector<std::string> args) const { return run_quelp_on_terminal(command(std::move(args)), 160); }
  // The lines of every log of a book folder, all devices together.
  std::string logs_of(const std::string& folder) const {
    std::string text;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(library() + "/" + folder + "/.quelp", ec))
      if (entry.path().extension() == ".jsonl") text += core::testing::read_file(entry.path().string());
    return text;
  }
  // Whether anything was written to the library's own logs (this machine's
  // registration).
  bool library_logged() const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(library() + "/.quelp", ec))
      if (entry.path().extension() == ".jsonl") return true;
    return false;
  }
  Home home;
};

TEST_F(TidyCommands, ListsEachSuggestionOnOneLineInEachMode) {
  Outcome plain = quelp({"--plain", "tidy"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, listed);
  EXPECT_EQ(plain.err, "");

  Outcome json = quelp({"--json", "tidy"});
  ASSERT_EQ(json.status, 0) << json.err;
  auto parsed = format::parse_json(json.out);
  ASSERT_TRUE(parsed && parsed->is_array()) << json.out;
  ASSERT_EQ(parsed->as_array().size(), 6u);
  EXPECT_THAT(json.out, HasSubstr("  {\n    \"id\": \"" + name_order +
                                  "\",\n    \"book\": \"01j00000000000000000000b01\",\n"
                                  "    \"edition\": \"01j00000000000000000000e01\",\n"
                                  "    \"rule\": \"name-order\",\n    \"field\": \"creators\",\n"
                                  "    \"before\": {\n      \"creators\": [\n        {\n"
                                  "          \"name\": \"Quill, Mara\",\n"));
  EXPECT_THAT(json.out, HasSubstr("\"reason\": \"A name is written last name first.\",\n"
                                  "    \"title\": \"THE LONG ROAD\"\n  },\n"));

  Outcome shown = table({"tidy"});
  ASSERT_EQ(shown.status, 0) << shown.out;
  EXPECT_THAT(shown.out, HasSubstr("ID            BOOK           RULE              CHANGE\n"));
  EXPECT_THAT(shown.out, HasSubstr(title_spacing + "  Star_Harbor    title-spacing     Star_Harbor \u2192 Star Harbor\n"));
}

TEST_F(TidyCommands, AnEmptyLibraryHasNothingToTidy) {
  core::testing::TempDir empty;
  core::testing::write_file(empty / "lib/.quelp/quelp.json", "{\"version\": 1}\n");
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--library", empty / "lib"});
    return QuelpRun{std::move(args), home.path(), home.env(), {}};
  };
  Outcome plain = run_quelp(run({"--plain", "tidy"}));
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out + plain.err, "");
  Outcome json = run_quelp(run({"--json", "tidy"}));
  EXPECT_EQ(json.out, "[]\n");
  Outcome shown = run_quelp_on_terminal(run({"tidy"}), 100);
  EXPECT_EQ(shown.out, "Nothing to tidy.\n");
}

TEST_F(TidyCommands, RuleNarrowsTheList) {
  Outcome plain = quelp({"--plain", "tidy", "--rule", "isbn-check", "--rule", "title-case"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, title_case + "\tTHE LONG ROAD\ttitle-case\tTHE LONG ROAD \u2192 The Long Road\n" + isbn_check +
                           "\tSalt Roads\tisbn-check\t978-0-306-40615-8 \u2192 none\n");
  EXPECT_EQ(quelp({"--plain", "tidy", "--rule", "no-such-rule"}).out, "");

  Outcome none = table({"tidy", "accept", "--all", "--rule", "no-such-rule"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "Nothing to tidy.\n");
  EXPECT_FALSE(library_logged());
  EXPECT_EQ(quelp({"--plain", "tidy"}).out, listed);
}

TEST_F(TidyCommands, AcceptRecordsTheChangeAndWritesTheBook) {
  Outcome accepted = quelp({"--plain", "tidy", "accept", " 7AEC0 ", title_case});
  ASSERT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_EQ(accepted.out, title_case + "  THE LONG ROAD  THE LONG ROAD \u2192 The Long Road\n");
  EXPECT_EQ(accepted.err, "Accepted 1 suggestion.\n");
  // The book's files follow its recorded names: the folder is named after
  // the author as the edition writes the name.
  EXPECT_THAT(logs_of("Quill, Mara/The Long Road"),
              HasSubstr("\"type\":\"metadata.updated\",\"data\":{\"changes\":{\"title\":\"The Long Road\"},"
                        "\"edition\":\"01j00000000000000000000e01\"}"));
  Outcome after = quelp({"--plain", "tidy"});
  EXPECT_THAT(after.out, Not(HasSubstr(title_case)));
  EXPECT_THAT(after.out, HasSubstr(name_order + "\tThe Long Road\tname-order\t"));
}

TEST_F(TidyCommands, TwoSuggestionsOfOneEditionAreBothRecorded) {
  Outcome accepted = quelp({"--plain", "tidy", "accept", title_case, name_order});
  ASSERT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_EQ(accepted.err, "Accepted 2 suggestions.\n");
  const std::string logs = logs_of(long_road);
  EXPECT_THAT(logs, HasSubstr("{\"changes\":{\"title\":\"The Long Road\"}"));
  EXPECT_THAT(logs, HasSubstr("{\"changes\":{\"creators\":[{\"fileAs\":\"Quill, Mara\",\"name\":\"Mara Quill\""));
  EXPECT_THAT(quelp({"--plain", "tidy"}).out, Not(HasSubstr("The Long Road")));
}

TEST_F(TidyCommands, DismissRecordsItAndTheNextRuleForTheFieldShows) {
  Outcome dismissed = table({"tidy", "dismiss", creator_split.substr(0, 5)});
  ASSERT_EQ(dismissed.status, 0) << dismissed.out;
  EXPECT_EQ(dismissed.out, creator_split + "  Star_Harbor  Mara Quill & Otto Brenn \u2192 Mara Quill; Otto Brenn\n"
                                           "Dismissed 1 suggestion.\n");
  EXPECT_THAT(logs_of(star_harbor),
              HasSubstr("\"type\":\"suggestion.dismissed\",\"data\":{\"edition\":\"01j00000000000000000000e02\","
                        "\"field\":\"creators\",\"rule\":\"creator-split\",\"value\":{\"creators\":["
                        "{\"name\":\"Mara Quill\",\"roles\":[\"aut\"]},{\"name\":\"Otto Brenn\",\"roles\":[\"aut\"]},"
                        "{\"name\":\"Vell, Ada\",\"roles\":[\"nrt\"]}]}}"));
  Outcome after = quelp({"--plain", "tidy", "--rule", "creator-split", "--rule", "name-order"});
  EXPECT_THAT(after.out, Not(HasSubstr(creator_split)));
  EXPECT_THAT(after.out, HasSubstr("\tStar_Harbor\tname-order\tVell, Ada \u2192 Ada Vell\n"));
}

TEST_F(TidyCommands, DryRunsRecordNothing) {
  const std::string before = logs_of(long_road) + logs_of(star_harbor);
  Outcome plain = quelp({"--plain", "tidy", "dismiss", "--dry-run", name_order, title_spacing});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, name_order + "  THE LONG ROAD  Quill, Mara \u2192 Mara Quill\n" + title_spacing +
                           "  Star_Harbor  Star_Harbor \u2192 Star Harbor\n");
  EXPECT_EQ(plain.err, "Would dismiss 2 suggestions. Nothing changed.\n");

  // In table mode the summary follows the lines on standard output.
  Outcome shown = table({"tidy", "accept", "--dry-run", "--all", "--rule", "title-case"});
  ASSERT_EQ(shown.status, 0) << shown.out;
  EXPECT_EQ(shown.out, title_case + "  THE LONG ROAD  THE LONG ROAD \u2192 The Long Road\n"
                                    "Would accept 1 suggestion. Nothing changed.\n");

  Outcome json = quelp({"--json", "tidy", "accept", "--dry-run", isbn_check});
  EXPECT_THAT(json.out, HasSubstr("\"changed\": true,\n  \"dryRun\": true\n}\n"));
  EXPECT_EQ(logs_of(long_road) + logs_of(star_harbor), before);
  EXPECT_FALSE(library_logged());
  EXPECT_EQ(quelp({"--plain", "tidy"}).out, listed);
}

TEST_F(TidyCommands, IdsThatNameNoneOrSeveral) {
  const std::string none_hint =
      "hint: List them with `quelp tidy`. One that's been accepted or dismissed isn't there any more.\n";
  Outcome none = quelp({"tidy", "accept", "FFFF"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "error: No suggestion has the ID ffff\n" + none_hint);
  // An empty ID would start every ID; it names none, and nothing is taken.
  Outcome empty = quelp({"tidy", "accept", " "});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "error: No suggestion has the ID \n" + none_hint);
  Outcome several = quelp({"tidy", "dismiss", name_order, "7"});
  EXPECT_EQ(several.status, 1);
  EXPECT_EQ(several.err, "error: More than one suggestion's ID starts with 7\nhint: Give more of the ID.\n");
  // The first error ends the command before anything is recorded.
  EXPECT_EQ(quelp({"--plain", "tidy"}).out, listed);
}

TEST_F(TidyCommands, ADismissalFromAnotherDeviceHidesTheSuggestion) {
  core::testing::write_file(
      library() + "/" + long_road + "/.quelp/phone.jsonl",
      "{\"timestamp\":1735700000000,\"offset\":0,\"device\":\"phone\",\"sequence\":1,\"type\":\"suggestion.dismissed\","
      "\"data\":{\"edition\":\"01j00000000000000000000e01\",\"field\":\"title\",\"rule\":\"title-case\","
      "\"value\":{\"title\":\"The Long Road\"}}}\n");
  Outcome plain = quelp({"--plain", "tidy"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_THAT(plain.out, Not(HasSubstr(title_case)));
  EXPECT_THAT(plain.out, HasSubstr(name_order));
}

}  // namespace
}  // namespace quelp::testing
