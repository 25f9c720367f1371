// One USB sync of one Kobo with one library: the checks of both sides, the
// Kobo's logs brought in, then the content steps (highlights, finished
// books, the device key, the library's books sent), the copy of the library's own files on the Kobo,
// and the time of the sync.
//
// The sync holds the library lock of each of the Kobo's device IDs from the
// moment logs move until it ends, so a second sync of the same Kobo waits,
// and every event it writes in the Kobo's name is numbered under that lock.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/kobo/highlights_in.h"
#include "core/kobo/library_copy.h"
#include "core/kobo/send.h"
#include "core/kobo/nickel_pass.h"
#include "format/format_error.h"
#include "format/id.h"

namespace quelp::core {

struct LibraryModel;  // core/library/model/model.h

struct KoboSyncResult {
  std::vector<std::string> logs;  // the brought-in logs
  // Kobo logs holding lines that weren't brought in, with the first
  // refusal's text.
  std::vector<std::pair<std::string, std::string>> refused_logs;
  // Conflict copies of the Kobo's logs in the library that also hold
  // another device's lines, left for the user; relative to the library's
  // root.
  std::vector<std::string> unresolved_copies;
  std::expected<HighlightImportCounts, format::FormatError> highlights = HighlightImportCounts{};
  std::expected<std::vector<std::string>, format::FormatError> finished = std::vector<std::string>{};
  // Not run without the add-on's device ID.
  std::optional<std::expected<bool, format::FormatError>> device_key;
  // Not run without the add-on's device ID. Its `removed` list names the
  // book files the send took off the Kobo.
  std::optional<std::expected<KoboSendResult, format::FormatError>> send;
  // What writing the reader's database did, or why it wasn't written.
  std::optional<NickelSyncResult> database;
  std::optional<format::FormatError> database_error;
  // Why the content steps didn't run when the add-on's settings file is
  // there but can't be read; the three steps then carry no error of their
  // own.
  std::optional<format::FormatError> settings_error;
  bool content_ran = false;
  LibraryCopyCounts copied;
  // Book folders whose logs changed, as full paths.
  std::set<std::string> changed_folders;
};

struct KoboSyncInput {
  std::string library_root;
  std::string drive;
  std::string backups;      // the per-user folder of database backups
  std::string kepub_cache;  // the per-user KEPUB cache
  format::DeviceId this_device;
  // The library as this command opened it, when it was; the sync's reading
  // steps take what it still holds instead of reading the library again.
  const LibraryModel *library = nullptr;
};

// "The Quelp mod hasn't run on this Kobo yet: open a book on it first."
format::FormatError kobo_mod_not_run();

// The refusal of a Kobo one of whose IDs is this machine's or a registered
// device's that isn't a Kobo; the hint is kForeignKoboIdHint.
std::optional<std::string> foreign_kobo_id_message(const KoboSyncInput &input,
                                                   const std::vector<format::DeviceId> &ids);
inline constexpr std::string_view kForeignKoboIdHint =
    "Reinstall Quelp for Kobo on it, so that it gets an ID of its own.";

std::expected<KoboSyncResult, format::FormatError> sync_kobo(const KoboSyncInput &input);

// Only steps 1 to 6 of a sync: the checks, the Kobo's logs and the fold of
// their conflict copies; for `devices remove`, which brings the logs in
// before it deletes anything.
std::expected<KoboSyncResult, format::FormatError> bring_kobo_logs_in(const KoboSyncInput &input);

}  // namespace quelp::core
