// `import --apple-books`, run as the built program on copies of a Mac's two
// Apple Books folders (tests/fixtures/applebooks, made by
// tools/make-apple-books-fixtures): the dry run's plan in text and JSON, the
// import's lines and summary, a second run, merging into a book here and
// leaving one out, the unpacked EPUB zipped, and Apple Books' folders left
// exactly as they were.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/epub/test_epub.h"
#include "core/platform/test_support.h"
#include "core/sqlite.h"
#include "format/json.h"
#include "frontend_support.h"

namespace quelp::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

const std::string fixture = std::string(QUELP_FIXTURES) + "/applebooks";
constexpr const char *salt_id = "6A1F0C2E9B7D4E21A3C5";

// The output of a shell command and its exit status.
std::pair<std::string, int> shell(const std::string &command) {
  std::string out;
  int status = -1;
  if (FILE *pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    status = ::pclose(pipe);
  }
  return {out, status};
}

// The staging folders of this program left in a temporary folder.
std::vector<std::string> staging_left(const std::string &tmp) {
  std::vector<std::string> left;
  for (const auto &entry : fs::directory_iterator(tmp)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("quelp-applebooks-") || name.starts_with("quelp-apple-books-")) left.push_back(name);
  }
  return left;
}

std::size_t event_lines(const std::string &root) {
  std::size_t count = 0;
  for (const auto &entry : fs::recursive_directory_iterator(root))
    if (entry.path().extension() == ".jsonl")
      count += lines_of(core::testing::read_file(entry.path().string())).size();
  return count;
}

class AppleBooksImport : public ::testing::Test {
 protected:
  Home home;
  core::testing::TempDir dir;
  std::string root = dir / "lib";
  std::string data = dir / "apple/data";
  std::string files = dir / "apple/files";
  std::string tmp = dir / "tmp";

  AppleBooksImport() {
    core::testing::write_file(root + "/.quelp/quelp.json", "{\"version\": 1}\n");
    fs::create_directories(tmp);
    fs::create_directories(dir / "apple");
    fs::copy(fixture + "/data", data, fs::copy_options::recursive);
    fs::copy(fixture + "/files", files, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  QuelpRun run_of(std::vector<std::string> args, bool with_folders) {
    QuelpRun run;
    run.args = {"--library", root};
    for (auto &a : args) run.args.push_back(std::move(a));
    if (with_folders)
      for (std::string a : {"--apple-books-data", data.c_str(), "--apple-books-files", files.c_str()})
        run.args.push_back(a);
    run.env = home.env();
    run.env["TMPDIR"] = tmp;
    return run;
  }
  Outcome quelp(std::vector<std::string> args, bool with_folders = true) {
    return run_quelp(run_of(std::move(args), with_folders));
  }
  // Both streams as a terminal shows them, in table mode.
  Outcome quelp_tty(std::vector<std::string> args) {
    QuelpRun run = run_of(std::move(args), true);
    run.env["NO_COLOR"] = "1";
    return run_quelp_on_terminal(run, 200);
  }
  format::JsonValue json_of(std::vector<std::string> args, int status = 0) {
    args.insert(args.begin(), "--json");
    Outcome out = quelp(std::move(args));
    EXPECT_EQ(out.status, status) << out.err;
    auto json = format::parse_json(out.out);
    EXPECT_TRUE(json) << out.out << out.err;
    return json ? *json : format::JsonValue();
  }
  static std::vector<std::string> outcomes_of(const format::JsonValue &json) {
    std::vector<std::string> words;
    for (const format::JsonValue &item : json.as_array())
      words.push_back(item.find("title")->as_string() + ": " + item.find("outcome")->as_string());
    return words;
  }
  // The library's EPUB files, by file name.
  std::map<std::string, std::string> library_epubs() const {
    std::map<std::string, std::string> found;
    for (const auto &entry : fs::recursive_directory_iterator(root))
      if (entry.path().extension() == ".epub") found[entry.path().filename().string()] = entry.path().string();
    return found;
  }
};

const char *const dry_run_text =
    "Would import 4 of the 6 books in Apple Books.\n"
    "- The EPUBs you added are copied into your library, with your highlights, notes, bookmarks, where you were, "
    "and when you finished them. Apple Books isn't changed.\n"
    "- Brings over 4 highlights, found in the books by their text.\n"
    "- Collections become collections: Want to Read, Sea Stories.\n"
    "- 1 book with only a PDF stay in Apple Books: Quelp reads EPUBs.\n"
    "- 1 book bought from the Book Store stay in Apple Books: they have DRM.\n";

const char *const dry_run_json = R"({
  "books": 6,
  "importable": 4,
  "merging": [],
  "already": 0,
  "finished": 1,
  "reading": 2,
  "highlights": 4,
  "collections": [
    "Want to Read",
    "Sea Stories"
  ],
  "leftOut": {
    "PDF": 1
  },
  "purchases": 1
}
)";

TEST_F(AppleBooksImport, DryRunPrintsThePlanFromTheHomeFoldersAndChangesNothing) {
  // Copies placed where a Mac keeps them are found without options.
  fs::create_directories(home / "Library/Containers/com.apple.iBooksX/Data");
  fs::create_directories(home / "Library/Mobile Documents/iCloud~com~apple~iBooks");
  fs::rename(data, home / "Library/Containers/com.apple.iBooksX/Data/Documents");
  fs::rename(files, home / "Library/Mobile Documents/iCloud~com~apple~iBooks/Documents");
  const auto before = core::testing::folder_snapshot(home.path() + "/Library");

  Outcome text = quelp({"import", "--apple-books", "--dry-run"}, false);
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, dry_run_text);
  EXPECT_EQ(text.err, "Nothing was imported: this was a dry run.\n");

  Outcome json = quelp({"--json", "import", "--apple-books", "--dry-run"}, false);
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, dry_run_json);
  EXPECT_EQ(json.err, "");

  Outcome plain = quelp({"--plain", "import", "--apple-books", "--dry-run"}, false);
  EXPECT_EQ(plain.out, dry_run_text);

  EXPECT_EQ(core::testing::folder_snapshot(home.path() + "/Library"), before);
  EXPECT_EQ(event_lines(root), 0u);
  EXPECT_THAT(staging_left(tmp), ::testing::IsEmpty());
}

TEST_F(AppleBooksImport, ImportBringsTheEpubsWithTheirReadingAndASecondRunNothingTwice) {
  const auto data_before = core::testing::folder_snapshot(data);
  const auto files_before = core::testing::folder_snapshot(files);

  Outcome first = quelp_tty({"import", "--apple-books"});
  EXPECT_EQ(first.status, 0) << first.out;
  EXPECT_EQ(first.out,
            "Added \u201cThe Salt Road\u201d\n"
            "Added \u201cLantern Light\u201d\n"
            "Added \u201cNorth Wind\u201d\n"
            "Added \u201cLate Letters\u201d\n"
            "\nImported 4 of the 6 books from Apple Books.\n"
            "- Brought over 3 read statuses.\n"
            "- Brought over 3 highlights.\n"
            "- Brought over 1 bookmark.\n"
            "- Brought over where you were in 2 books.\n"
            "- Added 1 book to collections.\n"
            "- Couldn't place 1 highlight in their EPUBs: their text isn't there, or is there more than once with "
            "nothing to tell which.\n"
            "- Left 1 book with only PDF in Apple Books.\n"
            "- Left 1 book bought from the Book Store in Apple Books: they have DRM.\n");

  // Apple Books' folders are only read, and no staging folder is left.
  EXPECT_EQ(core::testing::folder_snapshot(data), data_before);
  EXPECT_EQ(core::testing::folder_snapshot(files), files_before);
  EXPECT_THAT(staging_left(tmp), ::testing::IsEmpty());

  // The highlights, the note and the bookmark are in the library; the
  // deleted highlight is not.
  Outcome notes = quelp({"--json", "annotations", "The Salt Road"}, false);
  EXPECT_EQ(notes.status, 0) << notes.err;
  EXPECT_THAT(notes.out, HasSubstr("The carts left the marsh before dawn"));
  EXPECT_THAT(notes.out, HasSubstr("weighed twice, so nothing was lost"));
  EXPECT_THAT(notes.out, Not(HasSubstr("heavy with white salt")));
  Outcome shown = quelp({"--json", "show", "Lantern Light"}, false);
  EXPECT_THAT(shown.out, HasSubstr("Want to Read"));
  EXPECT_THAT(shown.out, HasSubstr("Sea Stories"));

  const std::size_t events = event_lines(root);
  format::JsonValue again = json_of({"import", "--apple-books"});
  EXPECT_EQ(outcomes_of(again),
            (std::vector<std::string>{"The Salt Road: duplicate", "Lantern Light: duplicate", "North Wind: duplicate",
                                      "Field Notes: noFiles", "A Bought Book: noFiles", "Late Letters: duplicate"}));
  EXPECT_EQ(event_lines(root), events);

  Outcome dry = quelp({"import", "--apple-books", "--dry-run"});
  EXPECT_THAT(dry.out, HasSubstr("Would import 0 of the 6 books in Apple Books.\n"));
  EXPECT_THAT(dry.out, HasSubstr("- 4 books imported before stay as they are.\n"));
}

TEST_F(AppleBooksImport, TheUnpackedBookIsZippedAsAnEpubOfItsRegularFilesOnly) {
  Outcome run = quelp({"import", "--apple-books"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::string north;
  for (const auto &[name, path] : library_epubs())
    if (name.find("North Wind") != std::string::npos) north = path;
  ASSERT_FALSE(north.empty());

  auto [listing, status] = shell("zipinfo '" + north + "'");
  if (status != 0) GTEST_SKIP() << "zipinfo is not installed";
  const std::vector<std::string> rows = lines_of(listing);
  ASSERT_GT(rows.size(), 3u);
  EXPECT_THAT(rows[2], HasSubstr("stor"));
  EXPECT_TRUE(rows[2].ends_with(" mimetype")) << rows[2];
  EXPECT_THAT(listing, Not(HasSubstr("iTunesMetadata")));
  EXPECT_THAT(listing, Not(HasSubstr(".DS_Store")));
  EXPECT_THAT(listing, Not(HasSubstr("OEBPS-link")));
  EXPECT_THAT(listing, HasSubstr(" content.opf"));

  if (!fs::exists("/usr/bin/epubcheck") || std::system("command -v java >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "epubcheck is not installed (tools/setup --tests installs it)";
  auto [report, checked] = shell("java -jar /usr/bin/epubcheck '" + north + "' 2>&1");
  EXPECT_EQ(checked, 0) << report;
}

// Another printing of The Salt Road: the same title and author, other bytes.
std::string salt_road_here() {
  const std::string opf =
      "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" unique-identifier=\"id\"><metadata "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>The Salt Road</dc:title>"
      "<dc:creator>Ursa Lane</dc:creator><dc:identifier id=\"id\">here</dc:identifier><dc:language>en</dc:language>"
      "</metadata><manifest><item id=\"c\" href=\"c.xhtml\" media-type=\"application/xhtml+xml\"/></manifest>"
      "<spine><itemref idref=\"c\"/></spine></package>";
  return core::testing::make_test_zip(
      {{"mimetype", "application/epub+zip"},
       {"META-INF/container.xml",
        "<container><rootfiles><rootfile full-path=\"content.opf\"/></rootfiles></container>"},
       {"content.opf", opf},
       {"c.xhtml", core::testing::test_chapter("<p>The carts left the marsh before dawn, heavy with salt.</p>"), true}});
}

TEST_F(AppleBooksImport, ABookThatLooksLikeOneHereBringsItsReadingOrIsLeftOut) {
  core::testing::write_file(dir / "salt-here.epub", salt_road_here());
  Outcome added = quelp({"--plain", "import", dir / "salt-here.epub"}, false);
  ASSERT_EQ(added.status, 0) << added.err;
  const std::vector<std::string> fields = lines_of(added.out);
  ASSERT_EQ(fields.size(), 1u);
  const std::string book = fields[0].substr(fields[0].rfind('\t') + 1);

  Outcome dry = quelp({"import", "--apple-books", "--dry-run"});
  EXPECT_THAT(dry.out, HasSubstr("Would import 3 of the 6 books in Apple Books.\n"));
  EXPECT_THAT(dry.out, HasSubstr("- 1 book look like books already here, which get their reading from Apple Books "
                                 "instead of a second copy: \u201cThe Salt Road\u201d (" + std::string(salt_id) +
                                 "). Leave one out with --leave-out and its ID.\n"));
  // The dry run lists every candidate, one left out or not.
  format::JsonValue plan = json_of({"import", "--apple-books", "--dry-run", "--leave-out", salt_id});
  ASSERT_EQ(plan.find("merging")->as_array().size(), 1u);
  const format::JsonValue &merging = plan.find("merging")->as_array()[0];
  EXPECT_EQ(merging.find("id")->as_string(), salt_id);
  EXPECT_EQ(merging.find("title")->as_string(), "The Salt Road");
  EXPECT_EQ(merging.find("book")->as_string(), book);

  Outcome left = quelp({"import", "--apple-books", "--leave-out", salt_id});
  EXPECT_EQ(left.status, 0) << left.err;
  EXPECT_THAT(left.out, ::testing::StartsWith("skipped\tThe Salt Road\t\nadded\tLantern Light\t"));
  EXPECT_THAT(left.out, HasSubstr("noFiles\tField Notes\t\nnoFiles\tA Bought Book\t\nadded\tLate Letters\t"));
  EXPECT_THAT(left.err, HasSubstr("- Skipped 1 book that looked like books already in the library."));
  EXPECT_EQ(library_epubs().size(), 4u);  // the printing here and three from Apple Books

  format::JsonValue merged = json_of({"import", "--apple-books"});
  const format::JsonValue &salt = merged.as_array()[0];
  EXPECT_EQ(salt.find("outcome")->as_string(), "merged");
  EXPECT_EQ(salt.find("book")->as_string(), book);
  EXPECT_EQ(salt.find("status")->as_string(), "read");
  EXPECT_EQ(salt.find("editions")->number_as_f64(), 0);
  // Only the first highlight's text is in this printing.
  EXPECT_EQ(salt.find("highlights")->number_as_f64(), 1);
  EXPECT_EQ(salt.find("unplacedHighlights")->number_as_f64(), 2);
  EXPECT_EQ(library_epubs().size(), 4u);
}

TEST_F(AppleBooksImport, TwoAssetsOfOneBookAreBothImportedBeforeOnTheNextRun) {
  {
    auto db = core::SqliteDb::open(data + "/BKLibrary/BKLibrary-1-091020131601.sqlite",
                                   core::SqliteOpenOptions{.read_write = true});
    ASSERT_TRUE(db);
    // Apple Books holds The Salt Road a second time, under another ID.
    ASSERT_TRUE(db->execute(
        "INSERT INTO ZBKLIBRARYASSET (Z_ENT, Z_OPT, ZISFINISHED, ZISSAMPLE, ZDATEFINISHED, ZLASTOPENDATE, "
        "ZREADINGPROGRESS, ZASSETID, ZAUTHOR, ZDATASOURCEIDENTIFIER, ZPATH, ZTITLE) SELECT Z_ENT, Z_OPT, ZISFINISHED, "
        "ZISSAMPLE, ZDATEFINISHED, ZLASTOPENDATE, ZREADINGPROGRESS, 'SALT-ROAD-AGAIN', ZAUTHOR, ZDATASOURCEIDENTIFIER, "
        "ZPATH, ZTITLE FROM ZBKLIBRARYASSET WHERE ZASSETID = '" + std::string(salt_id) + "'"));
  }
  format::JsonValue first = json_of({"import", "--apple-books"});
  ASSERT_EQ(first.as_array().size(), 7u);
  EXPECT_EQ(outcomes_of(first)[0], "The Salt Road: added");
  EXPECT_EQ(outcomes_of(first)[6], "The Salt Road: merged");
  EXPECT_EQ(first.as_array()[6].find("book")->as_string(), first.as_array()[0].find("book")->as_string());

  for (int run = 0; run < 2; ++run) {
    const std::size_t events = event_lines(root);
    format::JsonValue again = json_of({"import", "--apple-books"});
    EXPECT_EQ(outcomes_of(again),
              (std::vector<std::string>{"The Salt Road: duplicate", "Lantern Light: duplicate", "North Wind: duplicate",
                                        "Field Notes: noFiles", "A Bought Book: noFiles", "Late Letters: duplicate",
                                        "The Salt Road: duplicate"}))
        << "run " << run;
    EXPECT_EQ(event_lines(root), events) << "run " << run;
  }
  Outcome dry = quelp({"import", "--apple-books", "--dry-run"});
  EXPECT_THAT(dry.out, HasSubstr("Would import 0 of the 7 books in Apple Books.\n"));
  EXPECT_THAT(dry.out, HasSubstr("- 5 books imported before stay as they are.\n"));
}

TEST_F(AppleBooksImport, WithAFileTooAppleBooksComesFirstThenTheFile) {
  core::testing::write_file(dir / "salt-here.epub", salt_road_here());
  Outcome run = quelp({"import", "--apple-books", dir / "salt-here.epub"});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> rows = lines_of(run.out);
  ASSERT_EQ(rows.size(), 7u) << run.out;
  EXPECT_TRUE(rows[0].starts_with("added\tThe Salt Road\t")) << rows[0];
  EXPECT_TRUE(rows[5].starts_with("added\tLate Letters\t")) << rows[5];
  // The file's road: another printing of a book here, not asked about.
  EXPECT_EQ(rows[6].substr(0, rows[6].find('\t')), "skipped") << rows[6];
  EXPECT_THAT(run.err, HasSubstr("Imported 4 of the 6 books from Apple Books.\n"));
}

TEST_F(AppleBooksImport, AMissingColumnStopsBeforeAnythingAndLeavesNoStagingFolder) {
  {
    auto db = core::SqliteDb::open(data + "/BKLibrary/BKLibrary-1-091020131601.sqlite",
                                   core::SqliteOpenOptions{.read_write = true});
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute("ALTER TABLE ZBKLIBRARYASSET DROP COLUMN ZISSAMPLE"));
  }
  Outcome run = quelp({"import", "--apple-books"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("Couldn't read Apple Books' library: invalid Apple Books library: this version of "
                                 "Apple Books keeps its library another way: it has no ZBKLIBRARYASSET.ZISSAMPLE"));
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(staging_left(tmp), ::testing::IsEmpty());
  EXPECT_EQ(event_lines(root), 0u);
}

}  // namespace
}  // namespace quelp::testing
