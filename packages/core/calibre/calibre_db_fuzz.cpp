// libFuzzer target for Calibre's database: the input is the bytes of a
// metadata.db, opened as an import opens one and read as an import reads
// it: custom columns, books with their values, annotations and highlights,
// the Kobo Utilities plugin's settings, the columns an import would choose,
// each book's reading, metadata and file paths. Run with tools/fuzz
// calibre_db.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/calibre/columns.h"
#include "core/calibre/library.h"
#include "core/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelp::core;
  const std::string folder = fuzz::fresh_scratch_folder("calibre");
  fuzz::write_whole_file(folder + "/metadata.db", fuzz::input_text(data, size));
  auto db = open_calibre_library(folder);
  if (!db) return 0;
  auto columns = read_calibre_custom_columns(*db);
  if (!columns) return 0;
  auto plugin = read_kobo_utilities_settings(*db);
  const CalibreColumnChoice choice = detect_calibre_columns(*columns, plugin ? *plugin : std::nullopt);
  (void)read_calibre_annotation_counts(*db);
  auto books = read_calibre_books(*db, *columns);
  if (!books) return 0;
  for (std::size_t i = 0; i < books->size() && i < 16; ++i) {
    const CalibreBook& book = (*books)[i];
    (void)read_calibre_highlights(*db, book.id);
    (void)calibre_book_reading(book, choice, {});
    (void)calibre_book_metadata(book, std::nullopt, [](std::int64_t) -> std::int16_t { return 60; });
    for (const CalibreFormat& format : calibre_importable_files(book.formats))
      (void)calibre_book_file(folder, book, format);
    (void)calibre_cover_file(folder, book);
  }
  return 0;
}
