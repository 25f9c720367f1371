// Calibre-shaped libraries for tests, made from the published layout of
// Calibre's metadata.db: its base tables, and a view and a trigger that call
// Calibre's own SQL functions, as a real library has.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/calibre/columns.h"
#include "core/calibre/library.h"
#include "core/platform/test_support.h"
#include "format/json.h"
#include "core/sqlite.h"

namespace quelp::core::testing {

inline constexpr const char* kCalibreSchema[] = {
    "CREATE TABLE books (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL DEFAULT "
    "'Unknown' COLLATE NOCASE, sort TEXT COLLATE NOCASE, timestamp TIMESTAMP DEFAULT "
    "CURRENT_TIMESTAMP, pubdate TIMESTAMP DEFAULT CURRENT_TIMESTAMP, series_index REAL NOT NULL "
    "DEFAULT 1.0, author_sort TEXT COLLATE NOCASE, isbn TEXT DEFAULT '' COLLATE NOCASE, lccn TEXT "
    "DEFAULT '' COLLATE NOCASE, path TEXT NOT NULL DEFAULT '', flags INTEGER NOT NULL DEFAULT 1, "
    "uuid TEXT, has_cover BOOL DEFAULT 0, last_modified TIMESTAMP NOT NULL DEFAULT "
    "'2000-01-01 00:00:00+00:00')",
    "CREATE TABLE authors (id INTEGER PRIMARY KEY, name TEXT NOT NULL COLLATE NOCASE, sort TEXT "
    "COLLATE NOCASE, link TEXT NOT NULL DEFAULT '', UNIQUE(name))",
    "CREATE TABLE books_authors_link (id INTEGER PRIMARY KEY, book INTEGER NOT NULL, author "
    "INTEGER NOT NULL, UNIQUE(book, author))",
    "CREATE TABLE data (id INTEGER PRIMARY KEY, book INTEGER NOT NULL, format TEXT NOT NULL "
    "COLLATE NOCASE, uncompressed_size INTEGER NOT NULL, name TEXT NOT NULL, UNIQUE(book, format))",
    "CREATE TABLE comments (id INTEGER PRIMARY KEY, book INTEGER NOT NULL, text TEXT NOT NULL "
    "COLLATE NOCASE, UNIQUE(book))",
    "CREATE TABLE identifiers (id INTEGER PRIMARY KEY, book INTEGER NOT NULL, type TEXT NOT NULL "
    "DEFAULT 'isbn' COLLATE NOCASE, val TEXT NOT NULL COLLATE NOCASE, UNIQUE(book, type))",
    "CREATE TABLE languages (id INTEGER PRIMARY KEY, lang_code TEXT NOT NULL COLLATE NOCASE, "
    "link TEXT NOT NULL DEFAULT '', UNIQUE(lang_code))",
    "CREATE TABLE books_languages_link (id INTEGER PRIMARY KEY, book INTEGER NOT NULL, lang_code "
    "INTEGER NOT NULL, item_order INTEGER NOT NULL DEFAULT 0, UNIQUE(book, lang_code))",
    "CREATE TABLE publishers (id INTEGER PRIMARY KEY, name TEXT NOT NULL COLLATE NOCASE, sort "
    "TEXT COLLATE NOCASE, link TEXT NOT NULL DEFAULT '', UNIQUE(name))",
    "CREATE TABLE books_publishers_link (id INTEGER PRIMARY KEY, book INTEGER NOT NULL, "
    "publisher INTEGER NOT NULL, UNIQUE(book))",
    "CREATE TABLE ratings (id INTEGER PRIMARY KEY, rating INTEGER CHECK(rating > -1 AND rating < "
    "11), link TEXT NOT NULL DEFAULT '', UNIQUE (rating))",
    "CREATE TABLE books_ratings_link (id INTEGER PRIMARY KEY, book INTEGER NOT NULL, rating "
    "INTEGER NOT NULL, UNIQUE(book, rating))",
    "CREATE TABLE series (id INTEGER PRIMARY KEY, name TEXT NOT NULL COLLATE NOCASE, sort TEXT "
    "COLLATE NOCASE, link TEXT NOT NULL DEFAULT '', UNIQUE (name))",
    "CREATE TABLE books_series_link (id INTEGER PRIMARY KEY, book INTEGER NOT NULL, series "
    "INTEGER NOT NULL, UNIQUE(book))",
    "CREATE TABLE tags (id INTEGER PRIMARY KEY, name TEXT NOT NULL COLLATE NOCASE, link TEXT NOT "
    "NULL DEFAULT '', UNIQUE (name))",
    "CREATE TABLE books_tags_link (id INTEGER PRIMARY KEY, book INTEGER NOT NULL, tag INTEGER "
    "NOT NULL, UNIQUE(book, tag))",
    "CREATE TABLE custom_columns (id INTEGER PRIMARY KEY AUTOINCREMENT, label TEXT NOT NULL, name "
    "TEXT NOT NULL, datatype TEXT NOT NULL, mark_for_delete BOOL DEFAULT 0 NOT NULL, editable "
    "BOOL DEFAULT 1 NOT NULL, display TEXT DEFAULT '{}' NOT NULL, is_multiple BOOL DEFAULT 0 NOT "
    "NULL, normalized BOOL NOT NULL, UNIQUE(label))",
    "CREATE TABLE preferences (id INTEGER PRIMARY KEY, key TEXT NOT NULL, val TEXT NOT NULL, "
    "UNIQUE(key))",
    "CREATE TABLE annotations (id INTEGER PRIMARY KEY, book INTEGER NOT NULL, format TEXT NOT "
    "NULL COLLATE NOCASE, user_type TEXT NOT NULL, user TEXT NOT NULL, timestamp REAL NOT NULL, "
    "annot_id TEXT NOT NULL, annot_type TEXT NOT NULL, annot_data TEXT NOT NULL, searchable_text "
    "TEXT NOT NULL DEFAULT '', UNIQUE(book, user_type, user, format, annot_type, annot_id))",
    // Calibre's own functions, which plain SQLite lacks: never to be used.
    "CREATE VIEW meta AS SELECT id, title, (SELECT sortconcat(bal.id, name) FROM "
    "books_authors_link AS bal JOIN authors ON(author = authors.id) WHERE book = books.id) "
    "authors FROM books",
};

// Added after a test's rows, as it would fail every insert here.
inline constexpr const char* kCalibreInsertTrigger =
    "CREATE TRIGGER books_insert_trg AFTER INSERT ON books BEGIN UPDATE books SET sort = "
    "title_sort(NEW.title), uuid = uuid4() WHERE id = NEW.id AND sort IS NULL; END";

// Makes {folder}/metadata.db with Calibre's tables, runs the statements
// given, then adds Calibre's insert trigger.
inline void make_calibre_library(const std::string& folder,
                                 const std::vector<std::string>& statements) {
  std::filesystem::create_directories(folder);
  auto db = SqliteDb::open(folder + "/metadata.db", {.read_write = true, .create = true});
  ASSERT_TRUE(db) << db.error().message;
  for (const char* sql : kCalibreSchema) ASSERT_TRUE(db->execute(sql)) << sql;
  for (const std::string& sql : statements) {
    auto done = db->execute(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().message;
  }
  ASSERT_TRUE(db->execute(kCalibreInsertTrigger));
}

// Reads a library that Calibre's own tools made (tools/make-calibre-fixtures)
// and checks what was read against `calibredb list --for-machine` of it.
inline void expect_calibre_library_as_listed(const std::string& folder,
                                             const std::string& listing_path) {
  auto listing = format::parse_json(read_file(listing_path));
  ASSERT_TRUE(listing && listing->is_array()) << listing_path;
  auto db = open_calibre_library(folder);
  ASSERT_TRUE(db) << format::display_format_error(db.error());
  auto columns = read_calibre_custom_columns(*db);
  ASSERT_TRUE(columns);
  auto books = read_calibre_books(*db, *columns);
  ASSERT_TRUE(books) << format::display_format_error(books.error());
  const auto& listed = listing->as_array();
  ASSERT_EQ(books->size(), listed.size());
  std::map<std::string, std::int64_t> column_ids;
  for (const auto& c : *columns) column_ids["*" + c.label] = c.id;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const format::JsonValue& l = listed[i];
    const CalibreBook& b = (*books)[i];
    SCOPED_TRACE(b.title);
    auto text = [&](const char* key) -> std::string {
      const auto* v = l.find(key);
      return v && v->is_string() ? v->as_string() : std::string();
    };
    EXPECT_EQ(static_cast<std::int64_t>(l.find("id")->as_u64()), b.id);
    EXPECT_EQ(text("uuid"), b.uuid.value_or(""));
    EXPECT_EQ(text("title"), b.title);
    std::string authors;
    for (const auto& a : b.authors) authors += (authors.empty() ? "" : " & ") + a.name;
    EXPECT_EQ(text("authors"), authors);
    EXPECT_EQ(text("series"), b.series.value_or(""));
    EXPECT_EQ(text("publisher"), b.publisher.value_or(""));
    EXPECT_EQ(text("comments"), b.comments.value_or(""));
    EXPECT_EQ(l.find("series_index")->number_as_f64(), b.series_index);
    const auto* rating = l.find("rating");
    EXPECT_EQ(rating ? std::optional<std::int64_t>(rating->number_as_f64()) : std::nullopt, b.rating);
    std::set<std::string> tags, listed_tags;
    tags.insert(b.tags.begin(), b.tags.end());
    for (const auto& t : l.find("tags")->as_array()) listed_tags.insert(t.as_string());
    EXPECT_EQ(tags, listed_tags);
    std::vector<std::string> languages;
    for (const auto& t : l.find("languages")->as_array()) languages.push_back(t.as_string());
    EXPECT_EQ(b.languages, languages);
    std::map<std::string, std::string> identifiers, listed_identifiers;
    for (const auto& id : b.identifiers) identifiers[id.type] = id.value;
    for (const auto& m : l.find("identifiers")->as_object())
      listed_identifiers[m.key] = m.value.as_string();
    EXPECT_EQ(identifiers, listed_identifiers);
    // Each format's file, found where the listing says it is.
    std::vector<std::string> files;
    for (const auto& f : b.formats) {
      CalibreFilePath path = calibre_book_file(folder, b, f);
      EXPECT_EQ(path.state, CalibreFilePath::State::Present) << path.path;
      files.push_back(path.path.substr(folder.size() + 1));
    }
    std::vector<std::string> listed_files;
    for (const auto& f : l.find("formats")->as_array()) listed_files.push_back(f.as_string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, listed_files);
    // Custom values as Calibre lists them.
    for (const auto& m : l.as_object()) {
      if (!m.key.starts_with("*") || !column_ids.contains(m.key)) continue;
      const std::int64_t id = column_ids[m.key];
      auto kind = std::find_if(columns->begin(), columns->end(),
                               [&](const auto& c) { return c.id == id; })->kind;
      if (!calibre_column_usable({id, "", "", kind, false})) continue;
      auto found = b.custom.find(id);
      if (m.value.is_string() && m.value.as_string() == "None") {
        EXPECT_FALSE(found != b.custom.end()) << m.key;
        continue;
      }
      ASSERT_TRUE(found != b.custom.end()) << m.key;
      if (m.value.is_bool()) {
        EXPECT_EQ(found->second.integer != 0, m.value.as_bool()) << m.key;
      } else if (m.value.is_number()) {
        EXPECT_EQ(found->second.integer, static_cast<std::int64_t>(m.value.number_as_f64())) << m.key;
      } else if (kind == CalibreColumnKind::Datetime) {
        EXPECT_EQ(calibre_datetime_ms(found->second.text), calibre_datetime_ms(m.value.as_string()))
            << m.key;
      } else {
        EXPECT_EQ(found->second.text, m.value.as_string()) << m.key;
      }
    }
  }
  // What the fixture script put in beside the books.
  auto counts = read_calibre_annotation_counts(*db);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->at(1).highlights, 1u);
  EXPECT_EQ(counts->at(1).bookmarks, 1u);
  auto highlights = read_calibre_highlights(*db, 1);
  ASSERT_TRUE(highlights);
  ASSERT_EQ(highlights->size(), 1u);
  EXPECT_EQ((*highlights)[0].text, "burned all night");
  EXPECT_EQ((*highlights)[0].note, "the light");
  EXPECT_EQ((*highlights)[0].colour, "red");
  EXPECT_EQ((*highlights)[0].spine_name, "story_split_000.html");
  EXPECT_EQ((*highlights)[0].at_ms, calibre_datetime_ms("2024-01-06 08:00:00+00:00"));
  auto plugin = read_kobo_utilities_settings(*db);
  ASSERT_TRUE(plugin);
  EXPECT_EQ(plugin->value(),
            (KoboUtilitiesColumns{"#percent_read", "#last_read", std::nullopt, std::nullopt}));
  const CalibreColumnChoice choice = detect_calibre_columns(*columns, *plugin);
  EXPECT_EQ(choice, (CalibreColumnChoice{.read = column_ids["*read"],
                                         .status = column_ids["*reading_status"],
                                         .percent_read = column_ids["*percent_read"],
                                         .last_read = column_ids["*last_read"],
                                         .subtitle = column_ids["*subtitle"]}));
}

}  // namespace quelp::core::testing
