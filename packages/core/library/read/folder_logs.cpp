#include "core/library/read/folder_logs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/library/read/folder_walk.h"
#include "core/library/disk/fs.h"
#include "core/library/model/scan.h"
#include "core/library/model/state.h"
#include "core/platform/path.h"
#include "format/event_log.h"

namespace quelp::core {

std::vector<EventLine> read_folder_logs(LibraryModel &library, const std::string &folder,
                                        std::vector<LibraryIssue> &issues) {
  LogReadState state;
  state.own_latest = library.last_timestamp;
  state.others_latest = library.others_timestamp;
  state.own_sequence = library.last_sequence;
  std::vector<EventLine> events = read_book_logs_traced(library.root, library.device, folder, state);
  library.last_timestamp = std::max(library.last_timestamp, state.own_latest);
  library.others_timestamp = std::max(library.others_timestamp, state.others_latest);
  library.last_sequence = std::max(library.last_sequence, state.own_sequence);
  for (const auto &[device, latest] : state.device_activity) library.active_devices.insert(device);
  for (LibraryIssue &issue : state.issues) issues.push_back(std::move(issue));
  return events;
}

std::vector<EventLine> read_folder_logs(LibraryModel &library, const std::string &folder) {
  return read_folder_logs(library, folder, library.issues);
}

LibraryState fold_events_into_state(std::vector<EventLine> events) {
  format::order_and_remove_repeats(events);
  LibraryState state;
  for (const EventLine &event : events) fold_library_event(state, event);
  return state;
}

// ------------------------------------------------------------- listings

FolderListing::FolderListing(const std::string &folder) : folder_(folder), dir_(::opendir(folder.c_str())) {}

FolderListing::~FolderListing() {
  if (dir_ != nullptr) ::closedir(static_cast<DIR *>(dir_));
}

std::optional<ListedEntry> FolderListing::next() {
  if (dir_ == nullptr) return std::nullopt;
  while (dirent *entry = ::readdir(static_cast<DIR *>(dir_))) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    return ListedEntry{std::string(name), join_path(folder_, name)};
  }
  return std::nullopt;
}

std::optional<ListedEntry> next_visible_entry(FolderListing &listing) {
  while (auto entry = listing.next())
    if (!entry->name.starts_with('.')) return entry;
  return std::nullopt;
}

std::optional<ListedEntry> next_entry_other_than(FolderListing &listing, std::string_view path) {
  while (auto entry = listing.next())
    if (entry->path != path) return entry;
  return std::nullopt;
}

StagedImports::StagedImports(std::string folder, std::vector<std::string> subfolders, std::string suffix)
    : folder_(std::move(folder)), subfolders_(std::move(subfolders)), suffix_(std::move(suffix)) {}

std::optional<std::string> StagedImports::next() {
  for (;;) {
    if (!listing_) {
      if (next_folder_ > subfolders_.size()) return std::nullopt;
      const std::string folder =
          next_folder_ == 0 ? folder_ : join_path(folder_, subfolders_[next_folder_ - 1]);
      ++next_folder_;
      listing_.emplace(folder);
    }
    while (auto entry = listing_->next())
      if (entry->name.ends_with(suffix_)) return entry->path;
    listing_.reset();
  }
}

StagedImports list_staged_imports(std::string folder, std::vector<std::string> subfolders, std::string suffix) {
  return StagedImports(std::move(folder), std::move(subfolders), std::move(suffix));
}

// ------------------------------------------------------------- retiring

namespace {

// Whether the `.quelp` folder holds a log of a device other than `device`.
bool holds_other_devices_log(const std::string &app_folder, const DeviceId &device) {
  FolderListing listing(app_folder);
  const std::string own = device.text() + ".jsonl";
  while (auto entry = listing.next())
    if (entry->name.ends_with(".jsonl") && entry->name.size() > 6 && entry->name != own) return true;
  return false;
}

}  // namespace

void remove_book_folder(LibraryModel &library, std::string_view folder) {
  const std::string full = join_path(library.root, folder);
  const std::string app = join_path(full, ".quelp");
  const LibraryRoot root{library.root};
  struct stat st;
  if (::stat(app.c_str(), &st) == 0) {
    FsResult removed = holds_other_devices_log(app, library.device) ? guarded_remove_path(root, app)
                                                                     : guarded_remove_dir_all(root, app);
    if (!record_io_problem(library, app, removed)) return;
  }
  remove_empty_folders_upward(full, library.root);
}

void remove_empty_folders_upward(const std::string &folder, std::string_view root) {
  const LibraryRoot library{std::string(root)};
  const std::size_t root_depth = path_components(root).size();
  std::string current = folder;
  for (;;) {
    if (!path_at_or_below(current, root) || path_components(current).size() <= root_depth) return;
    if (!guarded_remove_dir(library, current)) return;
    std::optional<std::string> parent = path_parent(current);
    if (!parent || parent->empty()) return;
    current = *parent;
  }
}

}  // namespace quelp::core
