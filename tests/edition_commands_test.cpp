// The commands that change an edition: edit, primary and transform, run by
// the built program on a copy of the fixture library
// tests/fixtures/library/shelf. Their changes reach the edition files in the
// same run: EPUBs are rewritten, files and folders move to their planned
// names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "format/json.h"
#include "frontend_support.h"

namespace quelp::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace fs = std::filesystem;

class EditionCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(std::string(QUELP_FIXTURES) + "/library/shelf", library(), fs::copy_options::recursive);
  }
  std::string library() const { return home / "shelf"; }
  std::string at(const std::string &relative) const { return library() + "/" + relative; }
  Outcome quelp(std::vector<std::string> args, std::string input = {}) const {
    args.insert(args.begin(), {"--library", library()});
    return run_quelp(QuelpRun{std::move(args), home.path(), home.env(), std::move(input)});
  }
  // Table mode: on a terminal, both streams together.
  Outcome table(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--library", library()});
    return run_quelp_on_terminal(QuelpRun{std::move(args), home.path(), home.env(), {}}, 120);
  }
  // Every event log of the library, by path.
  std::map<std::string, std::string> logs() const {
    std::map<std::string, std::string> found;
    for (const auto &entry : fs::recursive_directory_iterator(library()))
      if (entry.path().extension() == ".jsonl") found[entry.path().string()] = core::testing::read_file(entry.path());
    return found;
  }
  // The events of a book folder's logs, as one text.
  std::string events_of(const std::string &book_folder) const {
    std::string text;
    for (const auto &[path, bytes] : logs())
      if (path.starts_with(at(book_folder) + "/.quelp/")) text += bytes;
    return text;
  }
  Home home;
};

// epubcheck's verdict on the file; none when it is not installed.
std::optional<bool> epubcheck_accepts(const std::string &epub) {
  if (!fs::exists("/usr/bin/epubcheck") || std::system("command -v java >/dev/null 2>&1") != 0) return std::nullopt;
  const std::string command = "java -jar /usr/bin/epubcheck '" + epub + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

TEST_F(EditionCommands, EditRewritesTheEpubAndMovesItsFilesToTheNewTitle) {
  const std::string old_file = at("Corin Vale/Salt and Iron/Ebook/Salt and Iron - Corin Vale.epub");
  const std::string before = core::testing::read_file(old_file);
  Outcome publisher = quelp({"--json", "edit", "Salt and Iron", "--publisher", "Harbour Press"});
  ASSERT_EQ(publisher.status, 0) << publisher.err;
  EXPECT_THAT(publisher.out, HasSubstr("\"field\": \"publisher\""));
  EXPECT_THAT(publisher.out, HasSubstr("\"after\": \"Harbour Press\""));
  const std::string after = core::testing::read_file(old_file);
  EXPECT_NE(after, before);
  EXPECT_THAT(after, HasSubstr("Harbour Press"));  // the package document is stored
  EXPECT_THAT(events_of("Corin Vale/Salt and Iron"), HasSubstr("\"metadata.applied\""));
  if (auto accepted = epubcheck_accepts(old_file)) EXPECT_TRUE(*accepted) << "epubcheck refused " << old_file;

  Outcome title = table({"edit", "Salt and Iron", "--title", "Salt and Stone"});
  ASSERT_EQ(title.status, 0) << title.err;
  EXPECT_THAT(title.out, HasSubstr("Edited \u201cSalt and Stone\u201d."));
  const std::string moved = at("Corin Vale/Salt and Stone/Ebook/Salt and Stone - Corin Vale.epub");
  EXPECT_TRUE(fs::exists(moved));
  EXPECT_FALSE(fs::exists(at("Corin Vale/Salt and Iron")));
  EXPECT_THAT(events_of("Corin Vale/Salt and Stone"),
              HasSubstr("\"file\":\"Ebook/Salt and Stone - Corin Vale.epub\""));
  Outcome shown = quelp({"--json", "show", "Salt and Stone"});
  EXPECT_THAT(shown.out, HasSubstr("\"path\": \"Corin Vale/Salt and Stone\""));
}

TEST_F(EditionCommands, EditWritesEveryTrackOfAnAudiobookFolderAndMovesTheFolderWhole) {
  const std::string tracks = std::string(QUELP_FIXTURES) + "/media/import/reading";
  ASSERT_EQ(quelp({"import", tracks}).status, 0);
  ASSERT_TRUE(fs::is_directory(at("Tam Hollis/Reading Room/Audiobook")));

  Outcome edited = quelp({"--plain", "edit", "Reading Room", "--title", "Tides Rising", "--publisher", "Quay Books"});
  ASSERT_EQ(edited.status, 0) << edited.err;
  EXPECT_EQ(edited.err, "");
  const std::string folder = at("Tam Hollis/Tides Rising/Audiobook");
  EXPECT_FALSE(fs::exists(at("Tam Hollis/Reading Room")));
  EXPECT_EQ(shell_output("ls '" + folder + "'"), "01.mp3\n02.mp3\nFOLDER.PNG\ncover.jpg\n");
  const std::string events = events_of("Tam Hollis/Tides Rising");
  EXPECT_THAT(events, Not(HasSubstr("\"edition.updated\"")));  // the folder keeps its recorded "Audiobook/"
  // The folder is hashed by its track list, as the import hashed it.
  const std::size_t applied = events.find("\"metadata.applied\"");
  ASSERT_NE(applied, std::string::npos) << events;
  const std::size_t hash = events.find("\"hash\":\"", applied);
  ASSERT_NE(hash, std::string::npos);
  EXPECT_EQ(events.substr(hash + 8, 64),
            shell_output("cd '" + folder + "' && sha256sum 01.mp3 02.mp3 | sha256sum").substr(0, 64));
  Outcome checked = quelp({"check"});
  EXPECT_EQ(checked.status, 0);
  EXPECT_EQ(checked.out + checked.err, "");

  if (shell_output("command -v ffprobe").empty()) GTEST_SKIP() << "ffprobe (ffmpeg) is not installed";
  for (const auto &[track, title] : {std::pair{"01.mp3", "Part 1"}, std::pair{"02.mp3", "Part 2"}}) {
    SCOPED_TRACE(track);
    auto probe = format::parse_json(
        shell_output("ffprobe -v error -show_entries format_tags -of json '" + folder + "/" + track + "'"));
    ASSERT_TRUE(probe);
    const format::JsonValue *tags = probe->find("format")->find("tags");
    ASSERT_NE(tags, nullptr);
    auto tag = [&](std::string_view key) {
      const format::JsonValue *value = tags->find(key);
      return value && value->is_string() ? value->as_string() : std::string();
    };
    EXPECT_EQ(tag("album"), "Tides Rising");
    EXPECT_EQ(tag("publisher"), "Quay Books");
    EXPECT_EQ(tag("title"), title);  // each track keeps its own title
    EXPECT_EQ(tag("artist"), "Tam Hollis");
  }
}

TEST_F(EditionCommands, AValueSetBackToAnEarlierOneIsWrittenWithoutAWarning) {
  // The third edit returns the EPUB to bytes it had after the first.
  const std::string epub = at("Corin Vale/Salt and Iron/Ebook/Salt and Iron - Corin Vale.epub");
  for (const char *publisher : {"Ace & Co", "Tor", "Ace & Co", "Tor"}) {
    SCOPED_TRACE(publisher);
    Outcome edited = quelp({"--plain", "edit", "Salt and Iron", "--publisher", publisher});
    ASSERT_EQ(edited.status, 0) << edited.err;
    EXPECT_EQ(edited.err, "");
    EXPECT_THAT(core::testing::read_file(epub), HasSubstr(std::string(publisher) == "Tor" ? ">Tor<" : ">Ace &amp; Co<"));
  }
  // Each write applied its own edit alone: none was taken for still pending.
  std::vector<std::size_t> edits_applied;
  for (const std::string &line : lines_of(events_of("Corin Vale/Salt and Iron")))
    if (auto event = format::parse_json(line); event && event->find("type")->as_string() == "metadata.applied")
      edits_applied.push_back(event->find("data")->find("edits")->as_array().size());
  EXPECT_EQ(edits_applied, (std::vector<std::size_t>{1, 1, 1, 1}));
}

TEST_F(EditionCommands, ALibraryNamedByARelativePathGetsItsFilesWritten) {
  const std::string epub = at("Corin Vale/Salt and Iron/Ebook/Salt and Iron - Corin Vale.epub");
  const std::string before = core::testing::read_file(epub);
  Outcome edited = run_quelp(QuelpRun{{"--library", "shelf", "--plain", "edit", "Salt and Iron", "--publisher",
                                       "Harbour Press"},
                                      home.path(), home.env(), {}});
  ASSERT_EQ(edited.status, 0) << edited.err;
  EXPECT_EQ(edited.err, "");
  EXPECT_NE(core::testing::read_file(epub), before);
}

TEST_F(EditionCommands, ANewAuthorMovesAPrintBookAndTheEmptyAuthorFolderGoes) {
  Outcome edited = quelp({"--plain", "edit", "Th\u00e9r\u00e8se Raquin", "--author", "Emile Zola"});
  ASSERT_EQ(edited.status, 0) << edited.err;
  EXPECT_EQ(edited.out, "creators\t[{\"name\":\"Emile Zola\",\"roles\":[\"aut\"]}]\n");
  EXPECT_TRUE(fs::is_directory(at("Emile Zola/Th\u00e9r\u00e8se Raquin/.quelp")));
  EXPECT_FALSE(fs::exists(at("\u00c9mile Zola")));
}

TEST_F(EditionCommands, ADryRunReportsAndLeavesEveryLogAsItWas) {
  const auto before = logs();
  Outcome dry = quelp({"edit", "Dune", "--publisher", "Chilton", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, "publisher\tChilton\n");
  EXPECT_EQ(dry.err, "Would change \u201cDune\u201d. Nothing changed.\n");
  EXPECT_EQ(logs(), before);
}

TEST_F(EditionCommands, EditRefusesBeforeRecordingAnything) {
  core::testing::write_file(home / "not-an-image.jpg", "plain text");
  core::testing::write_file(home / "blank-title.json", "{\"title\": \"  \"}");
  core::testing::write_file(home / "broken.json", "{\"title\": ");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases{
      {{"edit", "Dune"},
       "error: Nothing to edit\nhint: Give a field to change, such as --title or --genre. See quelp edit --help.\n"},
      {{"edit", "Dune", "--title", "  "}, "error: A book needs a title\n"},
      {{"edit", "Dune", "--json-input", home / "blank-title.json"}, "error: A book needs a title\n"},
      {{"edit", "Dune", "--published", "soon"},
       "error: \u201csoon\u201d isn't a date\nhint: Give a year, a month, or a day, such as 1965, 1965-08, or "
       "1965-08-01.\n"},
      {{"edit", "Dune", "--series-position", "1"}, "error: --series-position needs a --series before it\n"},
      {{"edit", "Dune", "--series", "A", "--series-position", "1", "--series-position", "2"},
       "error: There are more --series-position options than --series\n"},
      {{"edit", "Dune", "--identifier", "B00B7NPRY8"},
       "error: \u201cB00B7NPRY8\u201d isn't an identifier\nhint: Give its scheme and value, such as --identifier "
       "asin=B00B7NPRY8.\n"},
      {{"edit", "Dune", "--json-input", "-", "--cover", "-"},
       "error: Only one of --json-input, --description-file and --cover can read standard input\nhint: Give the "
       "others as files.\n"},
      {{"edit", "Dune", "--publisher", "Chilton", "--cover", home / "not-an-image.jpg"},
       "error: invalid image: "},
      {{"edit", "Dune", "--json-input", home / "broken.json"}, "error: The JSON input isn't a set of changes: "},
  };
  const auto before = logs();
  for (const Case &c : cases) {
    Outcome refused = quelp(c.args);
    EXPECT_EQ(refused.status, 1) << c.args.back();
    EXPECT_THAT(refused.err, StartsWith(c.err)) << c.args.back();
  }
  EXPECT_EQ(logs(), before);
}

TEST_F(EditionCommands, TransformUpgradesAnEpub2OnceAndListsWithoutALibrary) {
  const std::string epub = at("Corin Vale/Harbour Lights/Ebook/Harbour Lights - Corin Vale.epub");
  Outcome dry = quelp({"--json", "transform", "Harbour Lights", "Ebook", "epub3", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_THAT(dry.out, HasSubstr("\"field\": \"transforms\""));
  EXPECT_THAT(dry.out, HasSubstr("\"dryRun\": true"));

  Outcome ran = table({"transform", "Harbour Lights", "Ebook", "epub3"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_THAT(ran.out, HasSubstr("Ran the epub3 transform on \u201cHarbour Lights\u201d."));
  EXPECT_THAT(core::testing::read_file(epub), HasSubstr("version=\"3.0\""));
  if (auto accepted = epubcheck_accepts(epub)) EXPECT_TRUE(*accepted) << "epubcheck refused " << epub;

  Outcome again = quelp({"transform", "Harbour Lights", "Ebook", "epub3"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err,
            "The epub3 transform has nothing to do for this edition: it ran already, is waiting, or the file is in "
            "that form already.\nNothing to change in \u201cHarbour Lights\u201d.\n");
  EXPECT_EQ(again.out, "");

  Outcome named = quelp({"transform", "Harbour Lights", "Ebook", "EPUB3"});
  EXPECT_EQ(named.status, 1);
  EXPECT_EQ(named.err, "error: There's no transform called \u201cEPUB3\u201d\nhint: The transforms are epub3.\n");

  const std::string outside = home / "elsewhere";
  fs::create_directories(outside);
  Outcome listed = run_quelp(QuelpRun{{"--plain", "transform", "--list"}, outside, home.env(), {}});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, "epub3\n");
}

TEST_F(EditionCommands, PrimaryInEachMode) {
  Outcome dry = table({"primary", "The Lantern Keeper", "Audiobook", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_THAT(dry.out, HasSubstr("primaryEdition: \u201cEbook\u201d \u2192 \u201cAudiobook\u201d"));
  EXPECT_THAT(dry.out, HasSubstr("Would change \u201cThe Lantern Keeper\u201d. Nothing changed."));

  Outcome json = quelp({"--json", "primary", "The Lantern Keeper", "Audiobook"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_THAT(json.out, HasSubstr("\"field\": \"primaryEdition\""));
  EXPECT_THAT(json.out, HasSubstr("\"changed\": true"));

  Outcome again = quelp({"--plain", "primary", "The Lantern Keeper", "Audiobook"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "Nothing to change in \u201cThe Lantern Keeper\u201d.\n");
}

}  // namespace
}  // namespace quelp::testing
