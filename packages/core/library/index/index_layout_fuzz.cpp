// libFuzzer target for the direct reading of the library index: whatever
// text the direct reading takes, the general reading takes too and reads as
// the same index. Run with tools/fuzz index_layout.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/library/disk/index_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelp::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto direct = parse_index_layout(text);
  if (!direct) return 0;
  auto general = parse_index_json(text);
  if (!general || !(*general == *direct)) std::abort();
  return 0;
}
