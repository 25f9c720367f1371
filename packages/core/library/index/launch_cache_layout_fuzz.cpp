// libFuzzer target for the direct reading of the launch cache: whatever
// text the direct reading takes, the general reading takes too and reads as
// the same cache. Run with tools/fuzz launch_cache_layout.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/library/index/launch_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelp::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto direct = parse_launch_cache_layout(text);
  if (!direct) return 0;
  auto general = parse_launch_cache_json(text);
  if (!general || !(*general == *direct)) std::abort();
  return 0;
}
