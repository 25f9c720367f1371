// What the fuzz targets of Apple Books' two databases share: a data folder
// made from the input and the fixture's other database, read as an import
// reads it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/applebooks/importer.h"
#include "core/applebooks/library.h"
#include "core/epub/cfi.h"
#include "core/fuzz_input.h"

namespace quelp::core::fuzz {

inline constexpr std::string_view applebooks_library_file = "BKLibrary/BKLibrary-1-091020131601.sqlite";
inline constexpr std::string_view applebooks_annotations_file =
    "AEAnnotation/AEAnnotation_v10312011_1727_local.sqlite";

// The input as the database `fuzzed` of a data folder whose other database
// is the fixture's (with its write-ahead log), then the whole reading of the
// library, every asset's annotations and what an import makes of them.
inline void read_applebooks_data(std::string_view input, std::string_view fuzzed, std::string_view other) {
  const std::string data = fresh_scratch_folder("applebooks/data");
  const std::string files = fresh_scratch_folder("applebooks/files");
  const std::string fixtures = std::string(QUELP_FIXTURES) + "/applebooks/data/";
  for (const char* suffix : {"", "-wal"}) {
    const std::string from = fixtures + std::string(other) + suffix;
    if (!std::filesystem::exists(from)) continue;
    std::filesystem::copy_file(from, scratch_path("applebooks/data/" + std::string(other) + suffix));
  }
  write_whole_file(scratch_path("applebooks/data/" + std::string(fuzzed)), input);

  auto library = read_applebooks_library(ApplebooksFolders{data, files}, [](const std::string&) { return 0; });
  if (!library) return;
  for (const ApplebooksAsset& asset : library->assets) {
    (void)applebooks_reading_events(asset);
    auto annotations = read_applebooks_annotations(library->annotations, asset.asset_id);
    if (!annotations) continue;
    for (const ApplebooksAnnotation& annotation : *annotations) {
      (void)applebooks_highlight_color(annotation.style);
      if (annotation.location) (void)parse_epub_cfi(*annotation.location);
    }
  }
}

}  // namespace quelp::core::fuzz
