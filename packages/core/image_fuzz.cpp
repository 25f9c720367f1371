// libFuzzer target for the image signature table, header readers and decoders.
// Build and run (from the repository root; clang 16, since clang 14 cannot
// build std::expected of non-trivial types, with the concepts level that
// libstdc++'s <expected> checks for):
//   clang++-16 -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined \
//     -Wno-macro-redefined -D__cpp_concepts=202002L -Ipackages \
//     packages/core/image_fuzz.cpp packages/core/image.cpp \
//     -ljpeg -lpng -lgif -lwebp -lwebpdemux -lz -lfmt -o /tmp/image_fuzz
//   mkdir -p /tmp/image_corpus  # new inputs go to the first folder
//   /tmp/image_fuzz -max_len=65536 -rss_limit_mb=4096 /tmp/image_corpus tests/fixtures/images
#include "core/image.h"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelp::core;
  std::span<const std::uint8_t> bytes(data, size);
  (void)sniff_image_format(bytes);
  auto header = read_image_header(bytes);
  auto image = decode_image(bytes);
  if (image) {
    // What decodes must match its header and encode again; small images only,
    // so that the run stays quick.
    if (!header || header->width != image->width || header->height != image->height ||
        header->layout != image->layout) {
      __builtin_trap();
    }
    if (image->pixels.size() <= 1 << 16) {
      if (!encode_png(*image) || !encode_jpeg(*image)) __builtin_trap();
    }
  }
  return 0;
}
