#include "core/kobo/send.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/kobo/addon_records.h"
#include "core/kobo/cleanup.h"
#include "core/kobo/converter.h"
#include "core/library/model/model_test_support.h"
#include "core/test_zip.h"
#include "core/zip.h"
#include "core/platform/test_support.h"
#include "format/event.h"
#include "format/event_line.h"
#include "format/result.h"

namespace quelp::core {
namespace {

namespace fs = std::filesystem;
using format::EventKind;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string kVersion = "5.0.0";

char *copying_convert(const char *input, const char *output) {
  std::error_code error;
  fs::copy_file(input, output, fs::copy_options::overwrite_existing, error);
  return nullptr;
}

struct Book {
  std::string folder;  // relative to the library
  std::string file;    // the edition's file
  std::string hash;
  std::string calibre;
  format::BookId id = testing::book_1;
};

// A library of one-edition books, each file holding its own folder's name.
void write_library(const std::string &root, const std::vector<Book> &books) {
  write_file(root + "/.quelp/quelp.json", "{}");
  for (const Book &book : books) {
    std::string text;
    std::uint64_t sequence = 0;
    auto add = [&](TimeMs at, format::Event event) {
      text += format::write_event_line(testing::line(at, "mac-1", ++sequence, std::move(event))).value() + "\n";
    };
    add(1000, format::make_event<EventKind::LogStarted>({book.id}));
    add(1001, format::make_event<EventKind::BookImported>({book.id}));
    format::EditionAdded added;
    added.id = testing::edition_1;
    added.file = book.file;
    added.hash = book.hash;
    if (!book.calibre.empty()) added.imported["calibre"] = book.calibre;
    add(1002, format::make_event<EventKind::EditionAdded>(std::move(added)));
    write_file(root + "/" + book.folder + "/.quelp/mac-1.jsonl", text);
    write_file(root + "/" + book.folder + "/" + book.file, "EPUB of " + book.folder);
  }
}

class KoboSend : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::use_converter_calls({&copying_convert, nullptr});
    fs::create_directories(drive + "/.adds/quelp");
    fs::create_directories(drive + "/quelp");
  }
  void TearDown() override { testing::use_converter_calls(); }

  std::expected<KoboSendPlan, format::FormatError> plan(const KoboBookState &state) {
    return testing::plan_kobo_send_with_version(library, kobo, state, cache, kVersion);
  }
  std::expected<KoboSendResult, format::FormatError> send() {
    KoboBookState state = read_kobo_book_state(drive);
    KoboSendPlan made = TRY(plan(state));
    return carry_out_kobo_send(drive, state, std::move(made));
  }

  TempDir dir;
  std::string library = dir / "library";
  std::string drive = dir / "drive";
  std::string cache = dir / "cache";
  format::DeviceId kobo = testing::device("kobo-1");
};

const std::string hash_c(64, 'c');

TEST_F(KoboSend, VersionsRoomAndPaths) {
  for (auto [key, current] : std::vector<std::pair<std::string_view, bool>>{
           {"h.tresslin-5.0.0", true}, {"h.cover-1.tresslin-5.1.0", true}, {"h-3.edits-2.tresslin-10.1", true},
           {"h.tresslin-+5.+0.0", true}, {"h.tresslin-4.9.0", false}, {"h.tresslin-5.0", false},
           {"h.tresslin-5..0", false}, {"h.tresslin-5.0.0-beta", false}, {"h.tresslin-4294967296.0.0", false},
           {"h.tresslin-4294967295", true}, {"h.tresslin-", false}, {"h-5.0.0", false}}) {
    EXPECT_EQ(kepub_key_version_is_current(key), current) << key;
  }
  EXPECT_FALSE(kobo_room_shortfall(100, 100));
  EXPECT_EQ(kobo_room_shortfall(101, 100),
            "The Kobo doesn't have room for the library's books: they need 1 MB more than it has free.");
  EXPECT_EQ(kobo_room_shortfall(1048577 + 5, 5),
            "The Kobo doesn't have room for the library's books: they need 2 MB more than it has free.");
  EXPECT_EQ(kobo_send_path("Some Author/Some Title", "Ebook/Some Title.epub"),
            "quelp/Some Author/Some Title/Ebook/Some Title.kepub.epub");
  EXPECT_EQ(kobo_send_path("Cafe\xcc\x81", "T.kepub.epub"), "quelp/Caf\xc3\xa9/T.kepub.kepub.epub");
}

TEST_F(KoboSend, AConverterWithoutAVersionPlansNothing) {
  write_library(library, {{"A/One", "Ebook/One.epub", testing::hash_a}});
  auto made = testing::plan_kobo_send_with_version(library, kobo, {}, cache, "");
  ASSERT_FALSE(made);
  EXPECT_EQ(format::display_format_error(made.error()), "The tresslin built in doesn't say its version.");
  EXPECT_FALSE(fs::exists(cache));
}

TEST_F(KoboSend, PlansCopiesKeepsAndRemovals) {
  write_library(library, {{"A/One", "Ebook/One.epub", testing::hash_a},
                          {"A/Two", "Ebook/Two.epub", testing::hash_b, "", testing::book_2},
                          {"A/Skip", "Ebook/Skip.EPUB", hash_c, "", testing::book_3}});
  // A first plan copies every book.
  auto first = plan({});
  ASSERT_TRUE(first) << format::display_format_error(first.error());
  EXPECT_EQ(first->sent, (std::vector<std::string>{"quelp/A/One/Ebook/One.kepub.epub", "quelp/A/Two/Ebook/Two.kepub.epub"}));
  EXPECT_TRUE(first->updated.empty() && first->removals.empty());
  ASSERT_EQ(first->copies.size(), 2u);
  EXPECT_EQ(first->copies[0].cache_key, testing::hash_a + ".tresslin-5.0.0");
  EXPECT_EQ(read_file(first->copies[0].kepub_path), "EPUB of A/One");

  // On the Kobo: One with an old converter's key, Two made by 5.1.0 while
  // the converter says 5.0.0, a book the library no longer has, and keys
  // from the drive that point elsewhere.
  KoboBookState state;
  state.kepubs = {{"quelp/A/One/Ebook/One.kepub.epub", testing::hash_a + ".tresslin-4.9.0"},
                  {"quelp/A/Two/Ebook/Two.kepub.epub", testing::hash_b + ".tresslin-5.1.0"},
                  {"quelp/Gone/Ebook/Gone.kepub.epub", hash_c + ".tresslin-5.0.0"},
                  {"quelp/../../x.kepub.epub", "x"},
                  {"elsewhere/y.kepub.epub", "y"}};
  state.present_sizes = {{"quelp/A/One/Ebook/One.kepub.epub", 5},
                         {"quelp/A/Two/Ebook/Two.kepub.epub", 5},
                         {"quelp/Gone/Ebook/Gone.kepub.epub", 1000}};
  auto second = plan(state);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->sent.empty());
  EXPECT_EQ(second->updated, std::vector<std::string>{"quelp/A/One/Ebook/One.kepub.epub"});
  EXPECT_EQ(second->removals, std::vector<std::string>{"quelp/Gone/Ebook/Gone.kepub.epub"});
  EXPECT_EQ(second->removed, second->removals);

  // Room: One grows from 5 to 13 bytes (8 needed) while Gone frees 1000.
  std::uint64_t reserve = 64ull * 1024 * 1024;
  state.free_space = reserve + 8 - 1000;
  EXPECT_TRUE(plan(state));
  state.free_space = reserve + 7 - 1000;
  auto short_of_room = plan(state);
  ASSERT_FALSE(short_of_room);
  EXPECT_EQ(format::display_format_error(short_of_room.error()),
            "The Kobo doesn't have room for the library's books: they need 1 MB more than it has free.");
  state.free_space = 0;  // below the reserve: no room at all
  EXPECT_FALSE(plan(state));
}

TEST_F(KoboSend, BooksOnTheKoboFromElsewhereAndNamesThatCollide) {
  write_library(library, {{"A/One", "Ebook/One.epub", testing::hash_a, "uuid-1"},
                          {"A/Two", "Ebook/Two.epub", testing::hash_b, "", testing::book_2},
                          {"a/one", "Ebook/One.epub", hash_c, "", testing::book_3}});
  KoboBookState state;
  state.name_map = {{"Two", "Books/Two.epub"}, {"Else", "Books/Else.epub"}, {"Calibre1", "Calibre/1.kepub.epub"}};
  state.calibre_map = {{"uuid-1", "Calibre/1.kepub.epub"}};
  auto made = plan(state);
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->sent.empty());
  EXPECT_EQ(made->already_on_kobo, (std::vector<std::string>{"Calibre/1.kepub.epub", "Books/Two.epub"}));
  EXPECT_EQ(made->other_books, std::vector<std::string>{"Books/Else.epub"});
  // The folder differing only in case would be One's own file on the
  // Kobo's drive.
  EXPECT_EQ(made->collisions,
            (std::vector<SendCollision>{{"quelp/a/one/Ebook/One.kepub.epub", "quelp/A/One/Ebook/One.kepub.epub"}}));

  // A book the library already sent stays the library's copy.
  state.kepubs = {{"quelp/A/Two/Ebook/Two.kepub.epub", testing::hash_b + ".tresslin-5.0.0"}};
  made = plan(state);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->already_on_kobo, std::vector<std::string>{"Calibre/1.kepub.epub"});
  EXPECT_EQ(made->sent, std::vector<std::string>{"quelp/A/Two/Ebook/Two.kepub.epub"});
}

// Each name left out names the book sent under it, wherever an earlier
// collision left that book among those kept.
TEST_F(KoboSend, EachCollisionNamesTheBookSentUnderItsName) {
  write_library(library, {{"A/One", "Ebook/One.epub", testing::hash_a},
                          {"A/Two", "Ebook/Two.epub", testing::hash_b, "", testing::book_2},
                          {"B/Three", "Ebook/Three.epub", hash_c, "", testing::book_3},
                          {"a/one", "Ebook/One.epub", testing::hash_a},
                          {"b/three", "Ebook/Three.epub", hash_c, "", testing::book_3}});
  auto made = plan(KoboBookState{});
  ASSERT_TRUE(made);
  EXPECT_EQ(made->collisions,
            (std::vector<SendCollision>{{"quelp/a/one/Ebook/One.kepub.epub", "quelp/A/One/Ebook/One.kepub.epub"},
                                        {"quelp/b/three/Ebook/Three.kepub.epub",
                                         "quelp/B/Three/Ebook/Three.kepub.epub"}}));
  EXPECT_EQ(made->sent, (std::vector<std::string>{"quelp/A/One/Ebook/One.kepub.epub", "quelp/A/Two/Ebook/Two.kepub.epub",
                                                  "quelp/B/Three/Ebook/Three.kepub.epub"}));
}

// The package document of an EPUB file.
std::string package_of(const std::string &path) {
  auto archive = ZipArchive::open_bytes(read_file(path));
  if (!archive) return "";
  auto index = archive->find("OEBPS/content.opf");
  if (!index) return "";
  auto text = archive->read(*index, 1 << 20);
  return text ? *text : "";
}

TEST_F(KoboSend, AKepubIsMadeFromACopyWithThePendingMetadataAndTheCoverDeclared) {
  // A book whose cover image the package doesn't mark, with a title the
  // library changed but hasn't written into the file yet.
  const std::string opf =
      "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\" version=\"2.0\" "
      "unique-identifier=\"id\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>Old</dc:title>"
      "<dc:identifier id=\"id\">x</dc:identifier><dc:language>en</dc:language></metadata><manifest>"
      "<item id=\"c\" href=\"c.xhtml\" media-type=\"application/xhtml+xml\"/>"
      "<item id=\"cover-img\" href=\"cover.jpg\" media-type=\"image/jpeg\"/></manifest>"
      "<spine><itemref idref=\"c\"/></spine></package>";
  const std::string epub = testing::make_test_zip(
      {{"mimetype", "application/epub+zip"},
       {"META-INF/container.xml",
        "<?xml version=\"1.0\"?><container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">"
        "<rootfiles><rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>"
        "</rootfiles></container>",
        true},
       {"OEBPS/content.opf", opf, true},
       {"OEBPS/c.xhtml", "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>t</title>"
                         "</head><body><p>Text.</p></body></html>", true},
       {"OEBPS/cover.jpg", "\xff\xd8\xff\xe0 not much of a picture"}});
  write_library(library, {{"A/One", "Ebook/One.epub", testing::hash_a}});
  write_file(library + "/A/One/Ebook/One.epub", epub);
  format::MetadataUpdated updated{testing::edition_1, {}};
  updated.changes.title = "New Title";
  std::ofstream(library + "/A/One/.quelp/mac-1.jsonl", std::ios::app)
      << format::write_event_line(testing::line(2000, "mac-1", 4, format::make_event<EventKind::MetadataUpdated>(updated)))
             .value()
      << "\n";

  auto made = plan({});
  ASSERT_TRUE(made) << format::display_format_error(made.error());
  ASSERT_EQ(made->copies.size(), 1u) << (made->failures.empty() ? "" : made->failures[0].second);
  EXPECT_EQ(made->copies[0].cache_key, testing::hash_a + "-4.edits-2.cover-1.tresslin-5.0.0");
  std::string package = package_of(made->copies[0].kepub_path);
  EXPECT_NE(package.find("New Title"), std::string::npos) << package;
  EXPECT_NE(package.find("name=\"cover\""), std::string::npos) << package;
  EXPECT_EQ(package_of(library + "/A/One/Ebook/One.epub"), opf);  // the library's file is left alone
  for (const auto &entry : fs::directory_iterator(cache))
    EXPECT_FALSE(entry.path().string().ends_with(".source.epub")) << entry.path();
}

TEST_F(KoboSend, CopiesThroughPartFilesAndSecondSendDoesNothing) {
  write_library(library, {{"A/One", "Ebook/One.epub", testing::hash_a}});
  write_file(drive + "/quelp/A/One/Ebook/.One.kepub.epub.quelp-part", "stale part of an earlier copy");
  write_file(drive + "/quelp/A/One/Ebook/._One.kepub.epub", "apple double");
  auto sent = send();
  ASSERT_TRUE(sent) << format::display_format_error(sent.error());
  EXPECT_EQ(sent->sent, std::vector<std::string>{"quelp/A/One/Ebook/One.kepub.epub"});
  EXPECT_EQ(read_file(drive + "/quelp/A/One/Ebook/One.kepub.epub"), "EPUB of A/One");
  EXPECT_FALSE(fs::exists(drive + "/quelp/A/One/Ebook/.One.kepub.epub.quelp-part"));
  EXPECT_FALSE(fs::exists(drive + "/quelp/A/One/Ebook/._One.kepub.epub"));
  EXPECT_EQ(read_file(drive + "/.adds/quelp/kepubs.json"),
            "{\n  \"quelp/A/One/Ebook/One.kepub.epub\": \"" + testing::hash_a + ".tresslin-5.0.0\"\n}\n");
  EXPECT_FALSE(fs::exists(drive + "/.adds/quelp/renewed.json"));

  auto again = send();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->sent.empty() && again->updated.empty() && again->removed.empty());
}

TEST_F(KoboSend, AReplacedBookIsRenewedAndLeavesCollectionsANewOneDoesNot) {
  write_library(library, {{"A/One", "Ebook/One.epub", testing::hash_a},
                          {"B/Two", "Ebook/Two.epub", testing::hash_b, "", testing::book_2}});
  write_file(drive + "/.adds/quelp/kepubs.json",
        "{\"quelp/A/One/Ebook/One.kepub.epub\": \"" + testing::hash_a + ".tresslin-4.9.0\"}");
  write_file(drive + "/quelp/A/One/Ebook/One.kepub.epub", "old");
  std::string collections = R"({"names": {"s": "Shelf"}, "members": {"s": ["A/One", "B/Two", 3], "t": ["A/One"], "u": "A/One"}})";
  write_file(drive + "/.adds/quelp/collections.json", collections);
  write_file(drive + "/.adds/quelp/details.json",
        R"({"quelp/A/One/Ebook/One.kepub.epub": {"key": "k"}, "quelp/B/Two/Ebook/Two.kepub.epub": {"key": "l"}})");
  std::string thumbnail = drive + "/" + kobo_image_folder(kobo_image_id("quelp/A/One/Ebook/One.kepub.epub")) + "/" +
                          kobo_image_id("quelp/A/One/Ebook/One.kepub.epub") + " - N3_FULL.parsed";
  write_file(thumbnail, "image");

  auto sent = send();
  ASSERT_TRUE(sent) << format::display_format_error(sent.error());
  EXPECT_EQ(sent->updated, std::vector<std::string>{"quelp/A/One/Ebook/One.kepub.epub"});
  EXPECT_EQ(sent->sent, std::vector<std::string>{"quelp/B/Two/Ebook/Two.kepub.epub"});
  std::map<std::string, std::uint64_t> renewed = read_renewed(drive + "/.adds/quelp");
  ASSERT_EQ(renewed.size(), 1u);
  EXPECT_GT(renewed["quelp/A/One/Ebook/One.kepub.epub"], 1700000000000u);
  EXPECT_EQ(read_file(drive + "/.adds/quelp/collections.json"),
            R"({"members":{"s":["B/Two",3],"t":[],"u":"A/One"},"names":{"s":"Shelf"}})");
  EXPECT_TRUE(read_details(drive + "/.adds/quelp").empty());
  EXPECT_FALSE(fs::exists(thumbnail));
  EXPECT_EQ(read_file(drive + "/quelp/A/One/Ebook/One.kepub.epub"), "EPUB of A/One");
}

TEST_F(KoboSend, RemovalsTakeWhatBelongsToTheBookAndNothingOutside) {
  write_library(library, {});
  write_file(drive + "/.adds/quelp/kepubs.json",
        "{\"quelp/Gone/Ebook/Gone.kepub.epub\": \"k.tresslin-5.0.0\","
        " \"quelp/Deleted/Ebook/Deleted.kepub.epub\": \"k.tresslin-5.0.0\","
        " \"quelp/../../x.kepub.epub\": \"k.tresslin-5.0.0\","
        " \"quelp/L/x.kepub.epub\": \"k.tresslin-5.0.0\"}");
  write_file(drive + "/quelp/Gone/Ebook/Gone.kepub.epub", "book");
  write_file(drive + "/quelp/Gone/Ebook/._Gone.kepub.epub", "companion");
  write_file(drive + "/quelp/Gone/.DS_Store", "");
  write_file(drive + "/quelp/Deleted/Ebook/notes.txt", "kept");
  write_file(dir / "x.kepub.epub", "outside");
  fs::create_directories(dir / "linked");
  write_file(dir / "linked/x.kepub.epub", "outside too");
  fs::create_directory_symlink(dir / "linked", drive + "/quelp/L");
  write_file(drive + "/.adds/quelp/details.json", R"({"quelp/Gone/Ebook/Gone.kepub.epub": {"key": "k"}})");

  auto sent = send();
  ASSERT_TRUE(sent) << format::display_format_error(sent.error());
  EXPECT_EQ(sent->removed, (std::vector<std::string>{"quelp/Deleted/Ebook/Deleted.kepub.epub",
                                                     "quelp/Gone/Ebook/Gone.kepub.epub", "quelp/L/x.kepub.epub"}));
  EXPECT_FALSE(fs::exists(drive + "/quelp/Gone"));
  EXPECT_TRUE(fs::exists(drive + "/quelp"));
  EXPECT_EQ(read_file(drive + "/quelp/Deleted/Ebook/notes.txt"), "kept");
  EXPECT_EQ(read_file(dir / "x.kepub.epub"), "outside");
  EXPECT_EQ(read_file(dir / "linked/x.kepub.epub"), "outside too");
  EXPECT_TRUE(fs::is_symlink(drive + "/quelp/L"));
  EXPECT_EQ(read_file(drive + "/.adds/quelp/kepubs.json"), "{\n  \"quelp/../../x.kepub.epub\": \"k.tresslin-5.0.0\"\n}\n");
  EXPECT_EQ(read_file(drive + "/.adds/quelp/details.json"), "{}\n");
}

void write_many_books(const std::string &library, int count) {
  std::vector<Book> books;
  for (int n = 1; n <= count; ++n) {
    char number[3];
    std::snprintf(number, sizeof number, "%02d", n);
    books.push_back({"A/B" + std::string(number), "Ebook/T.epub", std::string(62, 'a') + number});
  }
  write_library(library, books);
}

TEST_F(KoboSend, ACopyThatFailsStopsTheSendWithWhatWasDoneRecorded) {
  write_many_books(library, 45);
  KoboBookState state = read_kobo_book_state(drive);
  KoboSendPlan made = plan(state).value();
  ASSERT_EQ(made.copies.size(), 45u);
  // The 25th KEPUB went from the cache after the plan was made.
  fs::remove(made.copies[24].kepub_path);
  auto sent = carry_out_kobo_send(drive, state, std::move(made));
  ASSERT_FALSE(sent);
  EXPECT_EQ(read_kobo_book_state(drive).kepubs.size(), 24u);
  EXPECT_TRUE(fs::exists(drive + "/quelp/A/B24/Ebook/T.kepub.epub"));
  EXPECT_FALSE(fs::exists(drive + "/quelp/A/B26"));
}

TEST_F(KoboSend, AFileWhereABooksFolderGoesLeavesOnlyThatBookOut) {
  write_many_books(library, 45);
  write_file(drive + "/quelp/A/B25", "a file where the 25th book's folder goes");
  auto sent = send();
  ASSERT_TRUE(sent) << format::display_format_error(sent.error());
  EXPECT_EQ(sent->sent.size(), 44u);
  EXPECT_EQ(std::ranges::count(sent->sent, "quelp/A/B25/Ebook/T.kepub.epub"), 0);
  EXPECT_EQ(sent->blocked, (std::vector<std::pair<std::string, std::string>>{
                               {"quelp/A/B25/Ebook/T.kepub.epub", "quelp/A/B25"}}));
  EXPECT_EQ(read_kobo_book_state(drive).kepubs.size(), 44u);
  EXPECT_TRUE(fs::exists(drive + "/quelp/A/B45/Ebook/T.kepub.epub"));
  EXPECT_EQ(read_file(drive + "/quelp/A/B25"), "a file where the 25th book's folder goes");
}

TEST_F(KoboSend, NoCopyIsMadeThroughALinkOnTheDrive) {
  write_library(library, {{"A/One", "Ebook/One.epub", testing::hash_a}});
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", drive + "/quelp/A");
  auto sent = send();
  ASSERT_FALSE(sent);
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

}  // namespace
}  // namespace quelp::core
