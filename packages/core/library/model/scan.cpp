#include "core/library/model/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "core/library/model/model.h"
#include "core/platform/path.h"
#include "core/sha256.h"
#include "core/trace.h"

namespace quelp::core {

namespace {

std::string hex_of(const std::array<unsigned char, 32> &bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
  }
  return out;
}

format::FormatError hashing_failed(const std::string &path) {
  return format::FormatError::io(path, format::IoError::other("SHA-256 is not available"));
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  std::optional<std::array<unsigned char, 32>> digest = hash.finish();
  return digest ? hex_of(*digest) : std::string();
}

std::expected<std::string, format::FormatError> hash_file(const std::string &path, bool follow_links) {
  int fd = ::open(path.c_str(), O_RDONLY | (follow_links ? 0 : O_NOFOLLOW) | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(format::FormatError::io_errno(path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(format::FormatError::io_errno(path, errno));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(format::FormatError::io(path, format::IoError::other("not a regular file")));
  Sha256 hash;
  std::array<char, 1 << 16> buffer;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(format::FormatError::io_errno(path, errno));
    }
    if (n == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  std::optional<std::array<unsigned char, 32>> digest = hash.finish();
  if (!digest) return std::unexpected(hashing_failed(path));
  return hex_of(*digest);
}

std::expected<std::string, format::FormatError> hash_edition_file_traced(const std::string &path) {
  return traced_read("hashing", path, [&] { return hash_file(path); });
}

std::string library_relative_path(const LibraryModel &library, std::string_view path) {
  return path_relative_to(library.root, path);
}

std::string path_relative_to(std::string_view root_path, std::string_view path) {
  if (!path_at_or_below(path, root_path)) return std::string(path);
  const auto root = path_components(root_path);
  const auto parts = path_components(path);
  std::string relative;
  for (std::size_t i = root.size(); i < parts.size(); ++i) {
    if (!relative.empty()) relative += '/';
    relative += parts[i];
  }
  return relative;
}

void add_library_issue(LibraryModel &library, LibraryIssueKind kind, std::string_view path,
                       std::vector<std::string> details) {
  LibraryIssue issue;
  issue.kind = kind;
  issue.path = library_relative_path(library, path);
  issue.details = std::move(details);
  library.issues.push_back(std::move(issue));
}

void add_unreadable_issue(LibraryModel &library, std::string_view path, const format::FormatError &error) {
  add_library_issue(library, LibraryIssueKind::Unreadable, path, {format::display_format_error(error)});
}

bool is_regular_file_following_links(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists_or_in_icloud(std::string_view folder, std::string_view name) {
  struct stat st;
  if (::lstat(join_path(folder, name).c_str(), &st) == 0) return true;
  // The placeholder of an evicted file is its last component with a dot in
  // front and ".icloud" after, in the same folder: "Ebook/.T.epub.icloud".
  const std::size_t slash = name.rfind('/');
  const std::size_t last = slash == std::string_view::npos ? 0 : slash + 1;
  std::string placeholder(name.substr(0, last));
  placeholder += '.';
  placeholder += name.substr(last);
  placeholder += ".icloud";
  return ::lstat(join_path(folder, placeholder).c_str(), &st) == 0;
}

std::vector<std::string> list_subfolders_sorted(std::string_view folder) {
  std::vector<std::string> names;
  const std::string path(folder);
  DIR *dir = ::opendir(path.c_str());
  if (!dir) return names;
  while (struct dirent *entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.starts_with('.') || name.ends_with(".sdr")) continue;
    // The listing's own type answers for all but links and unknown types.
    if (entry->d_type == DT_DIR) {
      names.emplace_back(name);
      continue;
    }
    if (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) continue;
    struct stat st;
    if (::stat(join_path(path, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace quelp::core
