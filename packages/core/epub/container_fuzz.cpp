// libFuzzer target for EPUB containers held in memory: the ZIP checks, the
// DRM test, the container and package document, metadata, spine and table
// of contents, and every entry read under a small cap. Run with tools/fuzz
// container.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/epub/mod.h"
#include "core/epub/open_edition.h"
#include "core/epub/opf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelp::core;
  auto archive = open_epub_archive(std::string(reinterpret_cast<const char*>(data), size));
  if (!archive) return 0;
  (void)detect_epub_drm(*archive);
  for (std::size_t i = 0; i < archive->entry_count(); ++i) (void)archive->read(i, 1 << 20);
  auto opf_path = read_epub_rootfile_path(*archive);
  if (!opf_path) return 0;
  auto text = read_epub_xml_entry(*archive, *opf_path);
  if (!text) return 0;
  (void)read_epub_spine(*opf_path, *text);
  auto package = read_opf_package(std::move(*text));
  if (!package) return 0;
  (void)edition_metadata_from_opf(*package);
  (void)read_epub_toc(*archive, *package, *opf_path);
  return 0;
}
