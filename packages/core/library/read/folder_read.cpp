#include "core/library/read/folder_read.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "core/library/disk/rel_path.h"
#include "core/library/model/scan.h"

namespace quelp::core {

namespace {

// A node holding `book` under no key yet.
ReadBook read_book_of(Book &&book) {
  std::map<BookId, Book> held;
  held.emplace(BookId{}, std::move(book));
  return ReadBook{held.extract(held.begin())};
}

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

namespace {

// Room for one FolderReading per folder, each made by the worker that reads
// the folder. Nothing is written before a worker makes its reading, so the
// fresh pages are first touched on the workers, side by side, not all on the
// calling thread beforehand as a vector of made readings would.
class Readings {
 public:
  explicit Readings(std::size_t count)
      : count_(count), data_(std::allocator<FolderReading>().allocate(count)), made_(count) {}
  Readings(const Readings &) = delete;
  Readings &operator=(const Readings &) = delete;
  ~Readings() {
    for (std::size_t i = 0; i < count_; ++i)
      if (made_[i] != 0) std::destroy_at(data_ + i);
    std::allocator<FolderReading>().deallocate(data_, count_);
  }
  FolderReading &make(std::size_t index) {
    std::construct_at(data_ + index);
    made_[index] = 1;
    return data_[index];
  }
  FolderReading &operator[](std::size_t index) { return data_[index]; }

 private:
  std::size_t count_;
  FolderReading *data_;
  std::vector<unsigned char> made_;
};

// Takes the record the library kept for the folder out of `previous`.
std::optional<FolderRecord> take_record(std::map<RelPath, FolderRecord> &previous, const RelPath &relative) {
  std::optional<FolderRecord> record;
  if (auto found = previous.find(relative); found != previous.end()) {
    record = std::move(found->second);
    previous.erase(found);
  }
  return record;
}

// The folder's record made of what reading it gave (its listing and log
// state are moved out of the reading; its book stays there).
FolderRecord record_of(FolderReading &read) {
  FolderRecord record;
  if (!read.book.own_ids.empty()) {
    // A folder holding a merge's moves of editions is the kept book's, also
    // while the merge's record is still on its way from the device that made
    // it: its other identifiers are the merged books'.
    record.book = read.book.moved_into.empty() ? *read.book.own_ids.begin() : *read.book.moved_into.get().begin();
    std::set<BookId> further(read.book.own_ids.begin(), read.book.own_ids.end());
    further.erase(*record.book);
    if (!further.empty()) record.further_books = std::move(further);
  }
  record.entries = std::move(read.snapshot);
  record.logs = std::move(read.state);
  record.complete = record.entries.has_value() && record.logs.issues.empty();
  return record;
}

// Keeps what reading a folder gave: its record in the library, its book in `out`.
void keep_reading(LibraryModel &library, ChangedFolders &out, RelPath relative,
                  std::optional<std::vector<Entry>> snapshot, FolderReading &read) {
  read.snapshot = std::move(snapshot);
  FolderRecord record = record_of(read);
  out.states.insert_or_assign(relative, read_book_of(std::move(read.book)));
  library.folder_records.insert_or_assign(std::move(relative), std::move(record));
}

// The nodes that put one folder's record and book in the library's records
// and in the maps of the result and of the library's books, made by the
// worker that read the folder, so that the calling thread only links them
// in. The folder's name goes among the changed ones, rare after an open,
// as a copy.
//
// A folder with no former record that lists as the launch cache saw it is
// kept without its listing, which the worker lets go at once (its room then
// serves the next folder): the calling thread gives the record the launch
// cache's listing instead, with the kinds just listed, which entries compare
// without and a cache does not keep. So the library does not hold a second
// listing of every folder until the launch cache's are let go after the open.
struct KeptReading {
  std::map<RelPath, FolderRecord>::node_type record;
  std::map<RelPath, ReadBook>::node_type state;
  std::optional<std::vector<Entry::Kind>> kinds_at_launch;  // of the entries, when listed as at launch
};

KeptReading kept_reading(RelPath relative, FolderReading &read, const RelPathLookup<std::vector<Entry>> &at_launch,
                         const RelPathLookup<FolderRecord> &previous) {
  KeptReading kept;
  if (read.snapshot && previous.find(relative) == nullptr) {
    const auto *seen = at_launch.find(relative);
    if (seen != nullptr && seen->second == *read.snapshot) {
      kept.kinds_at_launch.emplace();
      kept.kinds_at_launch->reserve(read.snapshot->size());
      for (const Entry &entry : *read.snapshot) kept.kinds_at_launch->push_back(entry.kind);
    }
  }
  FolderRecord record = record_of(read);
  if (kept.kinds_at_launch) {
    record.entries.reset();
    record.complete = false;  // until the listing is taken
  }
  std::map<RelPath, ReadBook> states;
  states.emplace(relative, read_book_of(std::move(read.book)));
  std::map<RelPath, FolderRecord> records;
  records.emplace(std::move(relative), std::move(record));
  kept.record = records.extract(records.begin());
  kept.state = states.extract(states.begin());
  return kept;
}

// Gives a record kept without its listing the launch cache's listing of the
// folder, which it listed as; for a folder given twice, whose listing went to
// its first reading, that reading's, equal to it.
void take_listing_at_launch(LibraryModel &library, const RelPath &folder, FolderRecord &record,
                            const std::vector<Entry::Kind> &kinds) {
  if (auto seen = library.launch_folders.find(folder); seen != library.launch_folders.end()) {
    record.entries = std::move(seen->second);
    library.launch_folders.erase(seen);
  } else if (auto first = library.folder_records.find(folder);
             first != library.folder_records.end() && first->second.entries) {
    record.entries = first->second.entries;
  } else {
    return;
  }
  for (std::size_t i = 0; i < record.entries->size() && i < kinds.size(); ++i) (*record.entries)[i].kind = kinds[i];
  record.listed_as_at_launch = true;
  record.complete = record.logs.issues.empty();
}

// Every folder is read: each is listed and its logs read in one go, so its
// `.quelp` folder is listed once.
ChangedFolders read_every_folder(LibraryModel &library, const std::vector<std::string> &folders,
                                 std::map<RelPath, FolderRecord> &previous) {
  const std::size_t workers = scan_workers();
  std::vector<KeptReading> kept(folders.size());
  {
    // Each worker reads into one reading of its own, which everything is
    // moved out of into the nodes the folder is kept in: the book's node is
    // the only room a book takes, and it is made by the worker.
    const std::size_t slots = std::min(folders.size(), workers);
    std::vector<FolderReadScratch> scratch(slots);
    std::vector<FolderReading> readings(slots);
    // The launch cache's listings and `previous` are only looked in until
    // every folder is read.
    const RelPathLookup<std::vector<Entry>> at_launch(library.launch_folders, folders.size());
    const RelPathLookup<FolderRecord> before(previous, folders.size());
    // Each folder's descriptors are opened and closed while it is read.
    run_each_in_threads(
        folders.size(), workers,
        [&](std::size_t index, std::size_t slot) {
          FolderReading &reading = readings[slot];
          reading = FolderReading{};
          read_book_folder(library.root, library.device, folders[index], reading, scratch[slot]);
          if (!library.reading_history) let_reading_history_go(reading.book);
          kept[index] = kept_reading(RelPath::from_text(library_relative_path(library, folders[index])), reading,
                                     at_launch, before);
        },
        Descriptors::Own);
  }
  // The folders come in path order, so each node goes last, where a hint
  // at the end puts it at once; a folder given twice keeps its last reading.
  ChangedFolders out;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    KeptReading &one = kept[i];
    if (one.kinds_at_launch) take_listing_at_launch(library, one.record.key(), one.record.mapped(), *one.kinds_at_launch);
    std::optional<FolderRecord> record = take_record(previous, one.record.key());
    if (listing_changed(one.record.mapped().entries, record ? &*record : nullptr))
      out.changed.insert(out.changed.end(), one.record.key());
    auto state = out.states.insert(out.states.end(), std::move(one.state));
    if (one.state) state->second = std::move(one.state.mapped());
    auto placed = library.folder_records.insert(library.folder_records.end(), std::move(one.record));
    if (one.record) placed->second = std::move(one.record.mapped());
  }
  raise_watermarks(library);
  return out;
}

}  // namespace

ChangedFolders read_changed_folders_in_threads(LibraryModel &library, const std::vector<std::string> &folders,
                                               std::map<RelPath, FolderRecord> &previous, bool read_all) {
  if (read_all) return read_every_folder(library, folders, previous);
  std::vector<std::optional<std::vector<Entry>>> snapshots = run_in_threads(
      folders, [](const std::string &folder) { return list_book_folder(folder); }, Descriptors::Own);

  ChangedFolders out;
  std::vector<FolderToRead> to_read;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    RelPath relative = RelPath::from_text(library_relative_path(library, folders[i]));
    std::optional<FolderRecord> record = take_record(previous, relative);
    if (listing_changed(snapshots[i], record ? &*record : nullptr)) {
      out.changed.insert(relative);
      to_read.push_back(FolderToRead{folders[i], std::move(relative), std::move(snapshots[i])});
    } else {
      library.folder_records.insert_or_assign(std::move(relative), std::move(*record));
    }
  }

  const std::size_t workers = scan_workers();
  Readings read(to_read.size());
  std::vector<FolderReadScratch> scratch(std::min(to_read.size(), workers));
  run_each_in_threads(
      to_read.size(), workers,
      [&](std::size_t index, std::size_t slot) {
        FolderReading &reading = read.make(index);
        read_book_folder_logs(library.root, library.device, to_read[index].folder, reading, scratch[slot]);
        if (!library.reading_history) let_reading_history_go(reading.book);
      },
      Descriptors::Own);
  for (std::size_t i = 0; i < to_read.size(); ++i)
    keep_reading(library, out, std::move(to_read[i].relative), std::move(to_read[i].snapshot), read[i]);
  raise_watermarks(library);
  return out;
}

}  // namespace quelp::core
