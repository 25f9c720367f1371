#include "core/kobo/kobo_shelves.h"

#include <algorithm>
#include <initializer_list>
#include <map>

#include "core/kobo/device_state.h"
#include "core/kobo/drive_fs.h"
#include "core/kobo/kobo_journal.h"
#include "core/kobo/nickel_read.h"
#include "core/format_helpers.h"
#include "core/library/model/journal.h"
#include "core/platform/clock.h"
#include "core/platform/file.h"
#include "core/platform/path.h"
#include "format/event.h"
#include "format/event_log.h"
#include "format/json.h"
#include "format/result.h"
#include "format/utf8.h"

namespace quelp::core {

namespace {

using format::FormatError;
using format::JsonValue;

constexpr std::string_view kCollectionsFile = ".adds/quelp/collections.json";

// A Shelf or ShelfContent row that Nickel hasn't marked deleted.
#define QUELP_LIVE_ROW "coalesce(_IsDeleted, 'false') NOT IN ('true', 1)"

// Runs one statement with its values bound as texts, ?1 onwards.
std::expected<void, FormatError> run_with_texts(const SqliteDb &db, std::string_view sql,
                                                std::initializer_list<std::string_view> values) {
  auto statement = db.prepare(sql);
  if (!statement) return nickel_db_error(statement.error());
  int index = 0;
  for (std::string_view value : values)
    if (auto bound = statement->bind_text(++index, value); !bound) return nickel_db_error(bound.error());
  if (auto ran = statement->run(); !ran) return nickel_db_error(ran.error());
  return {};
}

std::optional<std::map<std::string, std::string>> names_of(const JsonValue &value) {
  if (!value.is_object()) return std::nullopt;
  std::map<std::string, std::string> names;
  for (const format::JsonMember &member : value.as_object()) {
    if (!member.value.is_string()) return std::nullopt;
    names[member.key] = member.value.as_string();
  }
  return names;
}

std::optional<std::map<std::string, std::set<std::string>>> members_of(const JsonValue &value) {
  if (!value.is_object()) return std::nullopt;
  std::map<std::string, std::set<std::string>> members;
  for (const format::JsonMember &member : value.as_object()) {
    if (!member.value.is_array()) return std::nullopt;
    std::set<std::string> &set = members[member.key];
    for (const JsonValue &text : member.value.as_array()) {
      if (!text.is_string()) return std::nullopt;
      set.insert(text.as_string());
    }
  }
  return members;
}

// The shelf's current time as Nickel writes times.
std::string shelf_time() { return format_epoch_millis_utc(now_epoch_millis()); }

std::expected<void, FormatError> create_shelf(const SqliteDb &db, std::string_view name, std::string_view time) {
  return run_with_texts(db,
                        "INSERT OR REPLACE INTO Shelf (CreationDate, Id, InternalName, LastModified, Name, Type, "
                        "_IsDeleted, _IsVisible, _IsSynced) VALUES (?1, ?2, ?2, ?1, ?2, 'UserTag', 'false', 'true', "
                        "'false')",
                        {time, name});
}

std::expected<void, FormatError> add_to_shelf(const SqliteDb &db, std::string_view shelf, std::string_view content,
                                              std::string_view time) {
  return run_with_texts(db,
                        "INSERT OR REPLACE INTO ShelfContent (ShelfName, ContentId, DateModified, _IsDeleted, "
                        "_IsSynced) VALUES (?1, ?2, ?3, 'false', 'false')",
                        {shelf, content, time});
}

std::expected<void, FormatError> delete_shelf(const SqliteDb &db, std::string_view name, std::string_view time) {
  TRY_VOID(run_with_texts(
      db, "UPDATE ShelfContent SET _IsDeleted = 'true', _IsSynced = 'false', DateModified = ?2 WHERE ShelfName = ?1",
      {name, time}));
  TRY_VOID(run_with_texts(
      db, "UPDATE Shelf SET _IsDeleted = 'true', _IsSynced = 'false', LastModified = ?2 WHERE Name = ?1",
      {name, time}));
  return run_with_texts(db, "DELETE FROM Activity WHERE Type = 'Shelf' AND Id = ?1", {name});
}

struct ApplyChange {
  const SqliteDb &db;
  std::string time;

  std::expected<void, FormatError> operator()(const CreateShelf &change) const {
    return create_shelf(db, change.name, time);
  }
  std::expected<void, FormatError> operator()(const RenameShelf &change) const {
    TRY_VOID(create_shelf(db, change.new_name, time));
    auto statement = db.prepare("SELECT ContentId FROM ShelfContent WHERE ShelfName = ?1 AND " QUELP_LIVE_ROW);
    if (!statement) return nickel_db_error(statement.error());
    if (auto bound = statement->bind_text(1, change.old_name); !bound) return nickel_db_error(bound.error());
    std::vector<std::string> members;
    while (true) {
      auto row = statement->step();
      if (!row) return nickel_db_error(row.error());
      if (!*row) break;
      auto content = statement->text(0);
      if (!content) return nickel_db_error(content.error());
      members.push_back(std::move(*content));
    }
    for (const std::string &content : members) TRY_VOID(add_to_shelf(db, change.new_name, content, time));
    TRY_VOID(run_with_texts(db, "UPDATE OR IGNORE Activity SET Id = ?2 WHERE Type = 'Shelf' AND Id = ?1",
                            {change.old_name, change.new_name}));
    return delete_shelf(db, change.old_name, time);
  }
  std::expected<void, FormatError> operator()(const DeleteShelf &change) const {
    return delete_shelf(db, change.name, time);
  }
  std::expected<void, FormatError> operator()(const AddToShelf &change) const {
    return add_to_shelf(db, change.shelf, change.content_id, time);
  }
  std::expected<void, FormatError> operator()(const RemoveFromShelf &change) const {
    return run_with_texts(db,
                          "UPDATE ShelfContent SET _IsDeleted = 'true', _IsSynced = 'false', DateModified = ?3 WHERE "
                          "ShelfName = ?1 AND ContentId = ?2",
                          {change.shelf, change.content_id, time});
  }
};

// Records the plan's collection events in the Kobo's name, book folder by
// book folder in byte order, each numbered after everything the Kobo has
// logged and stamped after every event of the book and the library root.
std::expected<std::set<std::string>, FormatError> record_shelf_events(const std::string &library_root,
                                                                      const std::string &kobo_root,
                                                                      const format::DeviceId &kobo,
                                                                      const std::vector<CollectionEventFor> &events,
                                                                      LibraryLock *held) {
  std::set<std::string> touched;
  const std::uint64_t last = read_last_sequence(kobo_root);
  auto root = format::read_and_replay_event_logs<int>(library_root, kobo, last, [](int &, const EventLine &) {});
  if (!root) return std::unexpected(std::move(root).error());
  std::uint64_t floor = std::max(last, root->highest_own_sequence);
  const std::uint64_t root_sequence = floor;

  std::map<std::string, std::vector<const CollectionEventFor *>> by_folder;
  for (const CollectionEventFor &event : events) by_folder[event.folder].push_back(&event);
  for (const auto &[folder, folder_events] : by_folder) {
    const std::string path = join_path(library_root, folder);
    BookLogWriter writer = TRY(kobo_log_writer(path, kobo, floor));
    writer.highest_own_sequence = std::max(writer.highest_own_sequence, root_sequence);
    writer.latest_own_time = std::max(writer.latest_own_time, root->latest_own_time);
    writer.latest_other_time = std::max(writer.latest_other_time, root->latest_other_time);
    for (const CollectionEventFor *event : folder_events) {
      format::CollectionNamed named{event->name};
      format::Event payload = event->added
                                  ? format::make_event<format::EventKind::CollectionAdded>(std::move(named))
                                  : format::make_event<format::EventKind::CollectionRemoved>(std::move(named));
      TRY(append_event_to_library(writer, std::move(payload), now_epoch_millis(), nullptr, held));
      touched.insert(path);
    }
    floor = std::max(floor, writer.highest_own_sequence);
  }
  if (read_last_sequence(kobo_root) < floor)
    TRY_VOID(write_kobo_setting(kobo_root, "lastSequence", JsonValue(floor)));
  return touched;
}

}  // namespace

std::string collections_snapshot_text(const Snapshot &snapshot) {
  std::string out = "{\"names\":{";
  bool first = true;
  for (const auto &[key, name] : snapshot.names) {
    if (!first) out += ',';
    first = false;
    format::write_json_string(out, key);
    out += ':';
    format::write_json_string(out, name);
  }
  out += "},\"members\":{";
  first = true;
  for (const auto &[key, members] : snapshot.members) {
    if (!first) out += ',';
    first = false;
    format::write_json_string(out, key);
    out += ":[";
    bool first_member = true;
    for (const std::string &member : members) {
      if (!first_member) out += ',';
      first_member = false;
      format::write_json_string(out, member);
    }
    out += ']';
  }
  out += "}}";
  return out;
}

std::optional<Snapshot> parse_collections_snapshot(std::string_view text) {
  if (!format::is_valid_utf8(text)) return std::nullopt;
  auto value = format::parse_json(text);
  if (!value) return std::nullopt;
  const JsonValue *names = nullptr;
  const JsonValue *members = nullptr;
  if (value->is_object()) {
    names = value->as_object().find("names");
    members = value->as_object().find("members");
  } else if (value->is_array() && value->as_array().size() == 2) {
    names = &value->as_array()[0];
    members = &value->as_array()[1];
  }
  if (names == nullptr || members == nullptr) return std::nullopt;
  auto read_names = names_of(*names);
  auto read_members = members_of(*members);
  if (!read_names || !read_members) return std::nullopt;
  return Snapshot{std::move(*read_names), std::move(*read_members)};
}

Snapshot read_collections_snapshot(const std::string &kobo_root) {
  auto bytes = read_regular_file(join_path(kobo_root, kCollectionsFile), small_file_cap);
  if (!bytes) return {};
  return parse_collections_snapshot(*bytes).value_or(Snapshot{});
}

std::expected<void, FormatError> write_collections_snapshot(const std::string &kobo_root, const Snapshot &snapshot) {
  return write_drive_file(kobo_root, kCollectionsFile, collections_snapshot_text(snapshot));
}

std::expected<KoboShelves, FormatError> read_kobo_shelves(const SqliteDb &db) {
  KoboShelves shelves;
  auto names = db.prepare("SELECT Name FROM Shelf WHERE coalesce(Type, '') IN ('', 'UserTag') AND " QUELP_LIVE_ROW);
  if (!names) return nickel_db_error(names.error());
  while (true) {
    auto row = names->step();
    if (!row) return nickel_db_error(row.error());
    if (!*row) break;
    auto name = names->optional_text(0);
    if (!name) return nickel_db_error(name.error());
    if (*name) shelves.try_emplace(**name);
  }
  auto members = db.prepare("SELECT ShelfName, ContentId FROM ShelfContent WHERE " QUELP_LIVE_ROW);
  if (!members) return nickel_db_error(members.error());
  while (true) {
    auto row = members->step();
    if (!row) return nickel_db_error(row.error());
    if (!*row) break;
    auto shelf = members->text(0);
    if (!shelf) return nickel_db_error(shelf.error());
    auto content = members->text(1);
    if (!content) return nickel_db_error(content.error());
    if (auto found = shelves.find(*shelf); found != shelves.end()) found->second.insert(std::move(*content));
  }
  return shelves;
}

std::expected<ShelfSyncResult, FormatError> sync_kobo_collections(const SqliteDb &db, const std::string &library_root,
                                                                  const std::string &kobo_root,
                                                                  const format::DeviceId &kobo,
                                                                  const std::vector<std::string> &content_ids,
                                                                  const std::vector<std::string> &seen_renewed_folders,
                                                                  LibraryLock *held, std::set<std::string> *touched,
                                                                  KoboLibraryBooks *books) {
  const LibraryCollections library = books != nullptr ? read_library_for_collections(*books, content_ids)
                                                      : read_library_for_collections(library_root, kobo, content_ids);
  Snapshot snapshot = read_collections_snapshot(kobo_root);
  for (const std::string &folder : seen_renewed_folders)
    for (auto &[key, members] : snapshot.members) members.erase(folder);
  const KoboShelves shelves = TRY(read_kobo_shelves(db));
  CollectionsPlan plan = match_collections_to_device(library, shelves, snapshot);

  std::set<std::string> folders = TRY(record_shelf_events(library_root, kobo_root, kobo, plan.events, held));
  if (touched != nullptr) touched->insert(folders.begin(), folders.end());
  for (const ShelfChange &change : plan.changes) TRY_VOID(std::visit(ApplyChange{db, shelf_time()}, change));
  return ShelfSyncResult{plan.events.size(), plan.changes.size(), std::move(plan.snapshot)};
}

}  // namespace quelp::core
