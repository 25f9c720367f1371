// libFuzzer target for the CFI reader: the input's first line is read as a
// CFI and as a content path, and the rest as the XHTML document the path is
// walked through. Run with tools/fuzz cfi.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/epub/cfi.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelp::core;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line = input.find('\n');
  const std::string_view cfi = input.substr(0, line);
  const std::string_view xhtml = line == std::string_view::npos ? std::string_view() : input.substr(line + 1);
  if (auto parsed = parse_epub_cfi(cfi)) (void)walk_xhtml_cfi_path(xhtml, parsed->content);
  if (auto path = parse_cfi_content_path(cfi)) (void)walk_xhtml_cfi_path(xhtml, *path);
  (void)media_type_of_extension(cfi);
  return 0;
}
