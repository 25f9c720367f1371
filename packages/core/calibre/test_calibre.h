// Calibre-shaped libraries for tests (test_schema.h), and the check of a
// library that Calibre's own tools made against their listing of it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/calibre/columns.h"
#include "core/calibre/library.h"
#include "core/calibre/test_schema.h"
#include "core/platform/test_support.h"
#include "format/json.h"
#include "core/sqlite.h"

namespace quelp::core::testing {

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
