// libFuzzer target for the settings file `.quelp/quelp.json`: any input
// reads, its faults as problems. Written back with no change the file reads
// as the same settings, and with `skill` turned over it reads as the same
// settings but that one. Run with tools/fuzz settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/fuzz_input.h"
#include "core/library/disk/fs.h"
#include "core/library/disk/settings.h"
#include "core/platform/file.h"

namespace {

using namespace quelp::core;

bool same_values(LibrarySettings a, LibrarySettings b) {
  a.problems.clear();
  b.problems.clear();
  return a == b;
}

LibrarySettings read_back(const std::string& root) {
  auto bytes = read_regular_file(library_settings_path(root), small_file_cap);
  if (!bytes) std::abort();
  return read_library_settings(*bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::input_text(data, size);
  const LibrarySettings settings = read_library_settings(input);

  const std::string root = fuzz::fresh_scratch_folder("library");
  fuzz::write_whole_file(fuzz::scratch_path("library/.quelp/quelp.json"), input);
  const LibraryRoot library{root};
  if (!write_library_settings(library, settings.version, true, settings, {})) std::abort();
  const LibrarySettings unchanged = read_back(root);
  if (!same_values(unchanged, settings)) std::abort();

  const SettingsEdit turn{{"skill"}, quelp::format::JsonValue(!settings.skill)};
  if (!write_library_settings(library, unchanged.version, true, unchanged, {turn})) std::abort();
  LibrarySettings turned = read_back(root);
  if (turned.skill == settings.skill) std::abort();
  turned.skill = settings.skill;
  if (!same_values(turned, settings)) std::abort();
  return 0;
}
