// libFuzzer target for the image signature table, header readers and decoders.
// Run with tools/fuzz image.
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
