// libFuzzer target for what an update downloads: the input's first line is
// the text of the checksum file and the rest the release archive (XZ and
// TAR). The checksum is checked, and the program unpacked whatever it says
// (a server may give both parts); the archive's own digest as a checksum
// file always matches it. Run with tools/fuzz release.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/update.h"
#include "core/fuzz_input.h"
#include "core/library/model/scan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelp;
  const auto [checksum, archive] = core::fuzz::first_line_and_rest(core::fuzz::input_text(data, size));
  (void)cli::release_matches_checksum(archive, checksum);
  if (!cli::release_matches_checksum(archive, core::sha256_hex(archive) + "  linux-x86_64.tar.xz\n")) std::abort();
  auto program = cli::program_from_release(archive, cli::UnpackCaps{});
  if (program && program->empty()) std::abort();
  return 0;
}
