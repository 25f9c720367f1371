// libFuzzer target for the ZIP reader and the rewriting built on it. Any
// input opens or is refused; every entry of an archive that opens reads
// under a cap or fails with a message. The archive rewritten as the
// write-back rewrites one (each entry copied as it stands, and the entries
// that read given their own bytes again) opens again with the same names in
// the same order and the same contents. Run with tools/fuzz zip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "zip/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelp::zip;
  constexpr std::uint64_t cap = 1 << 20;
  auto archive = ZipArchive::open_bytes(std::string(reinterpret_cast<const char*>(data), size));
  if (!archive) {
    if (archive.error().message.empty()) std::abort();
    return 0;
  }
  std::vector<std::optional<std::string>> contents;
  for (std::size_t i = 0; i < archive->entry_count(); ++i) {
    if (archive->find(archive->entry(i).name) != i) std::abort();
    auto bytes = archive->read(i, cap);
    if (!bytes && bytes.error().message.empty()) std::abort();
    contents.push_back(bytes ? std::optional(std::move(*bytes)) : std::nullopt);
  }

  ZipWriter writer;
  for (std::size_t i = 0; i < archive->entry_count(); ++i) {
    auto copied = i % 2 == 1 && contents[i] ? writer.replace_content(*archive, i, *contents[i])
                                            : writer.copy_raw(*archive, i);
    if (!copied) return 0;
  }
  auto written = writer.finish();
  if (!written) return 0;
  auto again = ZipArchive::open_bytes(std::move(*written));
  if (!again || again->entry_count() != archive->entry_count()) std::abort();
  for (std::size_t i = 0; i < archive->entry_count(); ++i) {
    if (again->entry(i).name != archive->entry(i).name) std::abort();
    if (!contents[i]) continue;
    auto bytes = again->read(i, cap);
    if (!bytes || *bytes != *contents[i]) std::abort();
  }
  return 0;
}
