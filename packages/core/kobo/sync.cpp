#include "core/kobo/sync.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "core/kobo/device_key.h"
#include "core/kobo/send.h"
#include "core/kobo/device_logs.h"
#include "core/kobo/drive_listing.h"
#include "core/kobo/device_state.h"
#include "core/kobo/finished_in.h"
#include "core/kobo/library_books.h"
#include "core/kobo/library_index.h"
#include "core/kobo/nickel_writer.h"
#include "core/library/read/folder_logs.h"
#include "core/format_helpers.h"
#include "core/kobo/kobo_status.h"
#include "core/library/disk/lock.h"
#include "core/library/model/scan.h"
#include "core/library/model/state.h"
#include "core/platform/clock.h"
#include "core/platform/memory.h"
#include "core/platform/path.h"
#include "format/result.h"

namespace quelp::core {

namespace {

using format::FormatError;

struct HeldLock {
  std::unique_ptr<LibraryLock> lock;
  std::optional<LibraryLock::Hold> hold;
};

struct Prepared {
  KoboDeviceState state;
  std::vector<format::DeviceId> ids;
  std::optional<format::DeviceId> addon;
  std::vector<HeldLock> locks;  // one per ID, in the order of `ids`
  // The library read for the add-on's ID once its logs are in, shared by
  // the steps after.
  std::optional<KoboLibraryBooks> books;
  // The book folders whose conflict copies were folded, as full paths.
  std::set<std::string> folded;
  // The drive's copy of the library as walked since anything was written
  // to it: each ID's logs are brought in from this walk, and the library
  // copy takes it while nothing was written there since.
  std::optional<DriveTree> drive;
};

}  // namespace

std::optional<std::string> foreign_kobo_id_message(const KoboSyncInput &input,
                                                   const std::vector<format::DeviceId> &ids) {
  // A Kobo that claims this machine's ID, or a registered computer's or
  // phone's, would write events in that device's name.
  LibraryState library = fold_events_into_state(read_library_event_logs(input.library_root));
  for (const format::DeviceId &id : ids) {
    std::optional<std::string> whose;
    if (id == input.this_device) {
      whose = "this machine";
    } else if (auto registered = library.registered_devices.find(id);
               registered != library.registered_devices.end() && registered->second.platform != "nickel" &&
               registered->second.platform != "koreader") {
      whose = device_display_name(library, id);
    }
    if (whose)
      return "The Kobo at " + input.drive + " uses the ID " + std::string(id.view()) + ", which is " + *whose +
             "'s in this library";
  }
  return std::nullopt;
}

namespace {

std::expected<Prepared, FormatError> check_and_lock(const KoboSyncInput &input) {
  struct stat st;
  if (::stat(join_path(input.library_root, ".quelp/quelp.json").c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(FormatError::message("There's no Quelp library at " + input.library_root + "."));
  // The sync doesn't show the Kobo's model, so its logs aren't searched for it.
  std::optional<KoboDeviceState> state = read_kobo_device_state(input.drive, false);
  if (!state) return std::unexpected(FormatError::message(input.drive + " isn't a Kobo."));
  Prepared prepared{*state, {}, {}, {}, {}, {}, {}};
  // An add-on ID that is given but isn't a device ID ends the sync before
  // anything moves.
  if (state->addon_device_id) {
    format::DeviceId id = TRY(format::parse_device_id(*state->addon_device_id));
    prepared.addon = id;
    prepared.ids.push_back(std::move(id));
  }
  if (state->koreader_device_id)
    if (auto id = format::parse_device_id(*state->koreader_device_id))
      if (std::ranges::find(prepared.ids, *id) == prepared.ids.end()) prepared.ids.push_back(*id);

  if (std::optional<std::string> claim = foreign_kobo_id_message(input, prepared.ids))
    return std::unexpected(FormatError::message(*claim));
  for (const format::DeviceId &id : prepared.ids) {
    auto lock = LibraryLock::open_for_user(input.library_root, id.view());
    if (!lock) return std::unexpected(std::move(lock).error());
    HeldLock held{std::make_unique<LibraryLock>(std::move(*lock)), std::nullopt};
    auto hold = held.lock->hold();
    if (!hold) return std::unexpected(std::move(hold).error());
    held.hold.emplace(std::move(*hold));
    prepared.locks.push_back(std::move(held));
  }
  return prepared;
}

std::expected<void, FormatError> move_logs(const KoboSyncInput &input, Prepared &prepared, KoboSyncResult &result) {
  for (std::size_t i = 0; i < prepared.ids.size(); ++i) {
    LibraryRoot root{input.library_root, prepared.locks[i].lock.get()};
    if (!prepared.drive) prepared.drive = walk_drive_folder(input.drive, kKoboBooksFolder);
    BroughtInLogs brought = TRY(bring_in_device_logs(root, input.drive, {prepared.ids[i]}, &*prepared.drive));
    if (brought.drive_changed) prepared.drive.reset();
    for (std::string &log : brought.logs) {
      std::string rel = log.substr(0, log.find(" (moved;"));
      std::optional<std::string> quelp = path_parent(rel);
      std::optional<std::string> book = quelp ? path_parent(*quelp) : std::nullopt;
      if (book) result.changed_folders.insert(book->empty() ? input.library_root : join_path(input.library_root, *book));
      result.logs.push_back(std::move(log));
    }
    for (auto &refused : brought.refused) result.refused_logs.push_back(std::move(refused));
  }
  if (prepared.addon) {
    LibraryRoot root{input.library_root, prepared.locks.front().lock.get()};
    // Walked after the logs came in: a log of a book moved away can make
    // its old folder again. The open's library stands for the walk where
    // the logs came into folders it had found, which are read again.
    prepared.books.emplace(input.library_root, *prepared.addon);
    if (input.library) prepared.books->take_from(*input.library, result.changed_folders);
    std::vector<std::string> kept =
        TRY(fold_kobo_log_conflict_copies(root, input.drive, *prepared.addon, prepared.books->book_folders(),
                                          &prepared.folded, input.library, result.changed_folders));
    prepared.books->written(prepared.folded);
    for (const std::string &copy : kept) result.unresolved_copies.push_back(path_relative_to(input.library_root, copy));
  }
  return {};
}

std::vector<std::string> id_texts(const std::vector<format::DeviceId> &ids) {
  std::vector<std::string> texts;
  for (const format::DeviceId &id : ids) texts.emplace_back(id.view());
  return texts;
}

}  // namespace

FormatError kobo_mod_not_run() {
  return FormatError::message("The Quelp mod hasn't run on this Kobo yet: open a book on it first.");
}

std::expected<KoboSyncResult, FormatError> bring_kobo_logs_in(const KoboSyncInput &input) {
  Prepared prepared = TRY(check_and_lock(input));
  KoboSyncResult result;
  TRY_VOID(move_logs(input, prepared, result));
  return result;
}

std::expected<KoboSyncResult, FormatError> sync_kobo(const KoboSyncInput &input) {
  Prepared prepared = TRY(check_and_lock(input));
  KoboSyncResult result;
  TRY_VOID(move_logs(input, prepared, result));

  if (!prepared.addon) {
    if (std::optional<std::string> why = kobo_settings_problem(input.drive)) {
      // The add-on may well have run: its ID is in a file that can't be
      // read, which is said once for the steps that need it.
      result.settings_error = FormatError::message(
          "Quelp for Kobo's settings file " + join_path(input.drive, kKoboSettingsFile) + " can't be read (" + *why +
          "), so the Kobo's highlights, finished books, books and reader weren't synced.");
    } else {
      result.highlights = std::unexpected(kobo_mod_not_run());
      result.finished = std::unexpected(kobo_mod_not_run());
      result.database_error = kobo_mod_not_run();
    }
  } else {
    result.content_ran = true;
    LibraryLock *held = prepared.locks.front().lock.get();
    KoboLibraryBooks &books = *prepared.books;
    books.read_books();
    KoboLibraryIndex index = build_kobo_library_index(books);
    index.calibre = read_calibre_device_metadata(input.drive);
    std::set<std::string> written;
    result.highlights = import_kobo_highlights(index, input.drive, held, written);
    result.finished = import_kobo_finished_books(index, input.drive, held, written);
    // The folders the highlights and finished books were written to are
    // read again by the steps after.
    books.written(written);
    result.changed_folders.insert(written.begin(), written.end());
    result.device_key = register_kobo_device_key(input.library_root, input.drive, *prepared.addon, held);
    if (*result.device_key && **result.device_key) result.changed_folders.insert(input.library_root);
    // The steps so far (the index, the highlights read from the reader's
    // database) freed their temporaries where the send's, made on the
    // workers, would not all land: their pages go back before it.
    release_freed_memory();
    result.send = send_books_to_kobo(books, input.drive, input.kepub_cache);
    // The send's temporaries (the drive's book state, every candidate) are
    // freed: their pages go back before the reader's database and the
    // library copy allocate anew.
    release_freed_memory();
    // A send that took books off the Kobo or put books on it changed its
    // copy of the library's folders, and one that failed may have.
    if (const auto &send = *result.send;
        !send || !send->sent.empty() || !send->updated.empty() || !send->removed.empty() || !send->blocked.empty())
      prepared.drive.reset();
    // The books the send took off the Kobo lose their rows with it.
    static const std::vector<std::string> kNone;
    const std::vector<std::string> &removed = *result.send ? (*result.send)->removed : kNone;
    if (auto written = write_nickel_database(input.library_root, index, input.drive, input.backups, removed, held)) {
      result.changed_folders.insert(written->touched_folders.begin(), written->touched_folders.end());
      result.database = std::move(*written);
    } else {
      result.database_error = std::move(written).error();
    }
  }

  std::set<std::string> kept;
  for (const auto &[log, why] : result.refused_logs) kept.insert(log);
  std::vector<std::string> appledouble;
  // The folders the sync wrote to are listed again; the opened library's
  // listings stand for the others.
  LibraryCopyFrom from{input.library, prepared.folded, std::move(prepared.drive)};
  from.rewritten.insert(result.changed_folders.begin(), result.changed_folders.end());
  result.copied = TRY(copy_library_state_to_kobo(input.library_root, input.drive, id_texts(prepared.ids), kept,
                                                 &appledouble, std::move(from)));
  if (result.content_ran)
    (void)write_kobo_setting(input.drive, "usbSynced", format::JsonValue(format_epoch_millis_utc(now_epoch_millis())));
  remove_kobo_appledouble_files(input.drive, &appledouble);
  return result;
}

}  // namespace quelp::core
