// Importing from an Audiobookshelf server, run as the built program against
// a stand-in server on 127.0.0.1: signing in, the dry run, a real import and
// a second one, the stop once the server stops answering, and what never
// leaves the client (keys, passwords, credentials after a redirect).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/audiobookshelf/client.h"
#include "core/platform/test_support.h"
#include "format/json.h"
#include "frontend_support.h"
#include "support/audiobookshelf_stand_in.h"

namespace quelp::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

const std::string media = std::string(QUELP_FIXTURES) + "/media";

std::string shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    if (::pclose(pipe) != 0) return {};
  }
  return out;
}

// A server with a book library (an EPUB with an audiobook, a book of two
// MP3 tracks, a PDF and an item without files) and a podcast library.
ShelfDescription sample_shelf() {
  ShelfDescription shelf;
  shelf.libraries = {{"lib_books", "Audiobooks", "book"}, {"lib_pods", "Podcasts", "podcast"}};
  ShelfItem both{.id = "li_both", .library_id = "lib_books", .title = "Harbour Lights", .author = "Mira Sol"};
  both.subtitle = "A Novel";
  both.narrators = {"Ada Quill"};
  both.publisher = "Tidewater";
  both.ebook_format = "epub";
  both.ebook = media + "/import/harbour-subtitle.epub";
  both.audio = {{"11", "Harbour Lights.m4b", media + "/lantern.m4b", 6}};
  both.chapters = {{0, 3, "Setting Out"}, {3, 6, "Coming Home"}};
  both.tags = {"Sea"};
  both.cover = media + "/import/reading/cover.jpg";
  both.progress = ShelfProgress{.progress = 0.5, .current_time = 3, .started_at = 1700000000000,
                                .last_update = 1700000500000};
  both.bookmarks = {{1.5, "The lighthouse", 1700000100000}};
  both.sessions = {{"ses_1", 0, 2, 1700000000000, 1700000120000}, {"ses_2", 2, 3, 1700000300000, 1700000360000}};
  ShelfItem tracks{.id = "li_tracks", .library_id = "lib_books", .title = "Reading Room", .author = "Tam Hollis"};
  tracks.audio = {{"21", "01 - Part 1.mp3", media + "/import/reading/01.mp3", 1.07102},
                  {"22", "02 - Part 2.mp3", media + "/import/reading/02.mp3", 1.07102}};
  tracks.progress = ShelfProgress{.progress = 1, .current_time = 2.14, .finished = true,
                                  .started_at = 1690000000000, .finished_at = 1690000900000};
  ShelfItem pdf{.id = "li_pdf", .library_id = "lib_books", .title = "Tide Tables", .author = "Port Office"};
  pdf.ebook_format = "pdf";
  ShelfItem none{.id = "li_none", .library_id = "lib_books", .title = "Empty Shelf", .author = "Nobody"};
  shelf.items = {both, tracks, pdf, none};
  shelf.collections = {{"Favourites", "lib_books", {"li_both", "li_tracks"}}};
  shelf.playlists = {{"Commute", "lib_books", {"li_both"}}};
  return shelf;
}

// A book library of five EPUBs, "Book 1" to "Book 5" (IDs li_1 to li_5).
ShelfDescription five_ebooks() {
  ShelfDescription shelf = sample_shelf();
  shelf.items.clear();
  for (int k = 1; k <= 5; ++k) {
    ShelfItem item{.id = "li_" + std::to_string(k), .library_id = "lib_books", .title = "Book " + std::to_string(k),
                   .author = "Ann Author"};
    item.ebook_format = "epub";
    item.ebook = media + "/import/harbour-subtitle.epub";
    shelf.items.push_back(item);
  }
  return shelf;
}

class AudiobookshelfImport : public ::testing::Test {
 protected:
  Home home;
  core::testing::TempDir dir;
  std::string root = dir / "lib";
  std::string tmp = dir / "tmp";

  AudiobookshelfImport() {
    core::testing::write_file(root + "/.quelp/quelp.json", "{\"version\": 1}\n");
    fs::create_directories(tmp);
  }

  Outcome quelp(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {},
                std::string input = {}) {
    QuelpRun run;
    run.args = {"--library", root};
    for (auto& a : args) run.args.push_back(std::move(a));
    run.env = home.env();
    run.env["TMPDIR"] = tmp;
    run.env["AUDIOBOOKSHELF_API_KEY"] = std::nullopt;
    run.env["AUDIOBOOKSHELF_PASSWORD"] = std::nullopt;
    for (auto& [k, v] : env) run.env[k] = v;
    run.input = std::move(input);
    return run_quelp(run);
  }

  // Every file of the library, read whole, joined.
  std::string library_bytes() {
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(root))
      if (entry.is_regular_file()) all += core::testing::read_file(entry.path().string());
    return all;
  }
};

TEST_F(AudiobookshelfImport, TheDryRunSaysWhatWouldComeOverInEachMode) {
  ShelfStandIn server(sample_shelf());
  Outcome table = quelp({"import", "--audiobookshelf", server.base() + "/", "--api-key", " sk-SECRET-1 ", "--dry-run"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out,
            "Would import 2 of the 4 items on the Audiobookshelf server.\n"
            "- The files are downloaded into your library, with the server's details written into them. The server "
            "isn't changed.\n"
            "- 1 item with both an EPUB and an audiobook each become one book with two editions.\n"
            "- Your progress comes over: 1 finished and 1 being read or listened to, with when.\n"
            "- Brings over 1 bookmark in the audiobooks.\n"
            "- Collections and playlists become collections: Favourites, Commute.\n"
            "- The tags of 1 book become collections too.\n"
            "- 1 item with no files stay on the server: Quelp reads EPUBs and audiobooks.\n"
            "- 1 item with only a PDF stay on the server: Quelp reads EPUBs and audiobooks.\n");
  EXPECT_EQ(table.err, "Nothing was imported: this was a dry run.\n");

  Outcome json = quelp({"--json", "import", "--audiobookshelf", server.base(), "--dry-run",
                        "--from-library", "audiobooks"},
                       {{"AUDIOBOOKSHELF_API_KEY", "sk-SECRET-1"}});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\n  \"items\": 4,\n  \"importable\": 2,\n  \"merging\": [],\n  \"already\": 0,\n  \"withBoth\": 1,\n"
            "  \"inProgress\": 1,\n  \"finished\": 1,\n  \"bookmarks\": 1,\n  \"collections\": [\n    \"Favourites\",\n"
            "    \"Commute\"\n  ],\n  \"tagged\": 1,\n  \"leftOut\": {\n    \"\": 1,\n    \"PDF\": 1\n  },\n"
            "  \"libraries\": [\n    \"Audiobooks\",\n    \"Podcasts\"\n  ]\n}\n");
  EXPECT_EQ(json.err, "");

  // Nothing was downloaded, every /api request carried the key, and the
  // podcast library was listed but not walked.
  EXPECT_EQ(server.count("/api/items/"), 0u);
  EXPECT_EQ(server.count("/api/libraries/lib_pods"), 0u);
  for (const LoggedRequest& r : server.log())
    if (r.target.starts_with("/api/")) EXPECT_EQ(r.header("Authorization"), "Bearer sk-SECRET-1") << r.target;
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(AudiobookshelfImport, AnImportBringsBothFilesAndTheReadingAndASecondRunDownloadsNothing) {
  ShelfStandIn server(sample_shelf());
  Outcome first = quelp({"--json", "import", "--audiobookshelf", server.base()},
                        {{"AUDIOBOOKSHELF_API_KEY", "sk-SECRET-1"}, {"QUELP_TRACE", "1"}});
  ASSERT_EQ(first.status, 0) << first.err;
  auto report = format::parse_json(first.out);
  ASSERT_TRUE(report) << first.out;
  ASSERT_EQ(report->as_array().size(), 4u) << first.out;
  const format::JsonValue& both = report->as_array()[0];
  EXPECT_EQ(both.find("outcome")->as_string(), "added") << first.out;
  EXPECT_EQ(both.find("editions")->as_u64(), 2u);
  EXPECT_EQ(both.find("sessions")->as_u64(), 2u);
  EXPECT_EQ(both.find("bookmarks")->as_u64(), 1u);
  EXPECT_EQ(both.find("collections")->as_u64(), 3u);  // Favourites, Commute, Sea
  EXPECT_EQ(both.find("status")->as_string(), "reading");
  EXPECT_TRUE(both.find("progress")->as_bool());
  EXPECT_TRUE(both.find("chapters")->as_bool());
  EXPECT_TRUE(both.find("cover")->as_bool());
  EXPECT_EQ(both.find("problems"), nullptr) << first.out;
  const format::JsonValue& tracks = report->as_array()[1];
  EXPECT_EQ(tracks.find("outcome")->as_string(), "added") << first.out;
  EXPECT_EQ(tracks.find("status")->as_string(), "read");
  EXPECT_EQ(report->as_array()[2].find("outcome")->as_string(), "noFiles");
  EXPECT_EQ(report->as_array()[3].find("outcome")->as_string(), "noFiles");

  // The audiobook carries the server's chapters.
  std::string m4b = shell("find '" + root + "' -name '*.m4b'");
  ASSERT_FALSE(m4b.empty()) << shell("find '" + root + "'");
  m4b.pop_back();
  if (!shell("command -v ffprobe").empty()) {
    const std::string chapters = shell("ffprobe -v quiet -show_chapters -of compact '" + m4b + "'");
    EXPECT_THAT(chapters, HasSubstr("tag:title=Setting Out"));
    EXPECT_THAT(chapters, HasSubstr("tag:title=Coming Home"));
  }
  EXPECT_EQ(shell("find '" + root + "' -name '*.mp3' | wc -l"), "2\n");

  // The identifier, the sessions and the bookmark are in the logs.
  const std::string logs = shell("find '" + root + "' -name '*.jsonl' -exec cat {} +");
  EXPECT_THAT(logs, HasSubstr("\"audiobookshelf\":\"li_both\""));
  EXPECT_THAT(logs, HasSubstr("\"audiobookshelf\":\"li_tracks\""));
  EXPECT_THAT(logs, HasSubstr("session.created"));
  EXPECT_THAT(logs, HasSubstr("\"t=1.5\""));
  EXPECT_THAT(logs, HasSubstr("The lighthouse"));

  // The key is in no output, trace or library file, and no staging folder
  // is left.
  EXPECT_THAT(first.out + first.err, Not(HasSubstr("sk-SECRET-1")));
  EXPECT_THAT(library_bytes(), Not(HasSubstr("sk-SECRET-1")));
  EXPECT_TRUE(fs::is_empty(tmp)) << shell("ls -a '" + tmp + "'");

  const std::size_t downloads = server.count("/api/items/");
  Outcome second = quelp({"import", "--audiobookshelf", server.base(), "--api-key", "sk-SECRET-1"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(server.count("/api/items/"), downloads);
  EXPECT_THAT(second.out, HasSubstr("duplicate\tHarbour Lights\t"));
  EXPECT_THAT(second.out, HasSubstr("duplicate\tReading Room\t"));
  EXPECT_THAT(second.err, HasSubstr("Imported 0 of the 4 books from Audiobookshelf.\n"));

  Outcome plan = quelp({"import", "--audiobookshelf", server.base(), "--api-key", "sk-SECRET-1", "--dry-run"});
  EXPECT_THAT(plan.out, HasSubstr("- 2 items imported before stay as they are.\n"));
}

TEST_F(AudiobookshelfImport, AnItemLikeABookHereBringsItsReadingIntoItUnlessLeftOut) {
  Outcome added = quelp({"import", media + "/import/harbour-subtitle.epub"});
  ASSERT_EQ(added.status, 0) << added.err;
  ShelfDescription shelf = sample_shelf();
  shelf.items.resize(1);
  shelf.items[0].isbn = "9780306406157";
  ShelfStandIn server(shelf);

  Outcome plan = quelp({"import", "--audiobookshelf", server.base(), "--api-key", "sk-SECRET-1", "--dry-run"});
  ASSERT_EQ(plan.status, 0) << plan.err;
  EXPECT_THAT(plan.out, HasSubstr("Would import 0 of the 1 items on the Audiobookshelf server.\n"));
  EXPECT_THAT(plan.out, HasSubstr("- 1 book look like books already here, which get their reading from the server "
                                  "instead of a second copy: \u201cHarbour Lights\u201d (li_both). Leave one out with "
                                  "--leave-out and its ID.\n"));

  Outcome left = quelp({"import", "--audiobookshelf", server.base(), "--api-key", "sk-SECRET-1", "--leave-out",
                        "li_both"});
  EXPECT_EQ(left.status, 0) << left.err;
  EXPECT_THAT(left.out, HasSubstr("skipped\tHarbour Lights\t\n"));

  Outcome merged = quelp({"--json", "import", "--audiobookshelf", server.base(), "--api-key", "sk-SECRET-1"});
  ASSERT_EQ(merged.status, 0) << merged.err;
  auto report = format::parse_json(merged.out);
  ASSERT_TRUE(report) << merged.out;
  const format::JsonValue& item = report->as_array()[0];
  EXPECT_EQ(item.find("outcome")->as_string(), "merged") << merged.out;
  EXPECT_EQ(item.find("editions")->as_u64(), 0u);
  EXPECT_EQ(item.find("status")->as_string(), "reading");
  EXPECT_EQ(item.find("collections")->as_u64(), 3u);
  EXPECT_EQ(server.count("/api/items/li_both/"), 0u);  // nothing downloaded
  EXPECT_EQ(shell("find '" + root + "' -name '*.m4b' | wc -l"), "0\n");

  Outcome again = quelp({"import", "--audiobookshelf", server.base(), "--api-key", "sk-SECRET-1"});
  EXPECT_THAT(again.out, HasSubstr("duplicate\tHarbour Lights\t"));
}

TEST_F(AudiobookshelfImport, APasswordOnStandardInputSignsInAndAnExpiredTokenIsRefreshed) {
  ShelfDescription shelf = sample_shelf();
  shelf.password = "qu\"o\\t\xC3\xA9";
  shelf.items.resize(1);
  ShelfStandIn server(shelf);
  server.expire_access_token();
  Outcome out = quelp({"import", "--audiobookshelf", server.base(), "--username", "reader", "--dry-run"}, {},
                      shelf.password + "\r\n");
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_THAT(out.out, HasSubstr("Would import 1 of the 1 items"));
  const std::vector<LoggedRequest> log = server.log();
  auto login = std::ranges::find_if(log, [](const LoggedRequest& r) { return r.target == "/login"; });
  ASSERT_NE(login, log.end());
  EXPECT_EQ(login->body, "{\"username\":\"reader\",\"password\":\"qu\\\"o\\\\t\xC3\xA9\"}");
  EXPECT_EQ(login->header("x-return-tokens"), "true");
  EXPECT_EQ(server.count("/auth/refresh"), 1u);
  EXPECT_THAT(out.out + out.err, Not(HasSubstr(shelf.password)));

  Outcome wrong = quelp({"import", "--audiobookshelf", server.base(), "--username", "reader", "--dry-run"},
                        {{"AUDIOBOOKSHELF_PASSWORD", "nope"}});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.err, "error: Couldn't import from Audiobookshelf. The username or password isn't right.\n");
}

TEST_F(AudiobookshelfImport, TheSignInFollowsNoRedirectAndNoCredentialGoesToAnotherOrigin) {
  StandInServer elsewhere;
  elsewhere.route("/login", StandInRoute{.body = "{}"});
  elsewhere.route("/api/me", StandInRoute{.body = "{}"});
  ShelfStandIn server(sample_shelf());
  server.server().route("/login", StandInRoute{.location = elsewhere.base() + "/login"});
  Outcome login = quelp({"import", "--audiobookshelf", server.base(), "--username", "reader", "--dry-run"},
                        {{"AUDIOBOOKSHELF_PASSWORD", "pa55word"}});
  EXPECT_EQ(login.status, 1);
  EXPECT_EQ(login.err, "error: Couldn't import from Audiobookshelf. The server answered 302.\n");
  EXPECT_TRUE(elsewhere.log().empty());

  server.server().route("/api/me", StandInRoute{.location = elsewhere.base() + "/api/me"});
  Outcome moved = quelp({"import", "--audiobookshelf", server.base(), "--dry-run", "--api-key", "sk-SECRET-1"});
  EXPECT_EQ(moved.status, 1);
  EXPECT_THAT(moved.err, HasSubstr("refused to send a request over plain http"));
  EXPECT_TRUE(elsewhere.log().empty());
}

TEST_F(AudiobookshelfImport, TheImportStopsOnceThreeRequestsGetNoAnswer) {
  ShelfStandIn server(five_ebooks());
  for (int k = 1; k <= 5; ++k)
    server.server().route("/api/items/li_" + std::to_string(k) + "?expanded=1&include=progress",
                          StandInRoute{.drop = true});
  Outcome out = quelp({"import", "--audiobookshelf", server.base(), "--api-key", "sk-SECRET-1"});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(server.count("/api/items/"), 3u);
  EXPECT_THAT(out.err, HasSubstr("- Stopped before 2 books: " + server.base() +
                                 " stopped answering. Import again to bring over the rest.\n"));
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(AudiobookshelfImport, AnAddressWithAPasswordInItIsShownWithout) {
  ShelfDescription shelf = five_ebooks();
  for (ShelfItem& item : shelf.items) item.cover = media + "/import/reading/cover.jpg";
  auto drop = [](std::vector<std::string> targets) {
    return [targets](StandInServer& server) {
      for (const std::string& target : targets) server.route(target, StandInRoute{.drop = true});
    };
  };
  const std::string expanded = "?expanded=1&include=progress";
  enum class Mode { plain, json, terminal };  // a terminal shows the problem lines
  struct Case {
    std::string name;
    std::function<void(StandInServer&)> setup;
    Mode mode;
    std::vector<std::string> shows;  // with {base} for the address without the password
    std::string host = "127.0.0.1";  // another one isn't this server, and isn't reached
    std::string scheme = "http://";   // as typed: none is https
  };
  const Case cases[] = {
      {"the stop once the server stops answering",
       drop({"/api/items/li_1" + expanded, "/api/items/li_2" + expanded, "/api/items/li_3" + expanded}), Mode::plain,
       {"- Stopped before 2 books: {base}/ stopped answering. Import again to bring over the rest.\n"}},
      {"an item that gets no answer", drop({"/api/items/li_1" + expanded}), Mode::terminal,
       {"Couldn't import \u201cBook 1\u201d: Couldn't reach {base}: "}},
      {"an item that gets no answer, in JSON", drop({"/api/items/li_1" + expanded}), Mode::json,
       {"\"error\": \"Couldn't reach {base}: "}},
      {"a problem line", drop({"/api/items/li_1/cover"}), Mode::terminal,
       {"  Couldn't bring over its cover: Couldn't reach {base}: "}},
      {"a problem, in JSON", drop({"/api/items/li_1/cover"}), Mode::json, {"\"cover: Couldn't reach {base}: "}},
      {"a server of another kind",
       [](StandInServer& server) { server.route("/status", StandInRoute{.body = R"({"app":"other"})"}); }, Mode::json,
       {"Couldn't import from Audiobookshelf. {base} isn't an Audiobookshelf server."}},
      {"a redirect that goes round",
       [](StandInServer& server) { server.route("/api/libraries", StandInRoute{.location = "/api/libraries"}); },
       Mode::plain,
       {"Couldn't import from Audiobookshelf. Couldn't reach {base}: stopped after 10 redirects, at "
        "{base}/api/libraries\n"}},
      {"a server over plain http that can't be reached", nullptr, Mode::plain,
       {"warning: {base} is reached over plain http, so the sign-in and your books travel unencrypted\n",
        "Couldn't import from Audiobookshelf. Couldn't reach {base}: "},
       "127.0.0.2"},
      {"an address typed without a scheme", nullptr, Mode::json,
       {"Couldn't import from Audiobookshelf. Couldn't reach {base}: "}, "127.0.0.2", ""},
  };
  for (const Case& c : cases) {
    fs::remove_all(root);
    core::testing::write_file(root + "/.quelp/quelp.json", "{\"version\": 1}\n");
    ShelfStandIn server(shelf);
    if (c.setup) c.setup(server.server());
    const std::string host = c.host + ":" + std::to_string(server.server().port());
    const std::string base = (c.scheme.empty() ? "https://" : c.scheme) + host;
    const std::string typed = c.scheme + "reader:SECRET@" + host + "/";
    QuelpRun run{.args = {"--library", root, "import", "--audiobookshelf", typed, "--api-key", "sk-SECRET-1"},
                 .env = home.env()};
    if (c.mode == Mode::json) run.args.insert(run.args.begin(), "--json");
    run.env["TMPDIR"] = tmp;
    run.env["QUELP_TRACE"] = "1";
    const Outcome out = c.mode == Mode::terminal ? run_quelp_on_terminal(run, 200) : run_quelp(run);
    for (std::string shown : c.shows) {
      for (std::size_t at; (at = shown.find("{base}")) != std::string::npos;) shown.replace(at, 6, base);
      EXPECT_THAT(out.out + out.err, HasSubstr(shown)) << c.name;
    }
    EXPECT_THAT(out.out + out.err, Not(HasSubstr("SECRET"))) << c.name;
    EXPECT_THAT(library_bytes(), Not(HasSubstr("SECRET"))) << c.name;
  }
}

TEST_F(AudiobookshelfImport, DownloadsFollowTheServersRedirectsWithinTheSamePolicy) {
  ShelfDescription shelf = sample_shelf();
  shelf.items.resize(1);
  shelf.items[0].audio.clear();
  shelf.items[0].bookmarks.clear();
  shelf.items[0].cover.reset();
  ShelfStandIn server(shelf);
  // Redirects as web servers send them, with a short page for browsers.
  auto moved = [](int status, std::string to) {
    return StandInRoute{.status = status, .body = "Found. Redirecting to " + to, .location = to};
  };
  const std::string ebook = "/api/items/li_both/ebook";
  const std::string elsewhere = "http://localhost:" + std::to_string(server.server().port()) + "/files/book.epub";
  server.server().route("/files/book.epub", StandInRoute{.body_file = shelf.items[0].ebook});
  for (int hop = 1; hop <= 10; ++hop)
    server.server().route("/hop/" + std::to_string(hop), moved(302, "/hop/" + std::to_string(hop + 1)));
  server.server().route("/hop/11", moved(302, "/files/book.epub"));
  struct Case {
    std::string name;
    StandInRoute answer;
    std::string error;  // empty: the ebook comes over
  };
  const Case cases[] = {
      {"to another path", moved(302, "/files/book.epub"), ""},
      {"to a full address on the same server", moved(307, server.base() + "/files/book.epub"), ""},
      {"through eleven hops", moved(302, "/hop/1"), "stopped after 10 redirects, at " + server.base() + "/hop/10"},
      {"to another host over http", moved(302, elsewhere), "refused to send a request over plain http: " + elsewhere},
  };
  for (const Case& c : cases) {
    fs::remove_all(root);
    core::testing::write_file(root + "/.quelp/quelp.json", "{\"version\": 1}\n");
    server.server().route(ebook, c.answer);
    const std::size_t before = server.count("/files/");
    Outcome out = quelp({"--json", "import", "--audiobookshelf", server.base(), "--api-key", "sk-SECRET-1"});
    auto report = format::parse_json(out.out);
    ASSERT_TRUE(report) << c.name << ": " << out.out << out.err;
    const format::JsonValue& item = report->as_array()[0];
    const std::string epubs = shell("find '" + root + "' -name '*.epub'");
    if (c.error.empty()) {
      EXPECT_EQ(out.status, 0) << c.name << ": " << out.out;
      EXPECT_EQ(item.find("outcome")->as_string(), "added") << c.name << ": " << out.out;
      EXPECT_EQ(item.find("problems"), nullptr) << c.name << ": " << out.out;
      ASSERT_EQ(server.count("/files/"), before + 1) << c.name;
      EXPECT_EQ(server.log().back().header("Authorization"), "Bearer sk-SECRET-1") << c.name;
      // The final answer's body is the book: an EPUB that reads.
      ASSERT_FALSE(epubs.empty()) << c.name;
      EXPECT_THAT(shell("unzip -p '" + epubs.substr(0, epubs.size() - 1) + "' mimetype"),
                  HasSubstr("application/epub+zip"))
          << c.name;
    } else {
      EXPECT_EQ(out.status, 1) << c.name;
      EXPECT_EQ(item.find("outcome")->as_string(), "failed") << c.name << ": " << out.out;
      EXPECT_EQ(item.find("error")->as_string(), "Couldn't reach " + server.base() + ": " + c.error) << c.name;
      EXPECT_EQ(server.count("/files/"), before) << c.name;
      EXPECT_EQ(epubs, "") << c.name;
    }
  }
}

TEST_F(AudiobookshelfImport, RefusalsBeforeAnythingIsImported) {
  ShelfDescription shelf = sample_shelf();
  ShelfStandIn server(shelf);
  shelf.may_download = false;
  ShelfStandIn locked(shelf);
  StandInServer other;
  other.route("/status", StandInRoute{.body = R"({"app":"Audiobookshelf"})"});
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--audiobookshelf", server.base()},
       "error: Sign in to Audiobookshelf with --api-key, or with --username and the password in "
       "AUDIOBOOKSHELF_PASSWORD or on standard input\n"},
      {{"--audiobookshelf", other.base(), "--api-key", "k"},
       "error: Couldn't import from Audiobookshelf. " + other.base() + " isn't an Audiobookshelf server.\n"},
      {{"--audiobookshelf", server.base(), "--api-key", "wrong"},
       "error: Couldn't import from Audiobookshelf. The server answered 401.\n"},
      {{"--audiobookshelf", server.base(), "--api-key", "sk-SECRET-1", "--from-library", "Films"},
       "error: The server has no library \u201cFilms\u201d: it has Audiobooks, Podcasts\n"},
      {{"--audiobookshelf", locked.base(), "--api-key", "sk-SECRET-1"},
       "error: This Audiobookshelf account isn't allowed to download, so its books can't be imported. An admin can "
       "allow it in the server's user settings.\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"import", "--dry-run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome out = quelp(args);
    EXPECT_EQ(out.status, 1) << c.err;
    EXPECT_EQ(out.err, c.err);
  }
}

TEST(AudiobookshelfAddress, ABareHostAndATrailingSlashReachTheSameBase) {
  EXPECT_EQ(core::audiobookshelf_base_address("shelf.example.com/"), "https://shelf.example.com");
  EXPECT_EQ(core::audiobookshelf_base_address("https://shelf.example.com"), "https://shelf.example.com");
  EXPECT_EQ(core::audiobookshelf_base_address("http://10.0.0.2:13378/abs//"), "http://10.0.0.2:13378/abs");
  EXPECT_EQ(core::audiobookshelf_path_segment("li_1/../x?y#z%"), "li_1%2F%2E%2E%2Fx%3Fy%23z%25");
}

}  // namespace
}  // namespace quelp::testing
