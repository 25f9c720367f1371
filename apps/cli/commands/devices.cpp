#include "cli/commands/devices.h"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "cli/device.h"
#include "cli/dirs.h"
#include "cli/prompt.h"
#include "cli/record_writer.h"
#include "core/kobo/drive_fs.h"
#include "core/kobo/sync.h"
#include "core/library/open/create.h"
#include "core/library/changes/file_write_back.h"
#include "core/library/open/refresh.h"
#include "core/platform/path.h"
#include "core/format_helpers.h"
#include "core/library/model/state.h"
#include "core/library/disk/walk.h"
#include "core/platform/clock.h"
#include "core/query/sorting.h"
#include "format/event.h"
#include "format/result.h"
#include "format/unicode.h"
#include "format/utf8.h"

namespace quelp::cli {

namespace {

constexpr std::string_view kConnectHint =
    "Connect it over USB and choose to connect on the Kobo, or give --kobo with where its drive is.";

struct DeviceRow {
  std::string id;
  std::string name;
  std::string platform;
  std::optional<std::string> model;
  bool paired = false;
  std::optional<std::uint64_t> last_active;
  std::optional<std::string> connected;  // the drive
  bool this_machine = false;
};

std::string platform_label(std::string_view platform) {
  static const std::map<std::string_view, std::string_view> labels = {
      {"cli", "Command line"}, {"macos", "macOS"}, {"ios", "iOS"},
      {"linux", "Linux"},      {"nickel", "Kobo"}, {"koreader", "KOReader"}};
  auto found = labels.find(platform);
  return std::string(found == labels.end() ? platform : found->second);
}

// A connected Kobo's add-on ID only when it is a valid device ID.
std::optional<std::string> usable_addon_id(const core::KoboDeviceState &state) {
  if (state.addon_device_id && format::is_valid_device_id(*state.addon_device_id)) return state.addon_device_id;
  return std::nullopt;
}

bool carries_usable_id(const core::KoboDeviceState &state, std::string_view id) {
  std::optional<std::string> addon = usable_addon_id(state);
  return (addon && *addon == id) || (state.koreader_device_id && *state.koreader_device_id == id);
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string list_json(const std::vector<DeviceRow> &rows) {
  RecordWriter writer;
  writer.begin_array();
  for (const DeviceRow &row : rows) {
    writer.begin_object();
    if (!row.id.empty()) writer.text("id", row.id);
    writer.text("name", row.name);
    if (!row.platform.empty()) writer.text("platform", row.platform);
    if (row.model) writer.text("model", *row.model);
    writer.yes_no("paired", row.paired);
    if (row.last_active) writer.text("lastActive", format_utc_timestamp(*row.last_active));
    if (row.connected) writer.text("connected", *row.connected);
    writer.yes_no("thisMachine", row.this_machine);
    writer.end_object();
  }
  writer.end_array();
  return std::move(writer).take_text();
}

}  // namespace

std::string last_active_text(std::uint64_t elapsed, std::uint64_t when) {
  auto unit_text = [](std::uint64_t count, std::string_view unit, bool first) {
    if (first) return "1 " + std::string(unit) + " ago";
    return std::to_string(count) + " " + std::string(unit) + "s ago";
  };
  if (elapsed < 60'000) return "just now";
  if (elapsed < 3'600'000) return unit_text(elapsed / 60'000, "minute", elapsed < 120'000);
  if (elapsed < 86'400'000) return unit_text(elapsed / 3'600'000, "hour", elapsed < 7'200'000);
  if (elapsed < 2'592'000'000) return unit_text(elapsed / 86'400'000, "day", elapsed < 172'800'000);
  return format_utc_day(when);
}

bool device_matches_name(std::string_view name, const core::LibraryState &state, const format::DeviceId &id) {
  if (format::to_lowercase(name) == id.view()) return true;
  if (core::text_eq_folded(name, core::device_display_name(state, id))) return true;
  auto registered = state.registered_devices.find(id);
  return registered != state.registered_devices.end() && core::text_eq_folded(name, registered->second.name);
}

std::map<format::DeviceId, std::uint64_t> read_device_activity(const core::LibraryModel &library) {
  std::map<format::DeviceId, std::uint64_t> activity;
  auto take = [&](const std::string &folder) {
    for (const format::EventLine &line : core::read_library_event_logs(folder)) {
      format::EventKind kind = format::event_kind(line.event);
      if (kind == format::EventKind::LogStarted || kind == format::EventKind::DeviceRegistered) continue;
      std::uint64_t &latest = activity[line.device];
      latest = std::max<std::uint64_t>(latest, line.timestamp);
    }
  };
  take(library.root);
  for (const std::string &folder : core::walk_library_tree(library.root).book_folders) take(folder);
  return activity;
}

std::expected<core::ConnectedKobo, CliError> resolve_kobo_to_sync(const core::LibraryModel &library,
                                                                 const std::optional<std::string> &name,
                                                                 const std::optional<std::string> &path,
                                                                 const KoboPlaces &places) {
  // A sync and a removal show no model, so the Kobos' logs aren't searched for one.
  std::vector<core::ConnectedKobo> connected = core::find_connected_kobos(path, places.places, false);
  if (path && connected.empty()) return std::unexpected(new_cli_error("There's no Kobo at " + *path));
  if (!name) {
    if (connected.empty())
      return std::unexpected(cli_error_with_hint(new_cli_error("No Kobo is connected"), std::string(kConnectHint)));
    if (connected.size() > 1) {
      std::string drives;
      for (const core::ConnectedKobo &kobo : connected) drives += (drives.empty() ? "" : ", ") + kobo.drive;
      return std::unexpected(
          cli_error_with_hint(new_cli_error("Several Kobos are connected"), "Name the one to sync: " + drives + "."));
    }
    return connected.front();
  }
  std::vector<format::DeviceId> ids;
  for (const auto &[id, record] : library.state.registered_devices) ids.push_back(id);
  for (const auto &[id, latest] : read_device_activity(library)) ids.push_back(id);
  std::optional<format::DeviceId> device;
  for (const format::DeviceId &id : ids)
    if (device_matches_name(*name, library.state, id)) {
      device = id;
      break;
    }
  if (!device)
    return std::unexpected(cli_error_with_hint(new_cli_error("No device is called \u201c" + *name + "\u201d"),
                                               "See the devices with `quelp devices`."));
  const std::string display = core::device_display_name(library.state, *device);
  if (auto registered = library.state.registered_devices.find(*device);
      registered != library.state.registered_devices.end() && registered->second.platform != "nickel" &&
      registered->second.platform != "koreader")
    return std::unexpected(cli_error_with_hint(
        new_cli_error(display + " isn't a Kobo"),
        "Only a Kobo connected over USB is synced from here; other devices sync through the library's folder."));
  for (const core::ConnectedKobo &kobo : connected)
    if (carries_usable_id(kobo.state, device->view())) return kobo;
  return std::unexpected(cli_error_with_hint(new_cli_error(display + " isn't connected"), std::string(kConnectHint)));
}

std::expected<int, CliError> run_devices_list(core::LibraryModel &library, OutputMode mode, const KoboPlaces &places) {
  std::optional<std::string> kobo_path;
  if (const char *value = ::getenv("QUELP_KOBO"); value != nullptr && format::is_valid_utf8(value)) kobo_path = value;
  std::vector<core::ConnectedKobo> connected = core::find_connected_kobos(kobo_path, places.places);

  const core::LibraryState &state = library.state;
  std::map<format::DeviceId, std::uint64_t> activity = read_device_activity(library);
  std::set<format::DeviceId> devices;
  for (const auto &[id, record] : state.registered_devices) devices.insert(id);
  // A forgotten device is no longer listed, unless it registered again
  // (which takes it out of the forgotten ones).
  for (const auto &[id, latest] : activity)
    if (!state.forgotten_devices.contains(id)) devices.insert(id);

  std::vector<DeviceRow> rows;
  for (const format::DeviceId &id : devices) {
    DeviceRow row;
    row.id = std::string(id.view());
    row.name = core::device_display_name(state, id);
    if (auto registered = state.registered_devices.find(id); registered != state.registered_devices.end()) {
      row.platform = registered->second.platform;
      row.model = registered->second.model;
      row.paired = registered->second.key.has_value();
    }
    if (auto latest = activity.find(id); latest != activity.end()) row.last_active = latest->second;
    row.this_machine = id == library.device;
    for (const core::ConnectedKobo &kobo : connected)
      if (carries_usable_id(kobo.state, id.view())) {
        row.connected = kobo.drive;
        break;
      }
    rows.push_back(std::move(row));
  }
  for (const core::ConnectedKobo &kobo : connected) {
    std::optional<std::string> addon = usable_addon_id(kobo.state);
    bool known = false;
    for (const format::DeviceId &id : devices) known = known || carries_usable_id(kobo.state, id.view());
    if (known) continue;
    DeviceRow row;
    row.id = addon.value_or("");
    row.name = kobo.state.model.value_or("Kobo");
    row.platform = "nickel";
    row.model = kobo.state.model;
    row.connected = kobo.drive;
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const DeviceRow &a, const DeviceRow &b) {
    if (a.last_active.has_value() != b.last_active.has_value()) return a.last_active.has_value();
    if (a.last_active && *a.last_active != *b.last_active) return *a.last_active > *b.last_active;
    return a.name < b.name;
  });

  if (mode == OutputMode::Json) {
    print_json_text(list_json(rows));
    return 0;
  }
  if (mode == OutputMode::Table && rows.empty()) {
    write_stderr("No devices have used this library yet.\n");
    return 0;
  }
  const std::uint64_t now = library.clock ? library.clock() : core::now_epoch_millis();
  std::vector<Row> table;
  for (const DeviceRow &row : rows) {
    if (mode == OutputMode::Plain) {
      table.push_back({row.name, row.platform, row.model.value_or(""),
                       row.last_active ? format_utc_timestamp(*row.last_active) : "", row.paired ? "true" : "false",
                       row.connected.value_or(""), row.id});
      continue;
    }
    std::string last;
    if (row.last_active)
      last = last_active_text(now > *row.last_active ? now - *row.last_active : 0, *row.last_active);
    else if (row.connected)
      last = "not synced yet";
    table.push_back({row.this_machine ? row.name + " (this machine)" : row.name, platform_label(row.platform),
                     row.model.value_or(""), last, row.paired ? "paired" : "", row.connected ? "USB" : "", row.id});
  }
  print_rows(mode, {"Name", "Platform", "Model", "Last active", "Wi-Fi", "Connected", "ID"}, table, {6});
  return 0;
}

namespace {

std::expected<int, CliError> run_forget(core::LibraryModel &library, const DevicesForget &args, OutputMode mode,
                                        bool may_ask) {
  const core::LibraryState &state = library.state;
  std::optional<format::DeviceId> device;
  const std::string lowered = ascii_lowercase(args.device);
  for (const auto &[id, record] : state.registered_devices)
    if (ascii_lowercase(id.view()) == lowered || core::device_display_name(state, id) == args.device) {
      device = id;
      break;
    }
  if (!device)
    return std::unexpected(cli_error_with_hint(new_cli_error("No device is called \u201c" + args.device + "\u201d"),
                                               "quelp devices lists them."));
  if (*device == library.device) return std::unexpected(new_cli_error("This machine can't forget itself"));
  const std::string display = core::device_display_name(state, *device);
  auto print_json_result = [&](bool dry_run) {
    RecordWriter writer;
    writer.begin_object().text("id", device->view()).text("name", display).yes_no("dryRun", dry_run).end_object();
    print_json_text(std::move(writer).take_text());
  };
  if (args.dry_run) {
    if (mode == OutputMode::Json)
      print_json_result(true);
    else
      write_stderr("Would forget " + display + ". Nothing changed.\n");
    return 0;
  }
  if (!args.force &&
      !TRY(ask_yes_no(may_ask, "Forget " + display + "? It's no longer listed, and can't sync directly any more.")))
    return std::unexpected(cli_error_with_hint(new_cli_error("Didn't forget " + display),
                                               "Run it in a terminal to answer, or pass --force."));
  TRY_VOID(register_this_device(library));
  if (auto forgotten = core::forget_device(library, *device); !forgotten)
    return std::unexpected(cli_error_from_format_error(std::move(forgotten).error()));
  if (mode == OutputMode::Json)
    print_json_result(false);
  else
    write_stdout("Forgot " + display + ".\n");
  return 0;
}

}  // namespace

namespace {

std::string file_in_the_way(const std::string &path, std::string_view what) {
  return path + " is a file where " + std::string(what) + " goes. Move or remove it and sync again.";
}

// A line for each book the send couldn't make a KEPUB of, then one for each
// book left out because its file would be another's on the Kobo, then one
// for each book left out because a file is where its folder goes.
std::vector<std::string> kepub_failure_messages(const core::KoboSendResult &send) {
  std::vector<std::string> lines;
  for (const auto &[path, why] : send.failures) lines.push_back(path + " couldn't be made a kepub: " + why);
  for (const core::SendCollision &collision : send.collisions)
    lines.push_back(collision.dropped + " isn't sent to the Kobo: it would be the same file there as " +
                    collision.sent);
  for (const auto &[path, in_way] : send.blocked)
    lines.push_back(path + " isn't sent to the Kobo: " + file_in_the_way(in_way, "its folder"));
  return lines;
}

// The sizes of the send's sent, updated and removed lists; zeros when it
// failed or didn't run.
std::array<std::uint64_t, 3> send_counts(const core::KoboSyncResult &result) {
  if (!result.send || !*result.send) return {0, 0, 0};
  const core::KoboSendResult &send = **result.send;
  return {send.sent.size(), send.updated.size(), send.removed.size()};
}

std::expected<core::KoboSyncInput, CliError> sync_input(core::LibraryModel &library, const core::ConnectedKobo &kobo,
                                                       bool make_folders) {
  core::KoboSyncInput input{library.root, kobo.drive, {}, {}, library.device, &library};
  if (make_folders) {
    input.backups = TRY(make_state_folder("kobo/backups"));
    input.kepub_cache = TRY(make_cache_folder("kobo/kepubs"));
  }
  std::vector<format::DeviceId> ids;
  if (kobo.state.addon_device_id)
    if (auto id = format::parse_device_id(*kobo.state.addon_device_id)) ids.push_back(*id);
  if (kobo.state.koreader_device_id)
    if (auto id = format::parse_device_id(*kobo.state.koreader_device_id)) ids.push_back(*id);
  if (std::optional<std::string> claim = core::foreign_kobo_id_message(input, ids))
    return std::unexpected(cli_error_with_hint(new_cli_error(*claim), std::string(core::kForeignKoboIdHint)));
  return input;
}

// The library's state after the Kobo's events: the changed folders read
// again and the Book.md of every book that got events written anew.
void refresh_after_sync(core::LibraryModel &library, const std::set<std::string> &folders) {
  if (folders.empty()) return;
  if (auto refreshed = core::refresh_library(library, core::RefreshScope::Changed); !refreshed)
    print_warning_line("The library couldn't be read again after the sync: " +
                       format::display_format_error(refreshed.error()));
  std::set<format::BookId> books;
  for (const auto &[id, book] : library.books)
    if (folders.contains(core::join_path(library.root, book.folder))) books.insert(id);
  for (const format::BookId &id : books) core::refresh_book_file(library, id);
}

std::string sync_json(const core::KoboSyncResult &result, const std::string &drive,
                      const std::vector<std::string> &problems) {
  RecordWriter writer;
  writer.begin_object().text("kobo", drive).texts("logs", result.logs);
  if (result.highlights && result.content_ran) {
    writer.key("annotations")
        .begin_object()
        .count64("new", result.highlights->created)
        .count64("changed", result.highlights->updated)
        .count64("deleted", result.highlights->deleted)
        .end_object();
  } else {
    writer.value("annotations", format::JsonValue());
  }
  std::array<std::uint64_t, 3> counts = send_counts(result);
  writer.texts("finished", result.finished ? *result.finished : std::vector<std::string>{})
      .count64("moved", result.database ? result.database->positions_restored.size() : 0)
      .count64("sent", counts[0])
      .count64("updated", counts[1])
      .count64("removed", counts[2])
      .texts("problems", problems)
      .end_object();
  return std::move(writer).take_text();
}

std::expected<int, CliError> run_sync(core::LibraryModel &library, const DevicesSync &args, OutputMode mode,
                                      const KoboPlaces &places) {
  core::ConnectedKobo kobo = TRY(resolve_kobo_to_sync(library, args.device, args.kobo, places));
  if (!kobo.state.addon_installed)
    return std::unexpected(cli_error_with_hint(
        new_cli_error("Quelp for Kobo isn't on this Kobo"),
        "Install it from the Quelp app, or sync it with scripts/kobo-sync.sh --koreader for KOReader."));
  core::KoboSyncInput input = TRY(sync_input(library, kobo, true));
  if (mode == OutputMode::Table) write_stdout("Syncing the Kobo at " + kobo.drive + "\u2026\n");
  auto synced = core::sync_kobo(input);
  if (!synced) return std::unexpected(cli_error_from_format_error(std::move(synced).error()));
  const core::KoboSyncResult &result = *synced;
  refresh_after_sync(library, result.changed_folders);

  std::vector<std::string> problems;
  for (const auto &[log, why] : result.refused_logs)
    problems.push_back(log + " has lines that weren't brought in: " + why);
  for (const std::string &copy : result.unresolved_copies)
    problems.push_back(copy + " is a sync conflict copy that couldn't be resolved automatically.");
  if (result.settings_error) problems.push_back(format::display_format_error(*result.settings_error));
  if (!result.highlights)
    problems.push_back("Annotations from the Kobo couldn't be brought in: " +
                       format::display_format_error(result.highlights.error()));
  if (!result.finished)
    problems.push_back("Books finished on the Kobo couldn't be marked read: " +
                       format::display_format_error(result.finished.error()));
  if (result.send) {
    if (!*result.send)
      problems.push_back("The library's books couldn't be sent to the Kobo: " +
                         format::display_format_error(result.send->error()));
    else
      for (std::string &line : kepub_failure_messages(**result.send)) problems.push_back(std::move(line));
  }
  if (result.database_error)
    problems.push_back("The Kobo's reader was left where it was: " + format::display_format_error(*result.database_error));
  // A file in the way of a book's folder that the send named already isn't
  // named again for the library's files under it.
  std::set<std::string> named;
  if (result.send && *result.send)
    for (const auto &[path, in_way] : (*result.send)->blocked) named.insert(in_way);
  for (const std::string &in_way : result.copied.blocked)
    if (!named.contains(in_way))
      problems.push_back(file_in_the_way(in_way, "a folder of the library's files for the Kobo"));

  if (mode == OutputMode::Json) {
    print_json_text(sync_json(result, kobo.drive, problems));
  } else {
    std::string out;
    if (!result.logs.empty()) out += "Brought in the Kobo's reading for " + std::to_string(result.logs.size()) + " books\n";
    if (result.highlights && result.content_ran &&
        result.highlights->created + result.highlights->updated + result.highlights->deleted > 0)
      out += "Annotations from the Kobo: " + std::to_string(result.highlights->created) + " new, " +
             std::to_string(result.highlights->updated) + " changed, " + std::to_string(result.highlights->deleted) +
             " deleted\n";
    if (result.finished && !result.finished->empty()) {
      std::string names;
      for (const std::string &name : *result.finished) names += (names.empty() ? "" : ", ") + name;
      out += "Marked read: " + names + "\n";
    }
    if (result.database && !result.database->positions_restored.empty())
      out += "Moved " + std::to_string(result.database->positions_restored.size()) +
             " books to where you read last on other devices\n";
    if (std::array<std::uint64_t, 3> counts = send_counts(result); counts[0] + counts[1] + counts[2] > 0)
      out += "Books on the Kobo: " + std::to_string(counts[0]) + " sent, " + std::to_string(counts[1]) +
             " updated, " + std::to_string(counts[2]) + " removed\n";
    // Nothing was compared when the settings couldn't be read.
    if (out.empty() && !result.settings_error) out = "Already in sync.\n";
    write_stdout(mode == OutputMode::Table ? escape_controls(out, true) : out);
    for (const std::string &problem : problems) print_warning_line(problem);
    if (mode == OutputMode::Table) write_stdout("Eject the Kobo before unplugging it.\n");
  }
  return problems.empty() ? 0 : 1;
}

std::expected<int, CliError> run_remove(core::LibraryModel &library, const DevicesRemove &args, OutputMode mode,
                                        const KoboPlaces &places) {
  (void)mode;
  core::ConnectedKobo kobo = TRY(resolve_kobo_to_sync(library, args.device, args.kobo, places));
  if (!args.force) {
    // Asked on a terminal even with --no-input: this takes quelp off a
    // device for good.
    const bool yes = TRY(ask_yes_no(true, "Remove Quelp from the Kobo at " + kobo.drive +
                                              "? The books Quelp sent to it go, and so does Quelp for Kobo when it "
                                              "restarts."));
    if (!yes)
      return std::unexpected(cli_error_with_hint(new_cli_error("Didn't remove Quelp from the Kobo"),
                                                 "Give --force to remove it without being asked."));
  }
  std::optional<core::KoboDeviceState> state = core::read_kobo_device_state(kobo.drive, false);
  if (!state) return std::unexpected(new_cli_error(kobo.drive + " isn't a Kobo."));
  kobo.state = *state;
  // What the Kobo logged is brought into the library before its logs go;
  // when that fails nothing is deleted.
  core::KoboSyncInput input = TRY(sync_input(library, kobo, false));
  auto brought = core::bring_kobo_logs_in(input);
  if (!brought) return std::unexpected(cli_error_from_format_error(std::move(brought).error()));
  refresh_after_sync(library, brought->changed_folders);
  for (std::string_view folder : {core::kKoboBooksFolder, core::kKoboAddonFolder})
    if (auto removed = core::remove_drive_tree(kobo.drive, folder); !removed)
      return std::unexpected(cli_error_from_format_error(std::move(removed).error()));
  if (auto written = core::write_drive_file(kobo.drive, "quelp_uninstall", ""); !written)
    return std::unexpected(cli_error_from_format_error(std::move(written).error()));
  TRY_VOID(register_this_device(library));
  for (const std::optional<std::string> &text : {state->addon_device_id, state->koreader_device_id}) {
    if (!text) continue;
    auto id = format::parse_device_id(*text);
    if (!id || !library.state.registered_devices.contains(*id)) continue;
    if (auto forgotten = core::forget_device(library, *id); !forgotten)
      return std::unexpected(cli_error_from_format_error(std::move(forgotten).error()));
  }
  write_stdout("Removed Quelp from the Kobo. Eject it, and it restarts without Quelp.\n");
  return 0;
}

}  // namespace

std::expected<int, CliError> run_devices_subcommand(core::LibraryModel &library, const DevicesCommand &command,
                                                    OutputMode mode, bool may_ask, const KoboPlaces &places) {
  if (const auto *forget = std::get_if<DevicesForget>(&command)) return run_forget(library, *forget, mode, may_ask);
  if (const auto *sync = std::get_if<DevicesSync>(&command)) return run_sync(library, *sync, mode, places);
  return run_remove(library, std::get<DevicesRemove>(command), mode, places);
}

}  // namespace quelp::cli
