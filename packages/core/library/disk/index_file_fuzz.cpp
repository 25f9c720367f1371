// libFuzzer target for the index reader: whatever parses must write out and
// read back as the same index. Run with tools/fuzz index_file.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/library/disk/index_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelp::core;
  auto index = parse_index_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!index) return 0;
  // Positions that are not finite are written as null and read as absent.
  for (auto& [id, book] : index->books)
    for (auto& [eid, edition] : book.editions)
      for (auto& series : edition.metadata.series)
        if (series.position && !std::isfinite(*series.position)) series.position.reset();
  auto again = parse_index_text(index_file_text(*index));
  if (!again || !(*again == *index)) __builtin_trap();
  return 0;
}
