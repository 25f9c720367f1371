// libFuzzer target for the answers of Apple's public book search, as the
// look-up reads them: the input holds the answers of its roads, separated
// by lines "----": a search among audiobooks, a look-up by ISBN. Run with
// tools/fuzz applebooks_answers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/fetch/applebooks.h"
#include "core/fetch/fuzz_answers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelp::core;
  static const AppleBooksProvider provider("http://itunes.test", "http://itunes.test");
  fuzz::look_up_from_answers(provider, fuzz::input_text(data, size), [](std::string_view url) -> std::size_t {
    return url.find("/search?") != std::string_view::npos ? 0 : 1;
  });
  return 0;
}
