#include "core/calibre/library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/calibre/test_calibre.h"
#include "format/text_helpers.h"

#include <fmt/format.h>

namespace quelp::core {
namespace {

using testing::make_calibre_library;
using testing::TempDir;

// Every file under a folder with its bytes, to show that reading changed nothing.
std::map<std::string, std::string> snapshot(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    std::string relative = std::filesystem::relative(entry.path(), folder).string();
    files[relative] = entry.is_regular_file() ? testing::read_file(entry.path().string()) : "/";
  }
  return files;
}

const char* const kTwoBooks[] = {
    "INSERT INTO books (id, title, sort, path, uuid, has_cover, pubdate, series_index) VALUES "
    "(1, 'The Lathe', 'Lathe, The', 'Ursa Lane/The Lathe (1)', 'u-1', 1, "
    "'1971-03-01 00:00:00+00:00', 2.5), "
    "(2, 'Empty', 'Empty', 'Nobody/Empty (2)', NULL, 0, '0101-01-01 00:00:00+00:00', 1.0)",
    "INSERT INTO authors (id, name, sort) VALUES (1, 'Zed Able', 'Able, Zed'), "
    "(2, 'Ursa Lane', 'Lane, Ursa')",
    // Linked in this order: the second author's link comes first.
    "INSERT INTO books_authors_link (id, book, author) VALUES (1, 1, 2), (2, 1, 1)",
    "INSERT INTO series (id, name, sort) VALUES (1, 'Dreams', 'Dreams')",
    "INSERT INTO books_series_link (book, series) VALUES (1, 1)",
    "INSERT INTO publishers (id, name, sort) VALUES (1, 'Ace', 'Ace')",
    "INSERT INTO books_publishers_link (book, publisher) VALUES (1, 1)",
    "INSERT INTO languages (id, lang_code) VALUES (1, 'eng'), (2, 'fra')",
    "INSERT INTO books_languages_link (book, lang_code, item_order) VALUES (1, 2, 1), (1, 1, 0)",
    "INSERT INTO identifiers (book, type, val) VALUES (1, 'isbn', '978-0-00-000000-2'), "
    "(1, 'goodreads', '42')",
    "INSERT INTO comments (book, text) VALUES (1, '<p>A <b>dream</b>.</p>')",
    "INSERT INTO tags (id, name) VALUES (1, 'science fiction'), (2, 'Classic')",
    "INSERT INTO books_tags_link (book, tag) VALUES (1, 1), (1, 2)",
    "INSERT INTO ratings (id, rating) VALUES (1, 7)",
    "INSERT INTO books_ratings_link (book, rating) VALUES (1, 1)",
    "INSERT INTO data (book, format, uncompressed_size, name) VALUES "
    "(1, 'PDF', 10, 'The Lathe - Ursa Lane'), (1, 'EPUB', 10, 'The Lathe - Ursa Lane')",
    "INSERT INTO custom_columns (id, label, name, datatype, normalized, mark_for_delete) VALUES "
    "(1, 'read', 'Read', 'bool', 0, 0), (2, 'status', 'Status', 'enumeration', 1, 0), "
    "(3, 'stars', 'My stars', 'rating', 1, 0), (4, 'gone', 'Gone', 'int', 0, 1), "
    "(5, 'made', 'Made', 'composite', 0, 0), (6, 'percent', 'Percent read', 'float', 0, 0)",
    "CREATE TABLE custom_column_1 (id INTEGER PRIMARY KEY, book INTEGER, value BOOL)",
    "INSERT INTO custom_column_1 (book, value) VALUES (1, 1)",
    "CREATE TABLE custom_column_2 (id INTEGER PRIMARY KEY, value TEXT)",
    "CREATE TABLE books_custom_column_2_link (id INTEGER PRIMARY KEY, book INTEGER, value INTEGER)",
    "INSERT INTO custom_column_2 (id, value) VALUES (1, 'Want to read'), (2, 'Reading')",
    "INSERT INTO books_custom_column_2_link (book, value) VALUES (2, 1)",
    "CREATE TABLE custom_column_6 (id INTEGER PRIMARY KEY, book INTEGER, value REAL)",
    "INSERT INTO custom_column_6 (book, value) VALUES (1, 42.5)",
};

void make_two_books(const std::string& folder) {
  make_calibre_library(folder, std::vector<std::string>(std::begin(kTwoBooks), std::end(kTwoBooks)));
}

TEST(CalibreLibrary, ReadsEveryBookWithItsLinkedDetailsAndColumnValues) {
  TempDir dir;
  const std::string folder = dir / "Calibre Library";
  make_two_books(folder);
  auto db = open_calibre_library(folder);
  ASSERT_TRUE(db) << format::display_format_error(db.error());
  auto columns = read_calibre_custom_columns(*db);
  ASSERT_TRUE(columns);
  ASSERT_EQ(columns->size(), 5u);  // the one marked for deletion left out
  EXPECT_EQ((*columns)[0], (CalibreCustomColumn{1, "read", "Read", CalibreColumnKind::Bool, false}));
  EXPECT_EQ((*columns)[1].kind, CalibreColumnKind::Enumeration);
  EXPECT_TRUE((*columns)[1].normalized);
  EXPECT_EQ((*columns)[2].kind, CalibreColumnKind::Rating);
  EXPECT_EQ((*columns)[3].kind, CalibreColumnKind::Other);  // composite: no table to read
  EXPECT_EQ((*columns)[4].kind, CalibreColumnKind::Number);

  auto books = read_calibre_books(*db, *columns);
  ASSERT_TRUE(books) << format::display_format_error(books.error());
  ASSERT_EQ(books->size(), 2u);
  const CalibreBook& b = (*books)[0];
  EXPECT_EQ(b.id, 1);
  EXPECT_EQ(b.uuid, "u-1");
  EXPECT_EQ(b.title, "The Lathe");
  EXPECT_EQ(b.title_sort, "Lathe, The");
  EXPECT_EQ(b.path, "Ursa Lane/The Lathe (1)");
  EXPECT_TRUE(b.has_cover);
  EXPECT_EQ(b.authors, (std::vector<CalibreAuthor>{{"Ursa Lane", "Lane, Ursa"},
                                                   {"Zed Able", "Able, Zed"}}));
  EXPECT_EQ(b.series, "Dreams");
  EXPECT_EQ(b.series_index, 2.5);
  EXPECT_EQ(b.publisher, "Ace");
  EXPECT_EQ(b.languages, (std::vector<std::string>{"eng", "fra"}));
  EXPECT_EQ(b.identifiers, (std::vector<CalibreIdentifier>{{"isbn", "978-0-00-000000-2"},
                                                           {"goodreads", "42"}}));
  EXPECT_EQ(b.comments, "<p>A <b>dream</b>.</p>");
  EXPECT_EQ(b.tags, (std::vector<std::string>{"Classic", "science fiction"}));
  EXPECT_EQ(b.rating, 7);
  EXPECT_EQ(b.formats, (std::vector<CalibreFormat>{{"EPUB", "The Lathe - Ursa Lane"},
                                                   {"PDF", "The Lathe - Ursa Lane"}}));
  EXPECT_EQ(b.custom.at(1).integer, 1);
  EXPECT_EQ(b.custom.at(6).real, 42.5);
  EXPECT_FALSE(b.custom.contains(2));

  const CalibreBook& empty = (*books)[1];
  EXPECT_EQ(empty.uuid, std::nullopt);
  EXPECT_TRUE(empty.authors.empty() && empty.formats.empty() && empty.tags.empty());
  EXPECT_EQ(empty.rating, std::nullopt);
  EXPECT_EQ(empty.custom.at(2).text, "Want to read");
  EXPECT_EQ(calibre_datetime_ms(*empty.pubdate), std::nullopt);
}

TEST(CalibreLibrary, OpensReadOnlyWhateverTheFolderIsCalledAndChangesNothing) {
  TempDir dir;
  for (const char* name : {"Lib ?x#y%41", "plain"}) {
    const std::string folder = dir / name;
    make_two_books(folder);
    const auto before = snapshot(folder);
    {
      auto db = open_calibre_library(folder);
      ASSERT_TRUE(db) << name << ": " << format::display_format_error(db.error());
      auto columns = read_calibre_custom_columns(*db);
      ASSERT_TRUE(read_calibre_books(*db, *columns));
      ASSERT_TRUE(read_calibre_annotation_counts(*db));
      EXPECT_FALSE(db->db.execute("DELETE FROM books"));
    }
    EXPECT_EQ(snapshot(folder), before) << name;
  }
}

TEST(CalibreLibrary, FallsBackToAnImmutableOpeningAndNamesWhatFailed) {
  TempDir dir;
  // A WAL database whose -wal name is taken by a folder: the read-only
  // opening can't work with it, even for root; the immutable one reads the
  // main file alone.
  const std::string wal = dir / "wal";
  make_two_books(wal);
  {
    auto db = SqliteDb::open(wal + "/metadata.db", {.read_write = true});
    ASSERT_TRUE(db->execute("PRAGMA journal_mode=WAL"));
  }
  std::filesystem::create_directory(wal + "/metadata.db-wal");
  ASSERT_FALSE(open_calibre_db(std::filesystem::absolute(wal + "/metadata.db").string(), "mode=ro"));
  const auto before = snapshot(wal);
  {
    auto db = open_calibre_library(wal);
    ASSERT_TRUE(db) << format::display_format_error(db.error());
    EXPECT_EQ(read_calibre_books(*db, {})->size(), 2u);
  }
  EXPECT_EQ(snapshot(wal), before);

  struct Case {
    std::string folder;
    std::string message;
  };
  const std::string text = dir / "text";
  testing::write_file(text + "/metadata.db", "Calibre? No, a shopping list.\n");
  std::filesystem::create_directories(dir / "folder/metadata.db");
  std::filesystem::create_directories(dir / "none");
  const std::string no_books = dir / "nobooks";
  {
    std::filesystem::create_directories(no_books);
    auto db = SqliteDb::open(no_books + "/metadata.db", {.read_write = true, .create = true});
    ASSERT_TRUE(db->execute("CREATE TABLE other (id INTEGER)"));
  }
  const std::vector<Case> cases = {
      {dir / "none", "invalid Calibre library: " + (dir / "none")},
      {dir / "folder", "invalid Calibre library: " + (dir / "folder")},
      {text, "invalid Calibre library: " + text + "/metadata.db: file is not a database"},
      {no_books, "invalid Calibre library: " + no_books + "/metadata.db: no such table: books"},
  };
  for (const Case& c : cases) {
    auto db = open_calibre_library(c.folder);
    ASSERT_FALSE(db) << c.folder;
    EXPECT_EQ(format::display_format_error(db.error()), c.message);
  }
  EXPECT_FALSE(testing::exists(dir / "none/metadata.db"));
}

TEST(CalibreLibrary, CountsAndReadsHighlightsThatWerentRemoved) {
  TempDir dir;
  const std::string folder = dir / "lib";
  auto highlight = [](int id, int book, const char* format, const char* user, const char* annot,
                      const std::string& data) {
    return fmt::format(
        "INSERT INTO annotations (id, book, format, user_type, user, timestamp, annot_id, "
        "annot_type, annot_data) VALUES ({}, {}, '{}', 'local', '{}', 1700000000.5, '{}', "
        "'highlight', '{}')",
        id, book, format, user, annot, data);
  };
  const std::string h1 =
      R"({"type":"highlight","highlighted_text":"a dream","notes":"","style":{"kind":"color","which":"red"},"spine_index":2,"spine_name":"ch1.xhtml","start_cfi":"/2/4/1:3"})";
  const std::string h1_other_user =
      R"({"type":"highlight","highlighted_text":"other copy","style":{"which":"green"}})";
  const std::string removed = R"({"type":"highlight","removed":true})";
  const std::string h3 = R"({"type":"highlight","highlighted_text":"second","notes":"mine"})";
  const std::string pdf = R"({"type":"highlight","highlighted_text":"in a PDF"})";
  make_calibre_library(
      folder, {highlight(1, 1, "EPUB", "local", "h1", h1),
               highlight(2, 1, "EPUB", "web", "h2", removed),
               highlight(3, 1, "EPUB", "web", "h1", h1_other_user),
               highlight(4, 1, "epub", "local", "h3", h3),
               highlight(5, 1, "PDF", "local", "h4", pdf),
               "INSERT INTO annotations (book, format, user_type, user, timestamp, annot_id, "
               "annot_type, annot_data) VALUES (1, 'EPUB', 'local', 'local', 1, 'b1', "
               "'bookmark', '{\"title\":\"here\",\"pos\":\"epubcfi(/6/4)\"}'), "
               "(2, 'EPUB', 'local', 'local', 1, 'x', 'other', '{}')"});
  auto db = open_calibre_library(folder);
  ASSERT_TRUE(db);
  auto counts = read_calibre_annotation_counts(*db);
  ASSERT_TRUE(counts) << format::display_format_error(counts.error());
  EXPECT_EQ(counts->size(), 1u);
  EXPECT_EQ(counts->at(1).highlights, 2u);
  EXPECT_EQ(counts->at(1).bookmarks, 1u);

  auto highlights = read_calibre_highlights(*db, 1);
  ASSERT_TRUE(highlights);
  ASSERT_EQ(highlights->size(), 2u);
  EXPECT_EQ((*highlights)[0], (CalibreHighlight{"h1", "a dream", std::nullopt, "red",
                                                1700000000500, "ch1.xhtml", 2, "/2/4/1:3"}));
  EXPECT_EQ((*highlights)[1].text, "second");
  EXPECT_EQ((*highlights)[1].note, "mine");
  EXPECT_EQ((*highlights)[1].colour, "yellow");
  EXPECT_TRUE(read_calibre_highlights(*db, 2)->empty());

  // A library from before annotations were kept.
  const std::string old = dir / "old";
  make_calibre_library(old, {"DROP TABLE annotations"});
  auto old_db = open_calibre_library(old);
  EXPECT_TRUE(read_calibre_annotation_counts(*old_db)->empty());
  EXPECT_TRUE(read_calibre_highlights(*old_db, 1)->empty());
}

TEST(CalibreLibrary, ReadsTheKoboUtilitiesColumnChoices) {
  struct Case {
    const char* json;
    std::optional<KoboUtilitiesColumns> columns;
  };
  const std::vector<Case> cases = {
      {R"({"profiles":{"Default":{"customColumnOptions":{"currentReadingLocationColumn":"#loc","lastReadColumn":"#last","percentReadColumn":"#pct","timeSpentReadingColumn":"#time"}}}})",
       KoboUtilitiesColumns{"#pct", "#last", "#loc", "#time"}},
      // Older plugins: top level first, percent read spelt as they spelt it.
      {R"({"precentReadColumn":"#old","profiles":{"A":{"customColumnOptions":{"percentReadColumn":"#new","lastReadColumn":"#a"}},"B":{"customColumnOptions":{"lastReadColumn":"#b","timeSpentReadingColumn":"#t"}}}})",
       KoboUtilitiesColumns{"#old", "#a", std::nullopt, "#t"}},
      {R"({"percentReadColumn":5})", KoboUtilitiesColumns{}},
      {R"(["#pct"])", std::nullopt},
      {"{not json", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_kobo_utilities_settings(c.json), c.columns) << c.json;

  TempDir dir;
  make_calibre_library(dir / "a", {"INSERT INTO preferences (key, val) VALUES "
                                   "('namespaced:KoboUtilitiesPlugin:settings', "
                                   "'{\"lastReadColumn\": \"#last_read\"}')"});
  auto db = open_calibre_library(dir / "a");
  EXPECT_EQ(read_kobo_utilities_settings(*db).value(),
            (KoboUtilitiesColumns{std::nullopt, "#last_read", std::nullopt, std::nullopt}));
  make_calibre_library(dir / "b", {"DROP TABLE preferences"});
  EXPECT_EQ(read_kobo_utilities_settings(*open_calibre_library(dir / "b")).value(), std::nullopt);
}

TEST(CalibreLibrary, BookFilesStayInsideTheLibraryFolder) {
  TempDir dir;
  const std::string folder = dir / "lib";
  testing::write_file(folder + "/A/B (1)/B - A.epub", "epub");
  testing::write_file(folder + "/A/B (1)/cover.jpg", "jpg");
  testing::write_file(dir / "outside/secret.epub", "secret");
  std::filesystem::create_directories(folder + "/L");
  ::symlink((dir / "outside").c_str(), (folder + "/L/out").c_str());
  using State = CalibreFilePath::State;
  struct Case {
    const char* path;
    const char* name;
    const char* format;
    State state;
  };
  const std::vector<Case> cases = {
      {"A/B (1)", "B - A", "EPUB", State::Present},
      {"A/B (1)", "B - A", "MP3", State::Missing},
      {"A/Gone (2)", "x", "EPUB", State::Missing},
      {"../outside", "secret", "EPUB", State::Outside},
      {"/etc", "passwd", "EPUB", State::Outside},
      {"A//B (1)", "B - A", "EPUB", State::Outside},
      {"A/./B (1)", "B - A", "EPUB", State::Outside},
      {"A", "B (1)/B - A", "EPUB", State::Outside},
      {"L/out", "secret", "EPUB", State::Outside},
      {"L/out", "none", "EPUB", State::Outside},
      {"", "x", "EPUB", State::Outside},
  };
  for (const Case& c : cases) {
    CalibreBook book;
    book.path = c.path;
    auto file = calibre_book_file(folder, book, {c.format, c.name});
    EXPECT_EQ(file.state, c.state) << c.path << " " << c.name;
  }
  CalibreBook book;
  book.path = "A/B (1)";
  auto file = calibre_book_file(folder, book, {"EPUB", "B - A"});
  EXPECT_EQ(file.path, folder + "/A/B (1)/B - A.epub");
  EXPECT_EQ(calibre_cover_file(folder, book).state, State::Present);
  EXPECT_EQ(calibre_importable_files({{"AZW3", "x"}, {"EPUB", "x"}, {"KEPUB", "x"}, {"M4B", "x"},
                                      {"MP3", "x"}, {"ORIGINAL_EPUB", "x"}, {"PDF", "x"}}),
            (std::vector<CalibreFormat>{{"EPUB", "x"}, {"M4B", "x"}, {"MP3", "x"}}));
}

TEST(CalibreLibrary, ValuesReadAsCalibreMeansThem) {
  const std::int64_t day = format::days_from_civil(2024, 3, 1) * 86400000;
  struct DateCase {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  const std::vector<DateCase> dates = {
      {"2024-03-01 09:30:00+00:00", day + 34200000},
      {"2024-03-01 09:30:00.123456+00:00", day + 34200123},
      {"2024-03-01T09:30:00+01:00", day + 30600000},
      {"0101-01-01 00:00:00+00:00", std::nullopt},
      {"", std::nullopt},
      {"someday", std::nullopt},
      {"2024-13-01 00:00:00+00:00", std::nullopt},
  };
  for (const DateCase& c : dates) EXPECT_EQ(calibre_datetime_ms(c.text), c.ms) << c.text;

  for (auto [rating, stars, rounded] : std::vector<std::tuple<int, int, bool>>{
           {1, 1, true}, {2, 1, false}, {7, 4, true}, {10, 5, false}}) {
    auto s = calibre_stars(rating);
    ASSERT_TRUE(s) << rating;
    EXPECT_EQ(s->stars, stars) << rating;
    EXPECT_EQ(s->rounded, rounded) << rating;
  }
  EXPECT_FALSE(calibre_stars(0));
  EXPECT_FALSE(calibre_stars(11));

  for (auto [text, key] : std::vector<std::pair<const char*, const char*>>{
           {"To-Read", "to read"}, {"  Currently_READING ", "currently reading"},
           {"Ça  va", "ça va"}, {"", ""}})
    EXPECT_EQ(lowercase_words_key(text), key) << text;
}

TEST(CalibreLibrary, ReadsALibraryThatCalibreMadeAsCalibreListsIt) {
  const std::string fixture = std::string(QUELP_FIXTURES) + "/calibre";
  TempDir dir;
  // A copy, so that nothing can touch the committed library.
  std::filesystem::copy(fixture + "/library", dir / "library", std::filesystem::copy_options::recursive);
  const auto before = snapshot(dir / "library");
  testing::expect_calibre_library_as_listed(dir / "library", fixture + "/listing.json");
  EXPECT_EQ(snapshot(dir / "library"), before);
}

}  // namespace
}  // namespace quelp::core
