// The published layout of Calibre's metadata.db, for tests and benchmarks
// that make Calibre-shaped libraries: its base tables, and a view and a
// trigger that call Calibre's own SQL functions, as a real library has.
#pragma once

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

}  // namespace quelp::core::testing
