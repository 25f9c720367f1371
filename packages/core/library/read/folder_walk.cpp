#include "core/library/read/folder_walk.h"


#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <limits>

#include "core/library/model/apply.h"
#include "core/library/disk/path_spelling.h"
#include "core/library/model/scan.h"
#include "core/platform/clock.h"
#include "core/platform/file.h"
#include "core/platform/kept_threads.h"
#include "core/platform/path.h"
#include "core/trace.h"
#include "format/event_log.h"
#include "format/utf8.h"

namespace quelp::core {

// ------------------------------------------------------------- the walk

namespace {

// An open descriptor, closed with it.
struct Descriptor {
  int fd = -1;
  explicit Descriptor(int opened) : fd(opened) {}
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

Entry entry_of(std::string name, const struct stat &st) {
  return Entry{std::move(name), static_cast<std::uint64_t>(st.st_size), modification_time(st),
               {static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_blocks)}, entry_kind(st)};
}

bool visible_edition_folder(std::string_view name) { return !name.starts_with('.') && !name.ends_with(".sdr"); }

enum class Listed {
  Refused,  // not opened, or an entry's status could not be read
  Cut,      // the listing failed part way: what was read before stands
  Whole,
};

// Calls each(stored name, status) for every entry of the open folder but
// "." and "..", with the status read relative to it, links not followed;
// `status(fd, name, st)` reads it and tells whether it could. The entries
// are read in batches into a buffer each thread keeps.
template <class Status, class Each>
Listed list_open_folder(int fd, Status &&status, Each &&each) {
  if (fd < 0) return Listed::Refused;
  constexpr std::size_t buffer_size = 32 * 1024;
  thread_local std::unique_ptr<char[]> buffer;
  if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
  FolderEntryBatches entries(fd, {buffer.get(), buffer_size});
  const char *name = nullptr;
  unsigned char type = DT_UNKNOWN;
  for (;;) {
    switch (entries.next(name, type)) {
      case FolderEntryBatches::Next::End:
        return Listed::Whole;
      case FolderEntryBatches::Next::Failed:
        return Listed::Cut;
      case FolderEntryBatches::Next::Entry:
        break;
    }
    const std::string_view raw = name;
    if (raw == "." || raw == "..") continue;
    struct stat st;
    if (!status(fd, name, st)) return Listed::Refused;
    each(raw, st);
  }
}

bool status_at(int fd, const char *name, struct stat &st) {
  return ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Appends an Entry for each entry of the open folder, named `prefix` + its
// name. With `subfolders`, also gathers the names of the visible folders
// among the entries (links not counted), as text and as stored.
Listed list_folder(int fd, std::string_view prefix, std::vector<Entry> &out,
                   std::vector<std::pair<std::string, std::string>> *subfolders) {
  return list_open_folder(fd, status_at, [&](std::string_view raw, const struct stat &st) {
    std::string name(prefix);
    format::append_utf8_lossy(name, raw);
    if (subfolders != nullptr && S_ISDIR(st.st_mode)) {
      std::string text = format::to_utf8_lossy(raw);
      if (visible_edition_folder(text)) subfolders->emplace_back(std::move(text), std::string(raw));
    }
    out.push_back(entry_of(std::move(name), st));
  });
}

// Lists the open `.quelp` folder of `folder` as list_folder does, and with
// `logs` reads its logs on the way: each is opened relative to the folder
// as the reading of a log opens it, and its entry's status is that of the
// file opened (the same as the name's, links not being followed), so the
// log's name is looked up once. A log that cannot be opened is left to be
// read by its path, its status read by name as any other entry's.
Listed list_app_folder(int fd, const std::string &folder, std::vector<Entry> &out, std::vector<ListedLog> *logs,
                       std::vector<std::shared_ptr<std::string>> *texts) {
  if (logs == nullptr) return list_folder(fd, "/", out, nullptr);
  const std::string app = join_path(folder, ".quelp");
  auto status = [&](int dir, const char *name, struct stat &st) {
    if (!format::is_event_log_file_name(name)) return status_at(dir, name, st);
    Descriptor log(format::open_event_log_at(dir, name));
    ListedLog &listed = logs->emplace_back(ListedLog{name, join_path(app, name), nullptr, std::nullopt});
    if (log.fd < 0) return status_at(dir, name, st);
    if (texts != nullptr && !texts->empty()) {
      listed.bytes = std::move(texts->back());
      texts->pop_back();
    } else {
      listed.bytes = std::make_shared<std::string>();
    }
    auto read = traced_read("reading the log", listed.path,
                            [&] { return format::read_open_event_log(log.fd, listed.path, st, *listed.bytes); });
    if (read) return true;
    listed.bytes.reset();
    listed.error = std::move(read).error();
    // The status could not be read, or the file not taken in: the former
    // refuses the listing as a failed status always did.
    return ::fstat(log.fd, &st) == 0;
  };
  return list_open_folder(fd, status, [&](std::string_view raw, const struct stat &st) {
    std::string name("/");
    format::append_utf8_lossy(name, raw);
    out.push_back(entry_of(std::move(name), st));
  });
}

int open_folder_at(int parent, const char *name, bool follow) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  return ::openat(parent, name, flags);
}

// list_book_folder, also giving, with `logs`, the logs of `.quelp` read as
// it was listed, in the order they are taken in (into the room of `texts`
// while it holds any), and whether `.quelp` was listed to its end.
std::optional<std::vector<Entry>> list_book_folder_and_logs(const std::string &folder, std::vector<ListedLog> *logs,
                                                            std::vector<std::shared_ptr<std::string>> *texts,
                                                            bool &logs_whole) {
  logs_whole = false;
  Descriptor book(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<Entry> entries;
  std::vector<std::pair<std::string, std::string>> subfolders;
  if (list_folder(book.fd, "", entries, &subfolders) == Listed::Refused) return std::nullopt;
  {
    // A `.quelp` that links elsewhere still makes the folder a book folder.
    Descriptor app(open_folder_at(book.fd, ".quelp", true));
    const Listed listed = list_app_folder(app.fd, folder, entries, logs, texts);
    if (listed == Listed::Refused) return std::nullopt;
    logs_whole = listed == Listed::Whole;
  }
  if (logs != nullptr) {
    auto by_name = [](const ListedLog &a, const ListedLog &b) { return a.name < b.name; };
    // A folder holds a log or two per device: sorted in place, without the
    // buffer a stable sort asks for.
    if (logs->size() <= 16) {
      for (std::size_t i = 1; i < logs->size(); ++i)
        for (std::size_t j = i; j > 0 && by_name((*logs)[j], (*logs)[j - 1]); --j) std::swap((*logs)[j], (*logs)[j - 1]);
    } else {
      std::stable_sort(logs->begin(), logs->end(), by_name);
    }
  }
  std::sort(subfolders.begin(), subfolders.end());
  for (const auto &[name, stored] : subfolders) {
    Descriptor edition(open_folder_at(book.fd, stored.c_str(), false));
    if (list_folder(edition.fd, name + "/", entries, nullptr) == Listed::Refused) return std::nullopt;
  }
  std::sort(entries.begin(), entries.end());
  // The listing is kept with the folder's record until the next refresh.
  entries.shrink_to_fit();
  return entries;
}

}  // namespace

std::optional<std::vector<Entry>> list_book_folder(const std::string &folder) {
  bool logs_whole = false;
  return list_book_folder_and_logs(folder, nullptr, nullptr, logs_whole);
}

std::vector<WalkedFolder> walk_library_folders(WorkList<std::string> &work) {
  std::vector<WalkedFolder> out;
  while (auto index = work.take()) {
    const std::string &folder = work[*index];
    out.push_back(WalkedFolder{*index, folder, list_book_folder(folder)});
  }
  return out;
}

std::vector<WalkedFolder> walk_library_folders_in_threads(const std::vector<std::string> &folders,
                                                          std::size_t max_workers) {
  return run_work_list<WalkedFolder>(folders, max_workers,
                                     [](WorkList<std::string> &work) { return walk_library_folders(work); });
}

// ------------------------------------------------------------- the logs

namespace {

constexpr std::uint64_t day_millis = 86'400'000;
constexpr std::uint64_t sequence_limit = std::uint64_t{1} << 53;

std::string relative_to(std::string_view root, std::string_view path) {
  if (!path_at_or_below(path, root)) return std::string(path);
  const auto root_parts = path_components(root);
  const auto parts = path_components(path);
  std::string out;
  for (std::size_t i = root_parts.size(); i < parts.size(); ++i) out = join_path(out, parts[i]);
  return out;
}

LibraryIssue unreadable_issue(std::string path, const format::FormatError &error) {
  LibraryIssue issue;
  issue.kind = LibraryIssueKind::Unreadable;
  issue.path = std::move(path);
  issue.details.push_back(format::display_format_error(error));
  return issue;
}

void take_event(const EventLine &event, const DeviceId &device, TimeMs limit, LogReadState &state) {
  if (event.device == device) {
    if (event.timestamp <= limit) state.own_latest = std::max(state.own_latest, event.timestamp);
    if (event.sequence < sequence_limit) state.own_sequence = std::max(state.own_sequence, event.sequence);
  } else if (event.timestamp <= limit) {
    state.others_latest = std::max(state.others_latest, event.timestamp);
  }
  format::EventKind kind = format::event_kind(event.event);
  if (kind != format::EventKind::LogStarted && kind != format::EventKind::DeviceRegistered) {
    auto &activity = state.device_activity;
    auto at = std::lower_bound(activity.begin(), activity.end(), event.device,
                               [](const auto &one, const DeviceId &device) { return one.first < device; });
    if (at != activity.end() && at->first == event.device) at->second = std::max(at->second, event.timestamp);
    else activity.emplace(at, event.device, event.timestamp);
  }
}

}  // namespace

namespace {

TimeMs latest_time_limit() {
  const TimeMs now = now_epoch_millis();
  return now > std::numeric_limits<TimeMs>::max() - day_millis ? std::numeric_limits<TimeMs>::max()
                                                                 : now + day_millis;
}

// Takes in what reading one log gave: the events appended to `events` from
// `first` on, the line problems in `line_issues`, or the error that kept it
// from being read; the problems go to `state` with the log's path made
// relative to `root`.
void take_log(std::string_view root, const DeviceId &device, TimeMs limit, const std::string &path,
              const std::expected<void, format::FormatError> &read, std::size_t first,
              std::vector<EventLine> &events, std::vector<format::LogIssue> &line_issues, LogReadState &state) {
  if (!read) {
    state.issues.push_back(unreadable_issue(relative_to(root, path), read.error()));
    return;
  }
  if (!line_issues.empty()) {
    const std::string relative = relative_to(root, path);
    for (format::LogIssue &problem : line_issues) {
      LibraryIssue issue;
      issue.kind = LibraryIssueKind::UnreadableLine;
      issue.path = relative;
      issue.details.push_back(std::move(problem.message));
      issue.line = problem.line;
      state.issues.push_back(std::move(issue));
    }
  }
  // The device a log is named for: `{device}.jsonl`.
  std::string_view named = path_file_name(path).value_or(std::string_view{});
  named.remove_suffix(std::min(named.size(), std::string_view(".jsonl").size()));
  for (std::size_t i = first; i < events.size(); ++i) {
    take_event(events[i], device, limit, state);
    if (events[i].device.view() != named) state.others_events = true;
  }
}

// Reads the logs at `paths` in their order, appending their events to
// `events` and their problems to `state`.
void read_logs_at(std::string_view root, const DeviceId &device, const std::vector<std::filesystem::path> &paths,
                  std::vector<EventLine> &events, std::vector<format::LogIssue> &line_issues,
                  LogReadState &state) {
  const TimeMs limit = latest_time_limit();
  for (const std::filesystem::path &log : paths) {
    const std::string &path = log.native();
    const std::size_t first = events.size();
    line_issues.clear();
    auto read = traced_read("reading the log", path,
                            [&] { return format::append_event_log_file(log, events, line_issues); });
    take_log(root, device, limit, path, read, first, events, line_issues, state);
  }
}

// Takes in the logs of a `.quelp` folder as its listing read them, in their
// order, as read_logs_at would read them at their paths; one the listing
// could not open is read at its path.
void take_listed_logs(std::string_view root, const DeviceId &device, std::vector<ListedLog> &logs,
                      std::vector<EventLine> &events, std::vector<format::LogIssue> &line_issues,
                      LogReadState &state) {
  const TimeMs limit = latest_time_limit();
  for (ListedLog &log : logs) {
    const std::string &path = log.path;
    const std::size_t first = events.size();
    line_issues.clear();
    std::expected<void, format::FormatError> read;
    if (log.bytes) format::append_event_log_text(log.bytes, events, line_issues);
    else if (log.error) read = std::unexpected(std::move(*log.error));
    else
      read = traced_read("reading the log", path,
                         [&] { return format::append_event_log_file(path, events, line_issues); });
    take_log(root, device, limit, path, read, first, events, line_issues, state);
  }
}

// Lists `.quelp` as the log reading does and reads its logs.
void list_and_read_logs(std::string_view root, const DeviceId &device, const std::string &folder,
                        std::vector<EventLine> &events, std::vector<format::LogIssue> &line_issues,
                        LogReadState &state) {
  auto logs = format::list_event_log_files(folder);
  if (!logs) {
    state.issues.push_back(unreadable_issue(relative_to(root, join_path(folder, ".quelp")), logs.error()));
    return;
  }
  read_logs_at(root, device, *logs, events, line_issues, state);
}

// Lets the listed logs go, keeping the room of each text that nothing holds
// any more (the book kept none of its lines) for the next folder's logs. A
// text larger than most logs goes, so that a worker holds no more than a
// few ordinary logs' room beside what it reads.
void keep_log_texts(FolderReadScratch &scratch) {
  constexpr std::size_t largest_kept = std::size_t{1} << 20;
  constexpr std::size_t most_kept = 8;
  for (ListedLog &log : scratch.logs)
    if (log.bytes && log.bytes.use_count() == 1 && log.bytes->capacity() <= largest_kept &&
        scratch.log_texts.size() < most_kept)
      scratch.log_texts.push_back(std::move(log.bytes));
  scratch.logs.clear();
}

void fold_into_book(std::vector<EventLine> &events, Book &book) {
  format::order_and_remove_repeats(events);
  fold_book_events(book, events);
  events.clear();
}

}  // namespace

std::vector<EventLine> read_book_logs_traced(std::string_view root, const DeviceId &device,
                                             const std::string &folder, LogReadState &state) {
  std::vector<EventLine> events;
  std::vector<format::LogIssue> line_issues;
  list_and_read_logs(root, device, folder, events, line_issues, state);
  return events;
}

void read_book_folder_logs(std::string_view root, const DeviceId &device, const std::string &folder,
                           FolderReading &out, FolderReadScratch &scratch) {
  scratch.events.clear();
  list_and_read_logs(root, device, folder, scratch.events, scratch.line_issues, out.state);
  fold_into_book(scratch.events, out.book);
}

void read_book_folder(std::string_view root, const DeviceId &device, const std::string &folder,
                      FolderReading &out, FolderReadScratch &scratch) {
  scratch.logs.clear();
  bool logs_whole = false;
  out.snapshot = list_book_folder_and_logs(folder, &scratch.logs, &scratch.log_texts, logs_whole);
  if (!out.snapshot || !logs_whole) {
    keep_log_texts(scratch);
    read_book_folder_logs(root, device, folder, out, scratch);
    return;
  }
  scratch.events.clear();
  take_listed_logs(root, device, scratch.logs, scratch.events, scratch.line_issues, out.state);
  fold_into_book(scratch.events, out.book);
  keep_log_texts(scratch);
}

std::vector<BookLogs> read_book_logs_in_threads(const std::vector<LogWorkItem> &items, std::string_view root,
                                                const DeviceId &device, std::size_t max_workers) {
  std::vector<BookLogs> out(items.size());
  std::vector<FolderReadScratch> scratch(std::min(items.size(), max_workers));
  run_each_in_threads(items.size(), max_workers, [&](std::size_t index, std::size_t slot) {
    const LogWorkItem &item = items[index];
    BookLogs &logs = out[index];
    logs.index = index;
    logs.name = item.name;
    logs.text = item.text;
    FolderReading reading;
    read_book_folder_logs(root, device, item.folder, reading, scratch[slot]);
    logs.state = std::move(reading.state);
    logs.book = std::move(reading.book);
  });
  return out;
}

// ------------------------------------------------------------- presence

namespace {

std::string_view kind_folder_word(EditionKind kind) {
  switch (kind) {
    case EditionKind::Ebook: return "Ebook";
    case EditionKind::Audiobook: return "Audiobook";
    case EditionKind::Print: return "Print";
    default: return {};
  }
}

bool names_kind_folder(std::string_view name, std::string_view word) {
  if (word.empty() || !name.starts_with(word)) return false;
  std::string_view rest = name.substr(word.size());
  return rest.empty() || (rest.starts_with(" (") && rest.ends_with(")"));
}

}  // namespace

namespace {

// book_files_present, an edition's file counting where `file_counts` says
// so of the folder and the file's path in it.
template <typename FileCounts>
bool book_files_there(std::string_view root, const Book &book, FileCounts file_counts) {
  const std::string folder = join_path(root, book.folder);
  // The subfolders are listed only for an edition without a file.
  std::optional<std::vector<std::string>> listed;
  for (const auto &[id, edition] : book.editions) {
    if (edition.file) {
      if (exists_or_in_icloud(folder, *edition.file) && file_counts(folder, *edition.file)) return true;
      continue;
    }
    if (!listed) listed = list_subfolders_sorted(folder);
    if (const std::vector<std::string> &subs = *listed; !subs.empty()) {
      std::string_view word = kind_folder_word(edition.kind);
      for (const std::string &name : subs)
        if (names_kind_folder(name, word)) return true;
    }
  }
  return false;
}

}  // namespace

bool book_files_present(std::string_view root, const Book &book) {
  return book_files_there(root, book, [](const std::string &, const std::string &) { return true; });
}

namespace {

// Whether `path` was put where it is, or had its status changed, after
// `moment` (a status that can't be read counts as changed). A folder counts
// as put back when its status changed but its entries didn't: one moved back
// keeps the time its entries last changed, while entries coming or going
// (the deletion's own removals arriving, say) change both.
bool status_changed_after(const std::string &path, bool is_folder, TimeMs moment) {
  auto ms = [](const struct timespec &t) { return static_cast<TimeMs>(t.tv_sec) * 1000 + t.tv_nsec / 1000000; };
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || st.st_ctim.tv_sec < 0) return true;
  if (ms(st.st_ctim) <= moment) return false;
  return !is_folder || st.st_mtim.tv_sec < 0 || ms(st.st_mtim) <= moment;
}

}  // namespace

bool file_itself_changed_after(const std::string &folder, const std::string &relative, TimeMs moment) {
  return status_changed_after(resolve_path_spelling(folder, relative), false, moment);
}

bool file_changed_after(const std::string &folder, const std::string &relative, TimeMs moment, bool with_folder) {
  std::string path = resolve_path_spelling(folder, relative);
  for (bool file = true;; file = false) {
    if (path.size() <= folder.size()) return with_folder && status_changed_after(path, true, moment);
    if (status_changed_after(path, !file, moment)) return true;
    const std::optional<std::string> parent = path_parent(path);
    if (!parent || parent->size() < folder.size()) return false;
    path = *parent;
  }
}

bool book_files_back_since(std::string_view root, const Book &book, TimeMs moment) {
  return book_files_there(root, book, [moment](const std::string &folder, const std::string &file) {
    return file_changed_after(folder, file, moment, true);
  });
}

bool book_files_listed(const std::vector<Entry> &entries, const Book &book) {
  // A name read from bytes that are not UTF-8 may stand for more than one.
  auto plain = [](std::string_view name) { return name.find("\xEF\xBF\xBD") == std::string_view::npos; };
  for (const auto &[id, edition] : book.editions) {
    if (edition.file) {
      // Only the names the listing can hold: the folder's own, an edition
      // folder's, never the `.quelp` folder's ("/" first).
      const std::string_view file = *edition.file;
      if (file.empty() || file.starts_with('/') || file.ends_with('/') || !plain(file)) continue;
      const std::size_t slash = file.rfind('/');
      if (slash != std::string_view::npos && file.find('/') != slash) continue;
      if (find_entry(entries, file) != nullptr) return true;
      // The evicted file's placeholder beside it.
      const std::size_t last = slash == std::string_view::npos ? 0 : slash + 1;
      std::string placeholder(file.substr(0, last));
      placeholder += '.';
      placeholder += file.substr(last);
      placeholder += ".icloud";
      if (find_entry(entries, placeholder) != nullptr) return true;
    } else {
      const std::string_view word = kind_folder_word(edition.kind);
      for (const Entry &entry : entries)
        if (entry.kind == Entry::Kind::Folder && entry.name.find('/') == std::string::npos &&
            visible_edition_folder(entry.name) && plain(entry.name) && names_kind_folder(entry.name, word))
          return true;
    }
  }
  return false;
}

}  // namespace quelp::core
