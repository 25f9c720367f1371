// libFuzzer target for the JSON reader and writers: any input either fails
// with a positioned error or reads into a value that both writers write back
// as text that reads into the same value. Run with tools/fuzz json.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "format/json.h"
#include "format/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelp::format;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)to_utf8_lossy(text);
  const auto value = parse_json(text);
  if (!value) {
    if (!value.error().has_position() || value.error().column > size) std::abort();
    return 0;
  }
  for (const bool pretty : {false, true}) {
    for (const auto floats : {JsonFloatLayout::Canonical, JsonFloatLayout::NoPlusExponent}) {
      const std::string written = to_json(*value, JsonWriteOptions{floats, pretty});
      const auto back = parse_json(written);
      if (!back || !(*back == *value)) std::abort();
    }
  }
  return 0;
}
