// Apple Books-shaped data folders for tests: the two databases under their
// real file names, their tables declared with Core Data's column types, in
// WAL mode, as a Mac's data folder holds them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/platform/test_support.h"
#include "core/sqlite.h"

namespace quelp::core::testing {

inline constexpr const char* kApplebooksLibraryFile = "BKLibrary/BKLibrary-1-091020131601.sqlite";
inline constexpr const char* kApplebooksAnnotationFile = "AEAnnotation/AEAnnotation_v10312011_1727_local.sqlite";

inline const std::vector<std::string>& applebooks_library_schema() {
  static const std::vector<std::string> schema = {
      "CREATE TABLE ZBKLIBRARYASSET (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, "
      "ZISFINISHED INTEGER, ZISSAMPLE INTEGER, ZDATEFINISHED TIMESTAMP, ZLASTOPENDATE TIMESTAMP, "
      "ZREADINGPROGRESS FLOAT, ZASSETID VARCHAR, ZAUTHOR VARCHAR, ZDATASOURCEIDENTIFIER VARCHAR, "
      "ZPATH VARCHAR, ZTITLE VARCHAR)",
      "CREATE TABLE ZBKCOLLECTION (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, "
      "ZDELETEDFLAG INTEGER, ZCOLLECTIONID VARCHAR, ZTITLE VARCHAR)",
      "CREATE TABLE ZBKCOLLECTIONMEMBER (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, "
      "ZCOLLECTION INTEGER, ZASSETID VARCHAR)",
  };
  return schema;
}

inline const std::vector<std::string>& applebooks_annotation_schema() {
  static const std::vector<std::string> schema = {
      "CREATE TABLE ZAEANNOTATION (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, "
      "ZANNOTATIONDELETED INTEGER, ZANNOTATIONSTYLE INTEGER, ZANNOTATIONTYPE INTEGER, "
      "ZANNOTATIONCREATIONDATE TIMESTAMP, ZANNOTATIONMODIFICATIONDATE TIMESTAMP, "
      "ZANNOTATIONASSETID VARCHAR, ZANNOTATIONLOCATION VARCHAR, ZANNOTATIONNOTE VARCHAR, "
      "ZANNOTATIONSELECTEDTEXT VARCHAR)",
  };
  return schema;
}

// Makes (or opens) a WAL-mode database and runs the statements on it. The
// connection is returned so a test can keep writing while it stays open.
inline SqliteDb make_applebooks_database(const std::string& path, const std::vector<std::string>& statements) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  SqliteOpenOptions options;
  options.read_write = true;
  options.create = true;
  auto db = SqliteDb::open(path, options);
  EXPECT_TRUE(db) << db.error().message;
  if (!db) return {};
  EXPECT_TRUE(db->execute("PRAGMA journal_mode=WAL"));
  for (const std::string& sql : statements) {
    auto done = db->execute(sql);
    EXPECT_TRUE(done) << sql << ": " << done.error().message;
  }
  return std::move(*db);
}

// A data folder with both databases, the schema followed by the rows; the
// connections are closed (checkpointed) before it returns.
inline void make_applebooks_data(const std::string& data_folder, const std::vector<std::string>& library_rows,
                                 const std::vector<std::string>& annotation_rows) {
  std::vector<std::string> library = applebooks_library_schema();
  library.insert(library.end(), library_rows.begin(), library_rows.end());
  std::vector<std::string> annotations = applebooks_annotation_schema();
  annotations.insert(annotations.end(), annotation_rows.begin(), annotation_rows.end());
  make_applebooks_database(data_folder + "/" + kApplebooksLibraryFile, library);
  make_applebooks_database(data_folder + "/" + kApplebooksAnnotationFile, annotations);
}

}  // namespace quelp::core::testing
