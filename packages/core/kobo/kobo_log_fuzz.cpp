// libFuzzer target for the logs that the add-on and its KOReader plug-in
// write on a Kobo, as the sync brings them into a library: the input is the
// log of both devices in the Kobo's own folder, in a book's folder that the
// library has, and in one that it hasn't. After the logs are brought in,
// the library's logs read and fold. Run with tools/fuzz kobo_log.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/fuzz_input.h"
#include "core/kobo/device_logs.h"
#include "core/kobo/device_state.h"
#include "core/library/read/folder_logs.h"
#include "core/format_helpers.h"
#include "core/library/disk/fs.h"
#include "format/id.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelp::core;
  static const std::vector<quelp::format::DeviceId> ids{*quelp::format::parse_device_id("phone"),
                                                        *quelp::format::parse_device_id("laptop")};
  const std::string_view input = fuzz::input_text(data, size);
  const std::string drive = fuzz::fresh_scratch_folder("drive");
  const std::string root = fuzz::fresh_scratch_folder("library");
  fuzz::fresh_scratch_folder("library/Book/.quelp");
  fuzz::write_whole_file(fuzz::scratch_path("drive/.kobo/version"), "N0\n");
  for (const char* folder : {"drive/quelp/.quelp/", "drive/quelp/Book/.quelp/", "drive/quelp/Gone/.quelp/"})
    for (const auto& id : ids)
      fuzz::write_whole_file(fuzz::scratch_path(std::string(folder) + std::string(id.view()) + ".jsonl"), input);

  (void)read_kobo_device_state(drive);
  (void)log_book_id(drive + "/quelp/Book/.quelp/phone.jsonl");
  const LibraryRoot library{root};
  if (!bring_in_device_logs(library, drive, ids)) return 0;
  (void)fold_events_into_state(read_library_event_logs(root));
  return 0;
}
