// libFuzzer target for the files a Kobo's drive holds for the sync: the
// input is written as each of them at once (the add-on's settings.json,
// kepubs.json, collections.json, renewed.json, details.json and
// highlights.json, the Kobo's .kobo/version, Calibre's device list
// metadata.calibre and KOReader's settings), and each is read. The records
// the sync writes back read as what was written: the KEPUB record, the
// collections snapshot, the renewed books and the details; and a setting
// set in settings.json reads back with every other key kept. Run with
// tools/fuzz kobo_addon_files.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/fuzz_input.h"
#include "core/kobo/addon_records.h"
#include "core/kobo/book_state.h"
#include "core/kobo/device_state.h"
#include "core/kobo/kobo_shelves.h"
#include "core/kobo/library_index.h"
#include "format/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelp::core;
  using quelp::format::JsonValue;
  const std::string_view input = fuzz::input_text(data, size);
  const std::string drive = fuzz::fresh_scratch_folder("drive");
  const std::string addon = drive + "/.adds/quelp";
  for (const char* name : {".kobo/version", ".adds/quelp/settings.json", ".adds/quelp/kepubs.json",
                           ".adds/quelp/collections.json", ".adds/quelp/renewed.json", ".adds/quelp/details.json",
                           ".adds/quelp/highlights.json", "metadata.calibre", ".adds/koreader/settings/quelp.lua"})
    fuzz::write_whole_file(fuzz::scratch_path(std::string("drive/") + name), input);

  (void)read_kobo_device_state(drive);
  (void)kobo_device_id(drive);
  (void)koreader_device_id_in(input);
  (void)read_kobo_book_state(drive);
  (void)read_collections_snapshot(drive);
  (void)read_given_highlights(addon + "/highlights.json");
  const CalibreDeviceMetadata calibre = read_calibre_device_metadata(drive);
  for (const auto& [path, uuid] : calibre.uuid_by_path) (void)calibre_uuid_of_path(calibre, path);

  const KepubsRecord kepubs = parse_kepubs_record(input);
  if (parse_kepubs_record(kepubs_json_text(kepubs)) != kepubs) std::abort();
  if (auto snapshot = parse_collections_snapshot(input)) {
    auto again = parse_collections_snapshot(collections_snapshot_text(*snapshot));
    if (!again || !(*again == *snapshot)) std::abort();
  }
  const auto renewed = read_renewed(addon);
  fuzz::write_whole_file(addon + "/renewed.json", renewed_json_text(renewed));
  if (read_renewed(addon) != renewed) std::abort();
  const auto details = read_details(addon);
  fuzz::write_whole_file(addon + "/details.json", details_json_text(details));
  if (read_details(addon) != details) std::abort();

  auto settings = read_kobo_settings(drive);
  const std::uint64_t sequence = read_last_sequence(drive) + 1;
  if (!write_kobo_setting(drive, "lastSequence", JsonValue(sequence))) std::abort();
  if (read_last_sequence(drive) != sequence) std::abort();
  settings.insert_or_assign("lastSequence", JsonValue(sequence));
  if (!(read_kobo_settings(drive) == settings)) std::abort();
  return 0;
}
