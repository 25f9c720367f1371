// `quelp add --look-up`, run as the built program against stand-ins for Open
// Library and Inventaire on 127.0.0.1 (QUELP_METADATA_URL), over a library
// made for each test. The answers follow the shapes of the services' public
// API documentation, as the lookup command's tests do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/platform/test_support.h"
#include "format/json.h"
#include "frontend_support.h"
#include "support/http_stand_in.h"

namespace quelp::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

const std::string kIsbn = "9780306406157";
const std::string kOtherIsbn = "9780441478125";  // another printing the edition names

// Open Library's paperback of kIsbn, which also names kOtherIsbn, its work
// and its author.
const std::string kEdition = R"j({"key": "/books/OL7353617M", "title": "The Lantern Keeper (Deluxe)",
  "publishers": ["Quill Press"], "publish_date": "2020", "isbn_13": ["9780306406157", "9780441478125"],
  "physical_format": "Paperback", "works": [{"key": "/works/OL45804W"}], "authors": [{"key": "/authors/OL23919A"}]})j";
const std::string kWork = R"({"key": "/works/OL45804W", "title": "The Lantern Keeper"})";
const std::string kAuthor = R"({"key": "/authors/OL23919A", "name": "Ada Quill"})";

// Inventaire's edition of kOtherIsbn: a print edition of the same work, with
// a publisher and a date of its own.
const std::string kInventaireEdition = "inv:0123456789abcdef0123456789abcdef";
const std::string kAttributes = "&attributes=info%7Clabels%7Cclaims%7Cimage";
const std::string kInventaireEditionJson = R"({"type": "edition", "uri": ")" + kInventaireEdition + R"(",
  "claims": {"wdt:P629": ["wd:Q1"], "wdt:P212": ["978-0-441-47812-5"], "wdt:P123": ["wd:Q50"],
             "wdt:P577": ["1999"], "wdt:P437": ["wd:Q193934"]}})";

class AddLookUp : public ::testing::Test {
 protected:
  Home home;
  core::testing::TempDir dir;
  std::string root = dir / "lib";
  StandInServer server;

  AddLookUp() { use_providers("\"openlibrary\""); }

  void use_providers(const std::string& names) {
    core::testing::write_file(root + "/.quelp/quelp.json",
                              "{\"version\": 1, \"settings\": {\"fetch\": {\"providers\": [" + names + "]}}}\n");
  }

  void route_openlibrary() {
    server.route("/openlibrary/isbn/" + kIsbn + ".json",
                 StandInRoute{.status = 302, .location = server.base() + "/openlibrary/books/OL7353617M.json"});
    server.route("/openlibrary/books/OL7353617M.json", StandInRoute{.body = kEdition});
    server.route("/openlibrary/works/OL45804W.json", StandInRoute{.body = kWork});
    server.route("/openlibrary/authors/OL23919A.json", StandInRoute{.body = kAuthor});
  }

  std::string inventaire_entities(const std::string& joined) const {
    return "/inventaire/api/entities/by-uris?uris=" + joined + kAttributes;
  }

  void route_inventaire() {
    server.route(inventaire_entities("isbn:" + kOtherIsbn),
                 StandInRoute{.body = R"({"entities": {")" + kInventaireEdition + R"(": )" + kInventaireEditionJson +
                                      R"(}, "redirects": {"isbn:)" + kOtherIsbn + R"(": ")" + kInventaireEdition +
                                      R"("}})"});
    server.route("/inventaire/api/entities/reverse-claims?property=wdt:P629&value=wd:Q1",
                 StandInRoute{.body = R"({"uris": [")" + kInventaireEdition + R"("]})"});
    server.route(inventaire_entities(kInventaireEdition + "%7Cwd:Q1"),
                 StandInRoute{.body = R"({"entities": {"wd:Q1": {"type": "work", "uri": "wd:Q1"}, ")" +
                                      kInventaireEdition + R"(": )" + kInventaireEditionJson + "}}"});
    server.route(inventaire_entities("wd:Q50"),
                 StandInRoute{.body = R"({"entities": {"wd:Q50": {"labels": {"en": "Other House"}}}})"});
  }

  Outcome quelp(std::vector<std::string> args, std::optional<std::string> base = std::nullopt) {
    QuelpRun run;
    run.args = {"--library", root};
    for (auto& a : args) run.args.push_back(std::move(a));
    run.env = home.env();
    run.env["QUELP_METADATA_URL"] = base.value_or(server.base());
    return run_quelp(run);
  }

  // Every log line of the library, its books' logs included.
  std::string all_logs() const {
    std::string text;
    for (const auto& entry : fs::recursive_directory_iterator(root))
      if (entry.path().extension() == ".jsonl") text += core::testing::read_file(entry.path().string());
    return text;
  }

  std::vector<std::string> book_folders() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(root))
      if (entry.path().filename() != ".quelp") found.push_back(entry.path().filename().string());
    return found;
  }
};

TEST_F(AddLookUp, ASureMatchNamesTheBookAndItsIsbnIsStoredInItsNormalForm) {
  route_openlibrary();
  Outcome added = quelp({"--plain", "add", "--isbn", "978-0-306-40615-7", "--look-up"});
  ASSERT_EQ(added.status, 0) << added.err;
  const std::vector<std::string> lines = lines_of(added.out);
  ASSERT_EQ(lines.size(), 4u) << added.out;
  EXPECT_EQ(lines[0], "Title\tThe Lantern Keeper (Deluxe)");
  EXPECT_EQ(lines[1], "Edition\tPrint");
  EXPECT_EQ(lines[2], "Folder\tAda Quill/The Lantern Keeper (Deluxe)");
  EXPECT_EQ(lines[3].substr(0, 3), "ID\t");
  EXPECT_EQ(added.err, "Added \u201cThe Lantern Keeper (Deluxe)\u201d without a file. Give it its file with quelp "
                       "attach, if it's an ebook or audiobook.\n");
  const std::string logs = all_logs();
  EXPECT_THAT(logs, HasSubstr("\"device.registered\""));
  EXPECT_THAT(logs, HasSubstr("\"isbn\":\"" + kIsbn + "\""));
  EXPECT_THAT(logs, HasSubstr("\"openlibrary\":\"OL7353617M\""));
  EXPECT_THAT(logs, HasSubstr("\"publisher\":\"Quill Press\""));
  EXPECT_THAT(logs, Not(HasSubstr("978-0-306-40615-7")));

  // Into that book, as JSON: another edition named by the same look-up.
  const std::string book = lines[3].substr(3);
  Outcome json = quelp({"--json", "add", "--isbn", kIsbn, "--look-up", "--kind", "ebook", "--book", book});
  ASSERT_EQ(json.status, 0) << json.err;
  auto parsed = format::parse_json(json.out);
  ASSERT_TRUE(parsed) << json.out;
  EXPECT_EQ(parsed->find("book")->as_string(), book);
  EXPECT_EQ(parsed->find("title")->as_string(), "The Lantern Keeper (Deluxe)");
  EXPECT_EQ(parsed->find("kind")->as_string(), "ebook");
  EXPECT_EQ(parsed->find("folder")->as_string(), "Ebook");
  EXPECT_EQ(parsed->find("path")->as_string(), "Ada Quill/The Lantern Keeper (Deluxe)");
  EXPECT_EQ(json.err, "");

  // The given title stands when the look-up finds none; an ISBN that isn't
  // valid is stored as given, and without --look-up every ISBN is.
  Outcome kept = quelp({"add", "--title", "Own Words", "--isbn", "978-0-306-40615-8", "--look-up"});
  ASSERT_EQ(kept.status, 0) << kept.err;
  EXPECT_THAT(kept.out, HasSubstr("Title\tOwn Words\n"));
  Outcome plain = quelp({"add", "--title", "Given", "--isbn", "978-0-306-40615-7"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_THAT(all_logs(), HasSubstr("\"isbn\":\"978-0-306-40615-8\""));
  EXPECT_THAT(all_logs(), HasSubstr("\"isbn\":\"978-0-306-40615-7\""));
}

TEST_F(AddLookUp, NothingFoundGivesNoTitleButTheDeviceStaysRegistered) {
  // The stand-in knows no book: every request is answered "not found".
  Outcome none = quelp({"add", "--isbn", kIsbn, "--look-up"});
  EXPECT_EQ(none.status, 1);
  EXPECT_THAT(none.err, HasSubstr("Nothing was found to give it a title"));
  EXPECT_THAT(none.err, HasSubstr("hint: Give --title as well."));
  EXPECT_EQ(none.out, "");
  EXPECT_THAT(all_logs(), HasSubstr("\"device.registered\""));
  EXPECT_THAT(all_logs(), Not(HasSubstr("\"book.imported\"")));
  EXPECT_TRUE(book_folders().empty());
  EXPECT_FALSE(server.targets().empty());
}

TEST_F(AddLookUp, ADryRunSaysWhatWouldBeAddedAndRecordsNothing) {
  route_openlibrary();
  Outcome json = quelp({"--json", "add", "--isbn", kIsbn, "--look-up", "--dry-run"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "{\n  \"title\": \"The Lantern Keeper (Deluxe)\",\n  \"kind\": \"print\",\n  \"book\": null,\n"
                      "  \"dryRun\": true\n}\n");
  Outcome table = quelp({"add", "--isbn", kIsbn, "--look-up", "--dry-run"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out, "");
  EXPECT_EQ(table.err, "Would add \u201cThe Lantern Keeper (Deluxe)\u201d without a file. Nothing changed.\n");
  Outcome nothing = quelp({"add", "--isbn", kOtherIsbn, "--look-up", "--dry-run"});
  EXPECT_EQ(nothing.status, 1);
  EXPECT_THAT(nothing.err, HasSubstr("Nothing was found to give it a title"));
  EXPECT_EQ(all_logs(), "");
  EXPECT_TRUE(book_folders().empty());
}

TEST_F(AddLookUp, AValueOfAGuessedEditionNeverReplacesASureOne) {
  // Open Library knows the edition by its ISBN; Inventaire, asked after it,
  // only knows the other printing it names, so its publisher and date rest
  // on a guessed edition.
  use_providers("\"openlibrary\", \"inventaire\"");
  route_openlibrary();
  route_inventaire();
  Outcome added = quelp({"--json", "add", "--isbn", kIsbn, "--look-up"});
  ASSERT_EQ(added.status, 0) << added.err;
  const std::vector<std::string> asked = server.targets();
  EXPECT_THAT(asked, ::testing::Contains(inventaire_entities("wd:Q50")));  // the guessed edition's publisher
  const std::string logs = all_logs();
  EXPECT_THAT(logs, HasSubstr("\"publisher\":\"Quill Press\""));
  EXPECT_THAT(logs, HasSubstr("\"published\":\"2020\""));
  EXPECT_THAT(logs, Not(HasSubstr("Other House")));
  EXPECT_THAT(logs, Not(HasSubstr("1999")));
  // What Inventaire found surely still goes in: its identifier of the work.
  EXPECT_THAT(logs, HasSubstr("\"inventaire\":\"wd:Q1\""));
}

TEST_F(AddLookUp, OnlyAnAddressOnThisMachineStandsInAndNothingIsRecordedOtherwise) {
  Outcome refused = quelp({"add", "--isbn", kIsbn, "--look-up"}, "http://example.com");
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("QUELP_METADATA_URL must be an address on this machine"));
  EXPECT_EQ(all_logs(), "");
  EXPECT_TRUE(server.targets().empty());
}

}  // namespace
}  // namespace quelp::testing
