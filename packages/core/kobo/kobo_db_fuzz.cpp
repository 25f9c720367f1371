// libFuzzer target for Nickel's database: the input is the bytes of a
// KoboReader.sqlite on a Kobo's drive, opened as the sync opens it and read
// as the sync reads it before it writes anything: its version, the
// sideloaded KEPUB rows, the shelves, and the highlights, notes and
// dog-ears. Run with tools/fuzz kobo_db.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "core/fuzz_input.h"
#include "core/kobo/highlights_in.h"
#include "core/kobo/kobo_shelves.h"
#include "core/kobo/library_index.h"
#include "core/kobo/nickel_pass.h"
#include "core/kobo/nickel_read.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelp::core;
  const std::string drive = fuzz::fresh_scratch_folder("drive");
  fuzz::write_whole_file(fuzz::scratch_path("drive/.kobo/version"), "N0\n");
  fuzz::write_whole_file(fuzz::scratch_path("drive/.adds/quelp/settings.json"), "{\"deviceId\": \"kobo-1\"}\n");
  fuzz::write_whole_file(fuzz::scratch_path("drive/.kobo/KoboReader.sqlite"), fuzz::input_text(data, size));
  auto db = open_nickel_db_read_only(drive);
  if (!db) return 0;
  (void)read_sideloaded_kepub_rows(*db);
  (void)read_kobo_shelves(*db);
  std::set<std::string> touched;
  (void)import_kobo_highlights(KoboLibraryIndex{}, drive, nullptr, touched);
  return 0;
}
