// `quelp lookup`, run as the built program against a stand-in for Open
// Library on 127.0.0.1 (QUELP_METADATA_URL), over a library written for each
// test. The answers follow the shapes of Open Library's public API
// documentation; tests/fixtures/lookup/README names the request behind each.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/library/model/model_test_support.h"
#include "core/library/model/scan.h"
#include "core/library/files/test_epub.h"
#include "core/platform/test_support.h"
#include "format/event.h"
#include "format/event_line.h"
#include "format/json.h"
#include "frontend_support.h"
#include "support/http_stand_in.h"

namespace quelp::testing {
namespace {

using core::testing::device;
using core::testing::id;
using format::EventKind;
using format::make_event;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

const std::string kEbookIsbn = "9780306406157";  // "(ebook)" on the fixture's imprint page

// The Open Library edition of the fixture's ebook ISBN, its work and author.
const std::string kEdition = R"j({"key": "/books/OL7353617M", "title": "The Lantern Keeper (Deluxe)",
  "subtitle": "A Novel", "publishers": ["Quill Press"], "publish_date": "2020",
  "isbn_13": ["9780306406157"], "physical_format": "ebook", "languages": [{"key": "/languages/eng"}],
  "works": [{"key": "/works/OL45804W"}], "authors": [{"key": "/authors/OL23919A"}], "covers": [8739161]})j";
const std::string kWork = R"({"key": "/works/OL45804W", "title": "The Lantern Keeper",
  "description": {"type": "/type/text", "value": "A keeper and her lantern."}})";
const std::string kAuthor = R"({"key": "/authors/OL23919A", "name": "Ada Quill"})";

class LookupCommand : public ::testing::Test {
 protected:
  Home home;
  core::testing::TempDir dir;
  std::string root = dir / "lib";
  StandInServer server;
  const std::string book_folder = root + "/Ada Quill/The Lantern Keeper";

  LookupCommand() {
    // The stand-in serves Open Library only, so only Open Library is asked.
    core::testing::write_file(root + "/.quelp/quelp.json",
                              "{\"version\": 1, \"settings\": {\"fetch\": {\"providers\": [\"openlibrary\"]}}}\n");
    add_book(1, book_folder, core::testing::read_file(std::string(QUELP_FIXTURES) + "/lookup/imprint.epub"));
  }

  void add_book(int n, const std::string& folder, const std::string& bytes) {
    const std::string digit = std::to_string(n);
    const core::BookId book = id<core::BookId>("01j00000000000000000000b0" + digit);
    core::testing::write_file(folder + "/Ebook/Book.epub", bytes);
    format::EditionAdded added;
    added.id = id<core::EditionId>("01j00000000000000000000e0" + digit);
    added.file = "Ebook/Book.epub";
    added.hash = core::sha256_hex(bytes);
    std::string text;
    std::uint64_t sequence = 100 * n;
    core::TimeMs at = 1'600'000'000'000;
    for (auto& event : std::vector<format::Event>{make_event<EventKind::LogStarted>(format::LogStarted{book}),
                                                  make_event<EventKind::BookImported>(format::BookImported{book}),
                                                  make_event<EventKind::EditionAdded>(std::move(added))}) {
      core::EventLine line{at += 60'000, 0, device("other-dev"), ++sequence, event, nullptr};
      text += format::write_event_line(line).value() + "\n";
    }
    core::testing::write_file(folder + "/.quelp/other-dev.jsonl", text);
  }

  void route_isbn_road() {
    server.route("/openlibrary/isbn/" + kEbookIsbn + ".json",
                 StandInRoute{.status = 302, .location = server.base() + "/openlibrary/books/OL7353617M.json"});
    server.route("/openlibrary/books/OL7353617M.json", StandInRoute{.body = kEdition});
    server.route("/openlibrary/works/OL45804W.json", StandInRoute{.body = kWork});
    server.route("/openlibrary/authors/OL23919A.json", StandInRoute{.body = kAuthor});
  }

  QuelpRun run_of(std::vector<std::string> args) {
    QuelpRun run;
    run.args = {"--library", root};
    for (auto& a : args) run.args.push_back(std::move(a));
    run.env = home.env();
    run.env["QUELP_METADATA_URL"] = server.base();
    return run;
  }
  Outcome quelp(std::vector<std::string> args) { return run_quelp(run_of(std::move(args))); }
  Outcome quelp_tty(std::vector<std::string> args) {
    QuelpRun run = run_of(std::move(args));
    run.env["NO_COLOR"] = "1";
    return run_quelp_on_terminal(run, 120);
  }
  format::JsonValue json_of(std::vector<std::string> args) {
    args.insert(args.begin(), "--json");
    Outcome out = quelp(std::move(args));
    EXPECT_EQ(out.status, 0) << out.err;
    auto parsed = format::parse_json(out.out);
    EXPECT_TRUE(parsed) << out.out;
    return parsed ? *parsed : format::JsonValue();
  }

  // field -> taken, and the found value, of each proposal row.
  static std::map<std::string, std::pair<bool, std::string>> rows(const format::JsonValue& report) {
    std::map<std::string, std::pair<bool, std::string>> out;
    for (const format::JsonValue& p : report.find("proposals")->as_array())
      out[p.find("field")->as_string()] = {p.find("taken")->as_bool(), format::to_json(*p.find("after"))};
    return out;
  }

  // The name of this machine's logs: the one that isn't the other device's.
  std::string this_device() const {
    for (const auto& entry : fs::directory_iterator(book_folder + "/.quelp"))
      if (entry.path().extension() == ".jsonl" && entry.path().stem() != "other-dev") return entry.path().stem();
    return {};
  }

  int count_events(std::string_view type) const {
    const std::vector<std::string> types = event_types();
    return static_cast<int>(std::count(types.begin(), types.end(), type));
  }

  std::vector<std::string> event_types() const {
    std::vector<std::string> types;
    std::error_code ec;
    for (const std::string& folder : {root, book_folder})
      for (const auto& entry : fs::directory_iterator(folder + "/.quelp", ec)) {
        if (entry.path().extension() != ".jsonl") continue;
        for (const std::string& line : lines_of(core::testing::read_file(entry.path().string())))
          if (auto json = format::parse_json(line); json && json->find("type"))
            types.push_back(json->find("type")->as_string());
      }
    return types;
  }
};

TEST_F(LookupCommand, ASureIsbnMatchFillsEmptyFieldsAndARerunAsksNothing) {
  route_isbn_road();
  // A dry run first; the run after it is answered from the cache alone.
  json_of({"lookup", "The Lantern Keeper", "--dry-run"});
  const std::size_t asked_first = server.targets().size();
  const format::JsonValue report = json_of({"lookup", "The Lantern Keeper"});
  EXPECT_EQ(server.targets().size(), asked_first);
  EXPECT_TRUE(report.find("sure")->as_bool());
  EXPECT_TRUE(report.find("changed")->as_bool());
  const auto found = rows(report);
  EXPECT_EQ(found.at("subtitle"), std::make_pair(true, std::string("\"A Novel\"")));
  EXPECT_EQ(found.at("publisher"), std::make_pair(true, std::string("\"Quill Press\"")));
  EXPECT_EQ(found.at("published"), std::make_pair(true, std::string("\"2020\"")));
  EXPECT_EQ(found.at("description").first, true);
  EXPECT_FALSE(found.at("title").first);  // it would replace the edition's title
  EXPECT_TRUE(found.at("identifiers").first);
  EXPECT_THAT(found.at("identifiers").second, HasSubstr("\"isbn\":\"9780306406157\""));
  EXPECT_THAT(found.at("identifiers").second, HasSubstr("\"openlibrary\":\"OL7353617M\""));
  EXPECT_EQ(report.find("title")->as_string(), "The Lantern Keeper");
  const auto& covers = report.find("covers")->as_array();
  ASSERT_EQ(covers.size(), 1u);
  EXPECT_EQ(covers[0].find("url")->as_string(), server.base() + "/openlibrary-covers/b/id/8739161-L.jpg");
  // The ebook ISBN of the imprint page was asked, the redirect followed, no
  // editions list asked for the book's own edition.
  const std::vector<std::string> asked = {"/openlibrary/isbn/9780306406157.json",
                                          "/openlibrary/books/OL7353617M.json",
                                          "/openlibrary/works/OL45804W.json", "/openlibrary/authors/OL23919A.json"};
  std::vector<std::string> targets = server.targets();
  std::sort(targets.begin(), targets.end());
  std::vector<std::string> expected = asked;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(targets, expected);
  EXPECT_EQ(count_events("metadata.updated"), 1);

  // The change is in the library: the same look-up again finds nothing left
  // to take (it now goes by the Open Library identifier taken).
  const format::JsonValue again = json_of({"lookup", "The Lantern Keeper"});
  EXPECT_FALSE(again.find("changed")->as_bool());
  EXPECT_EQ(server.targets().back(), "/openlibrary/books/OL7353617M.json");
}

TEST_F(LookupCommand, OptionsChooseWhatIsTaken) {
  route_isbn_road();
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> taken;
  };
  const Case cases[] = {
      {{}, {"description", "identifiers", "published", "publisher", "subtitle"}},
      {{"--field", "description"}, {"description"}},
      {{"--replace"}, {"description", "identifiers", "published", "publisher", "subtitle", "title"}},
      {{"--field", "title", "--field", "publisher"}, {"publisher"}},
      {{"--field", "title", "--replace"}, {"title"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"lookup", "The Lantern Keeper", "--dry-run"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const format::JsonValue report = json_of(args);
    std::vector<std::string> taken;
    for (const auto& [field, row] : rows(report))
      if (row.first) taken.push_back(field);
    EXPECT_EQ(taken, c.taken) << ::testing::PrintToString(c.options);
    EXPECT_TRUE(report.find("dryRun")->as_bool());
  }
  // Dry runs record nothing and register no device.
  EXPECT_EQ(count_events("metadata.updated"), 0);
  EXPECT_EQ(count_events("device.registered"), 0);
  // In plain mode a dry run prints the rows alone, tab-separated.
  Outcome plain = quelp({"--plain", "lookup", "The Lantern Keeper", "--dry-run", "--field", "subtitle"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_THAT(lines_of(plain.out), ::testing::Contains("subtitle\tA Novel\topenlibrary\tyes"));
  EXPECT_THAT(lines_of(plain.out), ::testing::Contains("title\tThe Lantern Keeper (Deluxe)\topenlibrary\tno"));
}

TEST_F(LookupCommand, TheCoverIsFetchedAndStoredOrWarnedAbout) {
  route_isbn_road();
  const std::string jpeg = core::testing::read_file(std::string(QUELP_FIXTURES) + "/images/gray.jpg");
  server.route("/openlibrary-covers/b/id/8739161-L.jpg", std::vector<StandInRoute>{{.status = 404}, {.body = jpeg}});
  // Not there: the fields still go in, the cover change is reported, with a warning.
  Outcome missing = quelp({"--plain", "lookup", "The Lantern Keeper", "--cover", "--field", "subtitle"});
  ASSERT_EQ(missing.status, 0) << missing.err;
  EXPECT_THAT(missing.err, HasSubstr("warning: The cover at " + server.base() +
                                     "/openlibrary-covers/b/id/8739161-L.jpg wasn't there, so the edition keeps the "
                                     "one it had."));
  EXPECT_THAT(lines_of(missing.out), ::testing::Contains("cover\t" + server.base() +
                                                         "/openlibrary-covers/b/id/8739161-L.jpg"));
  EXPECT_FALSE(fs::exists(book_folder + "/.quelp/covers"));
  // There: stored as the edition's cover.
  const format::JsonValue report = json_of({"lookup", "The Lantern Keeper", "--cover"});
  EXPECT_TRUE(report.find("changed")->as_bool());
  const std::string log = core::testing::read_file(book_folder + "/.quelp/" + this_device() + ".jsonl");
  EXPECT_THAT(log, HasSubstr("\"cover\":"));
}

TEST_F(LookupCommand, NotSureOnATerminalWarnsAndTakesOnlyWithAny) {
  // A second book with no ISBN at all: found by a search with two hits.
  const std::string folder = root + "/Frank Herbert/Dune";
  add_book(2, folder, core::testing::small_epub("Dune", "Frank Herbert"));
  server.route("/openlibrary/search.json?title=Dune&author=Frank+Herbert&limit=3&fields=key,title,subtitle,author_name",
               StandInRoute{.body = R"({"numFound": 2, "docs": [
                 {"key": "/works/OL893415W", "title": "Dune", "author_name": ["Frank Herbert"]},
                 {"key": "/works/OL893416W", "title": "Dune", "author_name": ["Frank Herbert"]}]})"});
  server.route("/openlibrary/works/OL893415W.json",
               StandInRoute{.body = R"({"title": "Dune", "description": "Spice and sand."})"});
  server.route("/openlibrary/works/OL893416W.json", StandInRoute{.body = R"({"title": "Dune"})"});
  Outcome shown = quelp_tty({"lookup", "Dune"});
  ASSERT_EQ(shown.status, 0) << shown.out;
  EXPECT_THAT(shown.out, HasSubstr("The edition wasn't found surely, so nothing is taken without --any. Check what's "
                                   "found before taking it."));
  EXPECT_THAT(shown.out, HasSubstr("FIELD"));
  EXPECT_THAT(shown.out, HasSubstr("Spice and sand."));
  EXPECT_THAT(shown.out, HasSubstr("Nothing to change in \u201cDune\u201d."));
  EXPECT_EQ(count_events("device.registered"), 0);

  const format::JsonValue any = json_of({"lookup", "Dune", "--any"});
  EXPECT_FALSE(any.find("sure")->as_bool());
  EXPECT_TRUE(rows(any).at("description").first);
  EXPECT_TRUE(any.find("changed")->as_bool());
}

TEST_F(LookupCommand, ARefusingServiceIsLeftAloneAndTheFilesIsbnStillGoesIn) {
  server.route("/openlibrary/isbn/" + kEbookIsbn + ".json", StandInRoute{.status = 503});
  const format::JsonValue refused = json_of({"lookup", "The Lantern Keeper"});
  EXPECT_EQ(server.targets().size(), 3u);  // asked, then twice more after waiting
  EXPECT_TRUE(fs::exists(home / "cache/quelp/answers/refused-openlibrary"));
  // Nothing found online, but the ISBN marked as the ebook's on the imprint page.
  const auto& proposals = refused.find("proposals")->as_array();
  ASSERT_EQ(proposals.size(), 1u);
  EXPECT_EQ(proposals[0].find("source")->as_string(), "epub");
  EXPECT_TRUE(proposals[0].find("taken")->as_bool());
  EXPECT_THAT(format::to_json(*proposals[0].find("after")), HasSubstr("\"isbn\":\"9780306406157\""));
  // Within the hour the service isn't asked again, and now nothing is found.
  Outcome later = quelp({"lookup", "The Lantern Keeper"});
  ASSERT_EQ(later.status, 0) << later.err;
  EXPECT_EQ(server.targets().size(), 3u);
  EXPECT_THAT(later.err, HasSubstr("Nothing was found for \u201cThe Lantern Keeper\u201d."));
  EXPECT_EQ(later.out, "");
}

TEST_F(LookupCommand, OnlyAnAddressOnThisMachineStandsIn) {
  for (const char* address : {"http://example.com", "ftp://127.0.0.1", "http://user:pw@127.0.0.1:1", "nonsense"}) {
    QuelpRun run = run_of({"lookup", "The Lantern Keeper"});
    run.env["QUELP_METADATA_URL"] = address;
    Outcome out = run_quelp(run);
    EXPECT_NE(out.status, 0) << address;
    EXPECT_THAT(out.err, HasSubstr("QUELP_METADATA_URL must be an address on this machine, such as "
                                   "http://127.0.0.1:8080"))
        << address;
  }
  EXPECT_TRUE(server.targets().empty());
}

}  // namespace
}  // namespace quelp::testing
