#include "core/library/disk/conflict_fold.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "core/library/disk/fs.h"
#include "core/platform/file.h"
#include "core/platform/path.h"
#include "format/json.h"
#include "format/utf8.h"

namespace quelp::core {

using format::DeviceId;
using format::FormatError;
using format::JsonValue;

namespace {

// The object a log line holds, or none.
std::optional<JsonValue> line_object(std::string_view line) {
  auto value = format::parse_json(line);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

const std::string *device_of(const JsonValue &object) {
  const JsonValue *device = object.find("device");
  return device != nullptr ? device->if_string() : nullptr;
}

std::string object_identity(JsonValue object) {
  object.as_object().erase("sequence");
  return format::to_canonical_json(object);
}

// Whether a file name may be a copy of a log: extension "jsonl" after a "."
// that is not the name's first character, and no "._" in front.
bool copy_candidate_name(std::string_view name) {
  if (name.starts_with("._")) return false;
  std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "jsonl";
}

bool names_device(std::string_view text, const DeviceId &device) {
  // A device ID is letters, digits and hyphens, which a JSON string holds
  // as they are or as \u escapes: a text with neither names no device.
  if (format::is_valid_device_id(device.text()) && text.find(device.text()) == std::string_view::npos &&
      text.find("\\u") == std::string_view::npos)
    return false;
  for (std::string_view line : split_log_lines(text)) {
    std::optional<JsonValue> object = line_object(line);
    if (!object) continue;
    const std::string *named = device_of(*object);
    if (named != nullptr && *named == device.text()) return true;
  }
  return false;
}

// The identities of a log's lines; a log that cannot be read has none.
std::set<std::string> identities_of_file(const std::string &path) {
  std::set<std::string> seen;
  auto text = read_regular_file(path, large_file_cap);
  if (!text) return seen;
  for (std::string_view line : split_log_lines(*text)) seen.insert(line_identity(line));
  return seen;
}

std::uint64_t saturating_increment(std::uint64_t n) {
  return n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1;
}

}  // namespace

std::vector<std::string_view> split_log_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string line_identity(std::string_view line) {
  std::optional<JsonValue> object = line_object(line);
  if (!object) return std::string(line);
  return object_identity(std::move(*object));
}

std::expected<bool, FormatError> ends_with_newline(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    return std::unexpected(FormatError::io_errno(path, errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(FormatError::io_errno(path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(FormatError::io(path, format::IoError::other("not a regular file")));
  if (st.st_size == 0) return true;
  char last = 0;
  ssize_t n;
  do {
    n = ::pread(fd, &last, 1, st.st_size - 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(FormatError::io_errno(path, errno));
  // The file shrank since fstat: what is there now ends somewhere else, so
  // a line of its own is the safe choice.
  if (n == 0) return false;
  return last == '\n';
}

std::vector<std::string> log_conflict_copies(const std::string &log_path, const DeviceId &device) {
  std::vector<std::string> copies;
  std::optional<std::string_view> log_name = path_file_name(log_path);
  std::string folder = path_parent(log_path).value_or("");
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return copies;
  DIR *dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return copies;
  }
  std::vector<std::string> names;
  bool listed = true;
  for (;;) {
    errno = 0;
    dirent *entry = ::readdir(dir);
    if (entry == nullptr) {
      listed = errno == 0;
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == ".." || (log_name && name == *log_name)) continue;
    if (copy_candidate_name(name)) names.emplace_back(name);
  }
  ::closedir(dir);
  if (!listed) return copies;
  std::vector<std::string_view> views(names.begin(), names.end());
  return log_conflict_copies_among(log_path, device, views);
}

std::vector<std::string> log_conflict_copies_among(const std::string &log_path, const DeviceId &device,
                                                   const std::vector<std::string_view> &names) {
  std::vector<std::string> copies;
  std::optional<std::string_view> log_name = path_file_name(log_path);
  std::string folder = path_parent(log_path).value_or("");
  for (std::string_view name : names) {
    if (name == "." || name == ".." || (log_name && name == *log_name) || !copy_candidate_name(name)) continue;
    std::string path = join_path(folder, name);
    auto text = read_regular_file(path, large_file_cap);
    if (!text || !format::is_valid_utf8(*text) || !names_device(*text, device)) continue;
    copies.push_back(std::move(path));
  }
  std::sort(copies.begin(), copies.end(), [](const std::string &a, const std::string &b) { return path_less(a, b); });
  return copies;
}

std::expected<std::vector<std::string>, FormatError> fold_log_conflict_copies(const LibraryRoot &library,
                                                                              const std::string &log_path,
                                                                              const DeviceId &device,
                                                                              std::uint64_t &last_sequence) {
  std::vector<std::string> copies = log_conflict_copies(log_path, device);
  std::vector<std::string> kept;
  if (copies.empty()) return kept;
  std::string folder = path_parent(log_path).value_or("");

  // Every line is known by its identity, so a line folded earlier (now with
  // another sequence number and its keys sorted) is still recognised.
  std::set<std::string> seen = identities_of_file(log_path);
  std::map<std::string, std::set<std::string>> other_logs;  // device text -> identities
  auto in_own_log = [&](const std::string &other, const std::string &identity) {
    auto found = other_logs.find(other);
    if (found == other_logs.end()) {
      std::set<std::string> identities;
      // Only a real device name may become a file name here.
      if (format::is_valid_device_id(other)) identities = identities_of_file(join_path(folder, other + ".jsonl"));
      found = other_logs.emplace(other, std::move(identities)).first;
    }
    return found->second.contains(identity);
  };

  std::string collected;
  for (const std::string &copy : copies) {
    auto text = read_regular_file(copy, large_file_cap);
    if (!text) return std::unexpected(FormatError::io(copy, text.error()));
    bool foreign_lines = false;
    for (std::string_view line : split_log_lines(*text)) {
      std::optional<JsonValue> object = line_object(line);
      if (!object) continue;
      const std::string *named = device_of(*object);
      if (named == nullptr) continue;
      std::string identity = object_identity(*object);
      if (*named != device.text()) {
        if (!in_own_log(*named, identity)) foreign_lines = true;
        continue;
      }
      if (!seen.insert(std::move(identity)).second) continue;
      last_sequence = saturating_increment(last_sequence);
      object->as_object().insert_or_assign("sequence", JsonValue(last_sequence));
      collected += format::to_canonical_json(*object);
      collected.push_back('\n');
    }
    if (foreign_lines) kept.push_back(copy);
  }

  if (!collected.empty()) {
    auto newline = ends_with_newline(log_path);
    if (!newline) return std::unexpected(std::move(newline).error());
    if (!*newline) collected.insert(collected.begin(), '\n');
    if (auto appended = append_library_file(library, log_path, collected); !appended)
      return std::unexpected(std::move(appended).error());
  }
  for (const std::string &copy : copies) {
    if (std::find(kept.begin(), kept.end(), copy) != kept.end()) continue;
    if (auto removed = remove_library_file(library, copy); !removed) return std::unexpected(std::move(removed).error());
  }
  return kept;
}

}  // namespace quelp::core
