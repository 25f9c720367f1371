// libFuzzer target for Apple Books' annotation database: the input is the
// bytes of an AEAnnotation database, read beside the fixture's library
// database as an import reads them. Run with tools/fuzz
// applebooks_annotations_db.
#include <cstddef>
#include <cstdint>

#include "core/applebooks/fuzz_databases.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelp::core::fuzz;
  read_applebooks_data(input_text(data, size), applebooks_annotations_file, applebooks_library_file);
  return 0;
}
