// libFuzzer target for package documents and tables of contents as text:
// the package model, its metadata, the spine pass and the NCX reader. Run
// with tools/fuzz opf.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/epub/open_edition.h"
#include "core/epub/opf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelp::core;
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)read_epub_spine("OEBPS/content.opf", text);
  (void)read_ncx_entries(text, "OEBPS/toc.ncx");
  auto package = read_opf_package(text);
  if (package) {
    (void)edition_metadata_from_opf(*package);
    (void)is_fixed_layout(*package);
    (void)manifest_items(*package);
  }
  return 0;
}
