#include "format/event_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>

#include "format/result.h"
#include "format/utf8.h"

namespace quelp::format {
namespace {

constexpr std::uint64_t sequence_limit = std::uint64_t{1} << 53;
constexpr TimeMs one_day_ms = 86'400'000;

TimeMs wall_clock_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<TimeMs>(ts.tv_sec) * 1000 + static_cast<TimeMs>(ts.tv_nsec) / 1'000'000;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The whole of an open regular file whose status is `st` into `bytes`,
// never more than the cap. The room of `bytes` is only grown, and never
// filled before the read.
std::expected<void, FormatError> read_open_log_bytes(int fd, const struct stat& st, const std::string& path,
                                                     std::string& bytes) {
  if (!S_ISREG(st.st_mode))
    return std::unexpected(FormatError::io(path, IoError::other("not a regular file")));
  auto too_large = [&] {
    return FormatError::io(path, IoError::other("larger than the 256 MiB a log may hold"));
  };
  if (static_cast<std::uint64_t>(st.st_size) > max_event_log_bytes)
    return std::unexpected(too_large());

  const auto size = static_cast<std::size_t>(st.st_size);
  auto room = [&](std::size_t wanted) {
    bytes.resize_and_overwrite(wanted, [](char*, std::size_t n) { return n; });
  };
  room(size + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      if (bytes.size() > max_event_log_bytes) return std::unexpected(too_large());
      room(std::min<std::size_t>(bytes.size() * 2 + 4096, max_event_log_bytes + 1));
    }
    const std::size_t asked = bytes.size() - used;
    const ssize_t n = ::read(fd, bytes.data() + used, asked);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FormatError::io_errno(path, errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    // A read that stopped short where the file was found to end reached its
    // end: asking again would only be told so.
    if (static_cast<std::size_t>(n) < asked && used == size) break;
  }
  if (used > max_event_log_bytes) return std::unexpected(too_large());
  bytes.resize(used);
  return {};
}

// The whole of a regular file into `bytes`, never through a symbolic link;
// false when the file does not exist.
std::expected<bool, FormatError> read_log_bytes(const std::filesystem::path& file, std::string& bytes) {
  const std::string& path = file.native();
  FileDescriptor fd(open_event_log_at(AT_FDCWD, path.c_str()));
  if (fd.get() < 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(FormatError::io_errno(path, errno));
  }
  struct stat st {};
  TRY_VOID(read_open_event_log(fd.get(), path, st, bytes));
  return true;
}

}  // namespace

bool is_event_log_file_name(std::string_view name) {
  constexpr std::string_view ending = ".jsonl";
  if (name.size() <= ending.size() || !name.ends_with(ending)) return false;
  // Resource-fork companions; a name that is not UTF-8 is kept all the same.
  if (name.starts_with("._") && is_valid_utf8(name)) return false;
  return true;
}

std::expected<std::vector<std::filesystem::path>, FormatError> list_event_log_files(
    const std::filesystem::path& folder) {
  const std::filesystem::path app_folder = folder / ".quelp";
  DIR* dir = ::opendir(app_folder.c_str());
  if (!dir) return std::vector<std::filesystem::path>{};
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return std::unexpected(FormatError::io_errno(app_folder.native(), err));
      break;
    }
    std::string_view name = entry->d_name;
    if (is_event_log_file_name(name)) names.emplace_back(name);
  }
  std::stable_sort(names.begin(), names.end());
  std::vector<std::filesystem::path> paths;
  paths.reserve(names.size());
  for (const std::string& name : names) paths.push_back(app_folder / name);
  return paths;
}

namespace {

// Reads one log, appending its events and issues to the given lists.
std::expected<void, FormatError> read_log_into(const std::filesystem::path& file,
                                               std::vector<EventLine>& events,
                                               std::vector<LogIssue>& issues) {
  auto bytes = std::make_shared<std::string>();
  auto found = read_log_bytes(file, *bytes);
  if (!found) return std::unexpected(std::move(found).error());
  if (!*found) return {};
  append_event_log_text(std::move(bytes), events, issues);
  return {};
}

}  // namespace

int open_event_log_at(int folder, const char* name) {
  return ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

std::expected<void, FormatError> read_open_event_log(int fd, const std::string& path, struct stat& status,
                                                    std::string& bytes) {
  if (::fstat(fd, &status) != 0) return std::unexpected(FormatError::io_errno(path, errno));
  return read_open_log_bytes(fd, status, path, bytes);
}

void append_event_log_text(std::shared_ptr<const std::string> text, std::vector<EventLine>& events,
                           std::vector<LogIssue>& issues) {
  // The records' line texts are parts of the log's text, which they keep.
  const std::shared_ptr<const std::string> source = std::move(text);
  std::string_view rest = *source;
  // Lines of a log are rarely shorter than this; grow geometrically, since
  // the events of several logs go into one list.
  const std::size_t need = events.size() + rest.size() / 128;
  if (need > events.capacity()) events.reserve(std::max(need, 2 * events.capacity()));
  std::uint64_t number = 0;
  for (bool last = false; !last;) {
    ++number;
    const std::size_t end = rest.find('\n');
    last = end == std::string_view::npos;
    const std::string_view text = last ? rest : rest.substr(0, end);
    if (!last) rest.remove_prefix(end + 1);
    if (auto utf8 = validate_utf8(text); !utf8) {
      issues.push_back(LogIssue{std::nullopt, display_utf8_error(utf8.error()), number});
      continue;
    }
    auto line = parse_event_line_in(text, source);
    if (!line) issues.push_back(LogIssue{std::nullopt, std::move(line).error(), number});
    else if (*line) events.push_back(std::move(**line));
  }
}

std::expected<void, FormatError> append_event_log_file(const std::filesystem::path& file,
                                                       std::vector<EventLine>& events,
                                                       std::vector<LogIssue>& issues) {
  return read_log_into(file, events, issues);
}

std::expected<EventLogContents, FormatError> read_event_log_file(
    const std::filesystem::path& file) {
  EventLogContents contents;
  TRY_VOID(read_log_into(file, contents.events, contents.issues));
  return contents;
}

bool event_order(const EventLine& a, const EventLine& b) {
  if (a.timestamp != b.timestamp) return a.timestamp < b.timestamp;
  if (int c = a.device.view().compare(b.device.view()); c != 0) return c < 0;
  if (a.sequence != b.sequence) return a.sequence < b.sequence;
  // Lines read from a log carry their text; others are written for the
  // comparison, and one that cannot be written comes first.
  if (a.line && b.line) return *a.line < *b.line;
  std::optional<std::string> written_a, written_b;
  auto text_of = [](const EventLine& e, std::optional<std::string>& written)
      -> std::optional<std::string_view> {
    if (e.line) return *e.line;
    auto text = write_event_line(e);
    if (!text) return std::nullopt;
    written = std::move(*text);
    return std::string_view(*written);
  };
  const auto ta = text_of(a, written_a), tb = text_of(b, written_b);
  if (!ta || !tb) return !ta && tb;
  return *ta < *tb;
}

void order_and_remove_repeats(std::vector<EventLine>& events) {
  // Each book's events are put in order this way as its folder is read, so
  // the lists of positions are kept by the thread from one book to the next.
  thread_local std::vector<std::uint32_t> order, firsts, source;
  thread_local std::vector<std::pair<std::pair<std::string_view, std::uint64_t>, std::uint32_t>> keys;
  thread_local std::vector<char> kept, placed;
  const auto count = static_cast<std::uint32_t>(events.size());
  // Records are large; sort their positions and move each record once. Equal
  // records keep their order: the position breaks the tie.
  order.resize(count);
  for (std::uint32_t i = 0; i < count; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (event_order(events[a], events[b])) return true;
    return a < b && !event_order(events[b], events[a]);
  });
  // The first record in that order of each device and sequence is kept:
  // sorting by (device, sequence, place in the order) brings each one's
  // records together with the first of them in front.
  keys.clear();
  for (std::uint32_t k = 0; k < count; ++k) {
    const EventLine& event = events[order[k]];
    keys.push_back({{event.device.view(), event.sequence}, k});
  }
  std::sort(keys.begin(), keys.end());
  kept.assign(count, 0);
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (i == 0 || keys[i].first != keys[i - 1].first) kept[keys[i].second] = 1;
  firsts.clear();
  for (std::uint32_t k = 0; k < count; ++k)
    if (kept[k] != 0) firsts.push_back(order[k]);
  // Put the kept records in front in their order, moving each once: the
  // record at position j comes from source[j], the dropped ones fill the rest.
  source.assign(firsts.begin(), firsts.end());
  {
    std::vector<char>& taken = kept;
    taken.assign(count, 0);
    for (std::uint32_t i : firsts) taken[i] = 1;
    for (std::uint32_t i = 0; i < count; ++i)
      if (taken[i] == 0) source.push_back(i);
  }
  placed.assign(count, 0);
  for (std::size_t start = 0; start < count; ++start) {
    if (placed[start] != 0 || source[start] == start) continue;
    EventLine held = std::move(events[start]);
    std::size_t j = start;
    while (source[j] != start) {
      events[j] = std::move(events[source[j]]);
      placed[j] = 1;
      j = source[j];
    }
    events[j] = std::move(held);
    placed[j] = 1;
  }
  events.erase(events.begin() + static_cast<std::ptrdiff_t>(firsts.size()), events.end());
}

std::expected<FolderEvents, FormatError> read_folder_events(const std::filesystem::path& folder,
                                                            const DeviceId& device,
                                                            std::uint64_t sequence_floor) {
  auto files = list_event_log_files(folder);
  if (!files) return std::unexpected(std::move(files).error());
  FolderEvents result;
  result.highest_own_sequence = sequence_floor < sequence_limit ? sequence_floor : 0;
  for (const std::filesystem::path& file : *files) {
    const std::size_t first_event = result.events.size();
    const std::size_t first_issue = result.issues.size();
    if (auto read = read_log_into(file, result.events, result.issues); !read) {
      result.events.resize(first_event);
      result.issues.resize(first_issue);
      result.unreadable.push_back(UnreadableLog{file, std::move(read).error()});
      continue;
    }
    for (std::size_t i = first_event; i < result.events.size(); ++i) {
      const EventLine& event = result.events[i];
      const TimeMs now = wall_clock_ms();
      const TimeMs bound = now > UINT64_MAX - one_day_ms ? UINT64_MAX : now + one_day_ms;
      const bool own = event.device.view() == device.view();
      TimeMs& latest = own ? result.latest_own_time : result.latest_other_time;
      if (event.timestamp > latest && event.timestamp <= bound) latest = event.timestamp;
      if (own && event.sequence > result.highest_own_sequence && event.sequence < sequence_limit)
        result.highest_own_sequence = event.sequence;
    }
    for (std::size_t i = first_issue; i < result.issues.size(); ++i) result.issues[i].file = file;
  }
  order_and_remove_repeats(result.events);
  return result;
}

}  // namespace quelp::format
