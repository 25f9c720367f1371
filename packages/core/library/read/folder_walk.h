// Reading a library's book folders on worker threads: listing every entry of
// a book folder (its own, its `.quelp` folder's and its edition folders'),
// and reading a folder's event logs into a book. Up to 16 workers take the
// folders one at a time from one shared list, and their results are put back
// in the list's order, so the outcome never depends on the timing.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/library/disk/folder_entry.h"
#include "core/library/model/model.h"
#include "core/platform/kept_threads.h"
#include "core/platform/workers.h"
#include "format/event_log.h"

namespace quelp::core {

// ------------------------------------------------------------- the walk

// The listing of one book folder.
struct WalkedFolder {
  std::uint64_t index = 0;  // the folder's place in the work list
  std::string folder;       // as the work list gives it
  // Sorted; none when one of its folders could not be opened or an entry's
  // status could not be read.
  std::optional<std::vector<Entry>> files;
  friend bool operator==(const WalkedFolder &, const WalkedFolder &) = default;
};

// Every entry of the folder, of its `.quelp` folder and of each visible
// subfolder (not deeper), with its status read relative to the open folder
// and links not followed; sorted. None when one of them cannot be opened (a
// missing `.quelp` too) or an entry's status cannot be read.
std::optional<std::vector<Entry>> list_book_folder(const std::string &folder);

// A worker's body: lists the folders it takes from the list, in the order
// it takes them.
std::vector<WalkedFolder> walk_library_folders(WorkList<std::string> &work);

// The listings of all folders, in their order, on up to `max_workers` threads.
std::vector<WalkedFolder> walk_library_folders_in_threads(const std::vector<std::string> &folders,
                                                          std::size_t max_workers = scan_workers());

// ------------------------------------------------------------- the logs

// Reads every log of `{folder}/.quelp` in listing order (each a traced read,
// "reading the log") and gives their events, log by log and line by line.
// Problems become issues in `state`: a listing or file that cannot be read
// (its path made relative to `root`), and each line that cannot be read
// (with the log's path relative to `root` and the line number). Timestamps more than a
// day ahead of the wall clock do not raise the latest times.
std::vector<EventLine> read_book_logs_traced(std::string_view root, const DeviceId &device,
                                             const std::string &folder, LogReadState &state);

// A log of a `.quelp` folder as its listing met it: opened there and read
// (its bytes, or why they could not be read), or, where it could not be
// opened, left to be read by its path.
struct ListedLog {
  std::string name;  // as stored
  std::string path;  // `{folder}/.quelp/{name}`
  std::shared_ptr<std::string> bytes;
  std::optional<format::FormatError> error;
};

// What a worker reuses from one book folder to the next.
struct FolderReadScratch {
  std::vector<EventLine> events;
  std::vector<format::LogIssue> line_issues;
  std::vector<ListedLog> logs;
  // Room for logs' texts that the last folders' books kept nothing of, for
  // the next folder's logs: read into memory already in use instead of
  // fresh pages, each of which the system hands over on its first use.
  std::vector<std::shared_ptr<std::string>> log_texts;
};

// What reading one book folder gave.
struct FolderReading {
  // As list_book_folder gives it (none when only the logs were read).
  std::optional<std::vector<Entry>> snapshot;
  LogReadState state;
  // The events in event order, repeats dropped, applied to an empty book
  // (whose folder is left empty).
  Book book;
};

// Reads the folder's logs as read_book_logs_traced does and folds them into
// `out.book`, with the problems and latest times in `out.state`.
void read_book_folder_logs(std::string_view root, const DeviceId &device, const std::string &folder,
                           FolderReading &out, FolderReadScratch &scratch);

// Lists the folder as list_book_folder does into `out.snapshot`, then reads
// its logs as read_book_folder_logs does. The logs are those the listing of
// `.quelp` just found, so that folder is not listed twice; when the listing
// failed or was cut short, `.quelp` is listed again for the logs, as a
// reading of the logs alone would.
void read_book_folder(std::string_view root, const DeviceId &device, const std::string &folder,
                      FolderReading &out, FolderReadScratch &scratch);

// A folder whose logs are to be read, with two texts the caller keeps with it.
struct LogWorkItem {
  std::string folder;
  std::string name;
  std::optional<std::string> text;
};

// What reading one folder's logs gave.
struct BookLogs {
  std::uint64_t index = 0;
  std::string name;
  std::optional<std::string> text;
  LogReadState state;
  // The events in event order, repeats dropped, applied to an empty book
  // (whose folder is left empty).
  Book book;
};

// Reads the logs of every item's folder, in their order, on up to
// `max_workers` threads.
std::vector<BookLogs> read_book_logs_in_threads(const std::vector<LogWorkItem> &items, std::string_view root,
                                                const DeviceId &device,
                                                std::size_t max_workers = scan_workers());

// ------------------------------------------------------------- presence

// Whether the book's folder (below `root`) still holds one of its editions:
// an edition's file, or its evicted iCloud placeholder; for an edition
// without a file, a subfolder named for its kind ("Ebook", "Audiobook",
// "Print", or one of these followed by " (…)").
bool book_files_present(std::string_view root, const Book &book);

// Whether the file at `relative` below the folder `folder` (links
// followed), or a folder on the way to it (`folder` itself only
// `with_folder`), was put where it is or had its status changed after
// `moment` (a status that can't be read counts as changed). A file can't be
// put back before it is gone: a rename, a copy or a sync that brings it, or
// a folder holding it put back from the trash, sets that time; a file left
// where it was, in folders left as they were, keeps its own. A folder whose
// entries changed after `moment` (any entry coming or going changes its
// time too) doesn't count: only one moved, its entries as they were.
bool file_changed_after(const std::string &folder, const std::string &relative, TimeMs moment, bool with_folder);

// Whether the file `relative` in `folder` itself was put where it is or had
// its status changed after `moment`, whatever the folders on the way to it:
// a file brought one by one (by a sync, a copy, a rename), not one inside a
// folder put back whole, which keeps its own time.
bool file_itself_changed_after(const std::string &folder, const std::string &relative, TimeMs moment);

// book_files_present for a book deleted at `moment`: an edition's file
// counts only when it changed after the deletion (one left unchanged is the
// deletion's own, on its way from the device that made it); an edition's
// kind folder counts as there.
bool book_files_back_since(std::string_view root, const Book &book, TimeMs moment);

// Whether `entries`, a listing of the book's folder as list_book_folder
// gives it, shows one of the editions book_files_present looks for: an
// edition's file or its placeholder listed under its exact name, or a
// folder named for a file-less edition's kind. False where the listing
// cannot tell, and the disk is to be asked.
bool book_files_listed(const std::vector<Entry> &entries, const Book &book);

}  // namespace quelp::core
