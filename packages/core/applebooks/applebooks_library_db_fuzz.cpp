// libFuzzer target for Apple Books' library database: the input is the
// bytes of a BKLibrary database, read beside the fixture's annotation
// database as an import reads them. Run with tools/fuzz applebooks_library_db.
#include <cstddef>
#include <cstdint>

#include "core/applebooks/fuzz_databases.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelp::core::fuzz;
  read_applebooks_data(input_text(data, size), applebooks_library_file, applebooks_annotations_file);
  return 0;
}
