// The plan of a Calibre import (what `quelp import --dry-run "Calibre
// Library"` works out) over a Calibre library of 10,000 books against a
// 10,000-book library held in memory as its index holds it: opening
// metadata.db, reading every table, the columns and the plugin's settings,
// the already-imported index, and matching every Calibre book against the
// library's books. The Calibre library is written once, before timing, in
// Calibre's own schema; its insert trigger calls Calibre's SQL functions,
// so the generator gives each row the sort title and uuid those functions
// would have made and adds the trigger after the rows, as a real library
// holds it. A third of the Calibre books look like a book of the library.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/commands/calibre_import.h"
#include "core/calibre/test_schema.h"
#include "core/library/changes/import.h"
#include "core/sqlite.h"
#include "format/json.h"
#include "indexed_library.h"

namespace {

using namespace quelp;

constexpr std::uint64_t book_count = 10'000;

std::string title_of(std::uint64_t n) { return "The Quiet Harbour of Book " + std::to_string(n); }
std::string author_of(std::uint64_t n) { return "Ann Author " + std::to_string(n % 2'000); }

format::Metadata library_metadata(std::uint64_t n) {
  format::Metadata m;
  m.title = title_of(n);
  m.creators.push_back(format::Creator{author_of(n), {"aut"}, std::nullopt});
  m.identifiers["isbn"] = "978" + std::to_string(1'000'000'000 + n);
  return m;
}

// A uuid-shaped text of the number, as Calibre's uuid4() would give one.
std::string uuid_of(std::uint64_t n) {
  char text[40];
  std::snprintf(text, sizeof text, "%08llx-0000-4000-8000-%012llx", static_cast<unsigned long long>(n),
                static_cast<unsigned long long>(n * 7919));
  return text;
}

void check(const core::SqliteResult<void> &done) {
  if (!done) {
    std::fprintf(stderr, "calibre_plan_bench: %s\n", done.error().message.c_str());
    std::abort();
  }
}

// Calibre book n is library book 3n for a third of them (the same title and
// author), else a book of its own; every one has an EPUB, tags, an ISBN, a
// language, and some a rating, a series and reading columns.
void write_calibre_library(const std::string &folder, std::uint64_t books) {
  std::filesystem::create_directories(folder);
  auto db = core::SqliteDb::open(folder + "/metadata.db", {.read_write = true, .create = true});
  if (!db) std::abort();
  for (const char *sql : core::testing::kCalibreSchema) check(db->execute(sql));
  check(db->execute("BEGIN"));
  check(db->execute("INSERT INTO languages (id, lang_code) VALUES (1, 'eng')"));
  check(db->execute("INSERT INTO tags (id, name) VALUES (1, 'Sea'), (2, 'Classic')"));
  check(db->execute("INSERT INTO series (id, name, sort) VALUES (1, 'Tides', 'Tides')"));
  check(db->execute(
      "INSERT INTO custom_columns (id, label, name, datatype, normalized) VALUES (1, 'read', 'Read', 'bool', 0), "
      "(2, 'percent_read', 'Percent read', 'int', 0)"));
  check(db->execute("CREATE TABLE custom_column_1 (id INTEGER PRIMARY KEY, book INTEGER, value BOOL, UNIQUE(book))"));
  check(db->execute("CREATE TABLE custom_column_2 (id INTEGER PRIMARY KEY, book INTEGER, value INTEGER, UNIQUE(book))"));
  for (int r = 1; r <= 10; ++r) check(db->execute("INSERT INTO ratings (id, rating) VALUES (" + std::to_string(r) + ", " + std::to_string(r) + ")"));
  auto run = [&](const std::string &sql, auto &&bind) {
    auto statement = db->prepare(sql);
    if (!statement) std::abort();
    bind(*statement);
    check(statement->run());
  };
  for (std::uint64_t i = 1; i <= books; ++i) {
    const std::uint64_t n = i % 3 == 0 ? i : 100'000 + i;
    const std::string title = title_of(n);
    const auto id = static_cast<std::int64_t>(i);
    const std::string path = "Author/" + title + " (" + std::to_string(i) + ")";
    run("INSERT INTO books (id, title, sort, uuid, path, pubdate, has_cover) VALUES (?1, ?2, ?3, ?4, ?5, "
        "'2001-02-03 00:00:00+00:00', 0)",
        [&](core::SqliteStatement &s) {
          (void)s.bind_int(1, id);
          (void)s.bind_text(2, title);
          (void)s.bind_text(3, title.substr(4) + ", The");
          (void)s.bind_text(4, uuid_of(i));
          (void)s.bind_text(5, path);
        });
    run("INSERT OR IGNORE INTO authors (id, name, sort) VALUES (?1, ?2, ?2)", [&](core::SqliteStatement &s) {
      (void)s.bind_int(1, static_cast<std::int64_t>(n % 2'000 + 1));
      (void)s.bind_text(2, author_of(n));
    });
    run("INSERT INTO books_authors_link (book, author) VALUES (?1, ?2)", [&](core::SqliteStatement &s) {
      (void)s.bind_int(1, id);
      (void)s.bind_int(2, static_cast<std::int64_t>(n % 2'000 + 1));
    });
    run("INSERT INTO data (book, format, uncompressed_size, name) VALUES (?1, 'EPUB', 1000, ?2)",
        [&](core::SqliteStatement &s) {
          (void)s.bind_int(1, id);
          (void)s.bind_text(2, title);
        });
    run("INSERT INTO identifiers (book, type, val) VALUES (?1, 'isbn', ?2)", [&](core::SqliteStatement &s) {
      (void)s.bind_int(1, id);
      (void)s.bind_text(2, "978" + std::to_string(1'000'000'000 + n));
    });
    run("INSERT INTO books_languages_link (book, lang_code, item_order) VALUES (?1, 1, 0)",
        [&](core::SqliteStatement &s) { (void)s.bind_int(1, id); });
    run("INSERT INTO books_tags_link (book, tag) VALUES (?1, ?2)", [&](core::SqliteStatement &s) {
      (void)s.bind_int(1, id);
      (void)s.bind_int(2, static_cast<std::int64_t>(i % 2 + 1));
    });
    run("INSERT INTO comments (book, text) VALUES (?1, '<p>A tale of the sea.</p>')",
        [&](core::SqliteStatement &s) { (void)s.bind_int(1, id); });
    if (i % 4 == 0) {
      run("INSERT INTO books_ratings_link (book, rating) VALUES (?1, ?2)", [&](core::SqliteStatement &s) {
        (void)s.bind_int(1, id);
        (void)s.bind_int(2, static_cast<std::int64_t>(i % 10 + 1));
      });
      run("INSERT INTO books_series_link (book, series) VALUES (?1, 1)",
          [&](core::SqliteStatement &s) { (void)s.bind_int(1, id); });
      run("INSERT INTO custom_column_1 (book, value) VALUES (?1, 1)", [&](core::SqliteStatement &s) { (void)s.bind_int(1, id); });
      run("INSERT INTO custom_column_2 (book, value) VALUES (?1, ?2)", [&](core::SqliteStatement &s) {
        (void)s.bind_int(1, id);
        (void)s.bind_int(2, static_cast<std::int64_t>(i % 100));
      });
    }
  }
  check(db->execute("COMMIT"));
  check(db->execute(core::testing::kCalibreInsertTrigger));
}

class CalibreLibrary {
 public:
  CalibreLibrary() {
    char name[] = "/tmp/quelp-calibre-bench-XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    folder_ = std::string(name) + "/Calibre Library";
    write_calibre_library(folder_, book_count);
  }
  ~CalibreLibrary() {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(folder_).parent_path(), ignored);
  }
  const std::string &folder() const { return folder_; }

 private:
  std::string folder_;
};

void BM_PlanOf10000CalibreBooksAgainst10000Books(benchmark::State &state) {
  const CalibreLibrary calibre;
  core::LibraryModel library = bench::indexed_library(book_count, library_metadata);
  cli::ImportArgs args;
  args.dry_run = true;
  args.paths = {calibre.folder()};
  std::string plan;
  for (auto _ : state) {
    std::vector<std::string> documents;
    auto road = cli::import_calibre_library(library, calibre.folder(), args, cli::OutputMode::Json, &documents);
    if (!road || documents.size() != 1) {
      state.SkipWithError("the road failed");
      break;
    }
    plan = std::move(documents.front());
  }
  // The counts the plan gives, so a change that matches less shows.
  if (auto json = format::parse_json(plan)) {
    state.counters["importable"] = static_cast<double>(json->find("importable")->as_u64());
    state.counters["merging"] = static_cast<double>(json->find("merging")->as_array().size());
  }
}
BENCHMARK(BM_PlanOf10000CalibreBooksAgainst10000Books)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
