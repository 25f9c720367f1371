// libFuzzer target for the JSON reader and writers: any input either fails
// with a positioned error or reads into a value that both writers write back
// as text that reads into the same value.
// Build and run (from the repository root; clang 16, since clang 14 cannot
// build std::expected of non-trivial types, with the concepts level that
// libstdc++'s <expected> checks for):
//   clang++-16 -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined \
//     -Wno-macro-redefined -D__cpp_concepts=202002L -Ipackages \
//     packages/format/json_fuzz.cpp packages/format/json.cpp \
//     packages/format/json_read.cpp packages/format/json_write.cpp \
//     packages/format/format_error.cpp packages/format/utf8.cpp -o /tmp/json_fuzz
//   /tmp/json_fuzz -max_len=4096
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
