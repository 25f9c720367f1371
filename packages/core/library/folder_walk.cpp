#include "core/library/folder_walk.h"

#include <atomic>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <thread>

#include "core/library/apply.h"
#include "core/library/path_spelling.h"
#include "core/library/scan.h"
#include "core/platform/clock.h"
#include "core/platform/path.h"
#include "core/trace.h"
#include "format/event_log.h"
#include "format/utf8.h"

namespace quelp::core {

namespace {
std::atomic<std::size_t> scan_worker_count{max_scan_workers};
}  // namespace

std::size_t scan_workers() { return scan_worker_count.load(std::memory_order_relaxed); }

void set_scan_workers(std::size_t count) {
  scan_worker_count.store(count == 0 ? max_scan_workers : count, std::memory_order_relaxed);
}

void run_worker_threads(std::size_t count, const std::function<void(std::size_t slot)> &worker) {
  std::vector<std::thread> threads;
  std::vector<std::size_t> not_started;
  threads.reserve(count);
  for (std::size_t slot = 0; slot < count; ++slot) {
    try {
      threads.emplace_back(worker, slot);
    } catch (const std::system_error &) {
      not_started.push_back(slot);
    }
  }
  for (std::size_t slot : not_started) worker(slot);
  for (std::thread &thread : threads) thread.join();
}

// ------------------------------------------------------------- the walk

namespace {

// A folder read from a descriptor just opened (so from its first entry),
// closed with it.
struct Dir {
  DIR *dir = nullptr;
  explicit Dir(int fd) {
    if (fd < 0) return;
    dir = ::fdopendir(fd);
    if (dir == nullptr) ::close(fd);
  }
  Dir(const Dir &) = delete;
  ~Dir() {
    if (dir != nullptr) ::closedir(dir);
  }
};

Entry entry_of(std::string name, const struct stat &st) {
  return Entry{std::move(name), static_cast<std::uint64_t>(st.st_size), modification_time(st),
               {static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_blocks)}};
}

bool visible_edition_folder(std::string_view name) { return !name.starts_with('.') && !name.ends_with(".sdr"); }

// Appends an Entry for each entry of the folder, just opened (which stays
// open), named `prefix` + its name. False when the folder could not be
// opened or an entry's status cannot be read; an error in the middle of the
// listing ends it with what was read. With `subfolders`, also gathers the
// names of the visible folders among the entries (links not counted), as
// text and as stored.
bool list_folder(const Dir &folder, std::string_view prefix, std::vector<Entry> &out,
                 std::vector<std::pair<std::string, std::string>> *subfolders) {
  DIR *dir = folder.dir;
  if (dir == nullptr) return false;
  bool ok = true;
  while (dirent *entry = ::readdir(dir)) {
    std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      break;
    }
    std::string name(prefix);
    format::append_utf8_lossy(name, raw);
    if (subfolders != nullptr && S_ISDIR(st.st_mode)) {
      std::string text = format::to_utf8_lossy(raw);
      if (visible_edition_folder(text)) subfolders->emplace_back(std::move(text), std::string(raw));
    }
    out.push_back(entry_of(std::move(name), st));
  }
  return ok;
}

int open_folder_at(int parent, const char *name, bool follow) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  return ::openat(parent, name, flags);
}

}  // namespace

std::optional<std::vector<Entry>> list_book_folder(const std::string &folder) {
  Dir book(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (book.dir == nullptr) return std::nullopt;
  const int book_fd = ::dirfd(book.dir);
  std::vector<Entry> entries;
  std::vector<std::pair<std::string, std::string>> subfolders;
  if (!list_folder(book, "", entries, &subfolders)) return std::nullopt;
  {
    // A `.quelp` that links elsewhere still makes the folder a book folder.
    Dir app(open_folder_at(book_fd, ".quelp", true));
    if (!list_folder(app, "/", entries, nullptr)) return std::nullopt;
  }
  std::sort(subfolders.begin(), subfolders.end());
  for (const auto &[name, stored] : subfolders) {
    Dir edition(open_folder_at(book_fd, stored.c_str(), false));
    if (!list_folder(edition, name + "/", entries, nullptr)) return std::nullopt;
  }
  std::sort(entries.begin(), entries.end());
  return entries;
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
    TimeMs &latest = state.device_activity[event.device];
    latest = std::max(latest, event.timestamp);
  }
}

}  // namespace

std::vector<EventLine> read_book_logs_traced(std::string_view root, const DeviceId &device,
                                             const std::string &folder, LogReadState &state) {
  std::vector<EventLine> events;
  auto logs = format::list_event_log_files(folder);
  if (!logs) {
    state.issues.push_back(unreadable_issue(relative_to(root, join_path(folder, ".quelp")), logs.error()));
    return events;
  }
  const TimeMs now = now_epoch_millis();
  const TimeMs limit = now > std::numeric_limits<TimeMs>::max() - day_millis ? std::numeric_limits<TimeMs>::max()
                                                                               : now + day_millis;
  for (const std::filesystem::path &log : *logs) {
    const std::string path = log.string();
    auto contents = traced_read("reading the log", path, [&] { return format::read_event_log_file(log); });
    if (!contents) {
      state.issues.push_back(unreadable_issue(relative_to(root, path), contents.error()));
      continue;
    }
    for (const format::LogIssue &problem : contents->issues) {
      LibraryIssue issue;
      issue.kind = LibraryIssueKind::UnreadableLine;
      issue.path = relative_to(root, path);
      issue.details.push_back(problem.message);
      issue.line = problem.line;
      state.issues.push_back(std::move(issue));
    }
    for (EventLine &event : contents->events) {
      take_event(event, device, limit, state);
      events.push_back(std::move(event));
    }
  }
  return events;
}

std::vector<BookLogs> read_book_logs_worker(WorkList<LogWorkItem> &work, std::string_view root,
                                            const DeviceId &device) {
  std::vector<BookLogs> out;
  while (auto index = work.take()) {
    const LogWorkItem &item = work[*index];
    BookLogs logs{*index, item.name, item.text, {}, empty_book("")};
    std::vector<EventLine> events = read_book_logs_traced(root, device, item.folder, logs.state);
    format::order_and_remove_repeats(events);
    for (const EventLine &event : events) apply_book_event(logs.book, event);
    out.push_back(std::move(logs));
  }
  return out;
}

std::vector<BookLogs> read_book_logs_in_threads(const std::vector<LogWorkItem> &items, std::string_view root,
                                                const DeviceId &device, std::size_t max_workers) {
  return run_work_list<BookLogs>(items, max_workers, [&](WorkList<LogWorkItem> &work) {
    return read_book_logs_worker(work, root, device);
  });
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

bool book_files_present(std::string_view root, const Book &book) {
  const std::string folder = join_path(root, book.folder);
  const std::vector<std::string> subs = list_subfolders_sorted(folder);
  for (const auto &[id, edition] : book.editions) {
    if (edition.file) {
      if (exists_or_in_icloud(folder, *edition.file)) return true;
    } else if (!subs.empty()) {
      std::string_view word = kind_folder_word(edition.kind);
      for (const std::string &name : subs)
        if (names_kind_folder(name, word)) return true;
    }
  }
  return false;
}

}  // namespace quelp::core
