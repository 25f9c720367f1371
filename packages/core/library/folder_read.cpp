#include "core/library/folder_read.h"

#include <algorithm>
#include <optional>

#include "core/library/scan.h"

namespace quelp::core {

namespace {

struct FolderToRead {
  std::string folder;  // full path
  RelPath relative;
  std::optional<std::vector<Entry>> snapshot;
};

bool listing_changed(const std::optional<std::vector<Entry>> &snapshot, const FolderRecord *record) {
  return record == nullptr || !snapshot || !record->entries || *record->entries != *snapshot;
}

void raise_watermarks(LibraryModel &library) {
  for (const auto &[folder, record] : library.folder_records) {
    library.last_timestamp = std::max(library.last_timestamp, record.logs.own_latest);
    library.others_timestamp = std::max(library.others_timestamp, record.logs.others_latest);
    library.last_sequence = std::max(library.last_sequence, record.logs.own_sequence);
    for (const auto &[device, latest] : record.logs.device_activity) library.active_devices.insert(device);
  }
}

}  // namespace

ChangedFolders read_changed_folders_in_threads(LibraryModel &library, const std::vector<std::string> &folders,
                                               std::map<RelPath, FolderRecord> &previous, bool read_all) {
  std::vector<std::optional<std::vector<Entry>>> snapshots =
      run_in_threads(folders, [](const std::string &folder) { return list_book_folder(folder); });

  ChangedFolders out;
  std::vector<FolderToRead> to_read;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    RelPath relative = RelPath::from_text(library_relative_path(library, folders[i]));
    std::optional<FolderRecord> record;
    if (auto found = previous.find(relative); found != previous.end()) {
      record = std::move(found->second);
      previous.erase(found);
    }
    if (listing_changed(snapshots[i], record ? &*record : nullptr)) {
      out.changed.insert(relative);
      to_read.push_back(FolderToRead{folders[i], std::move(relative), std::move(snapshots[i])});
    } else if (read_all) {
      to_read.push_back(FolderToRead{folders[i], std::move(relative), std::move(snapshots[i])});
    } else {
      library.folder_records.insert_or_assign(std::move(relative), std::move(*record));
    }
  }

  std::vector<LogWorkItem> items;
  items.reserve(to_read.size());
  for (const FolderToRead &folder : to_read) items.push_back(LogWorkItem{folder.folder, {}, {}});
  std::vector<BookLogs> read = read_book_logs_in_threads(items, library.root, library.device);

  for (std::size_t i = 0; i < read.size(); ++i) {
    FolderToRead &folder = to_read[i];
    FolderRecord record;
    if (!read[i].book.own_ids.empty()) record.book = *read[i].book.own_ids.begin();
    record.entries = std::move(folder.snapshot);
    record.logs = std::move(read[i].state);
    record.complete = record.entries.has_value() && record.logs.issues.empty();
    out.states.insert_or_assign(folder.relative, std::move(read[i].book));
    library.folder_records.insert_or_assign(std::move(folder.relative), std::move(record));
  }
  raise_watermarks(library);
  return out;
}

}  // namespace quelp::core
