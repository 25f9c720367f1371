#include "core/kobo/kepubs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/epub/mod.h"
#include "core/epub/opf.h"
#include "core/epub/opf_write.h"
#include "core/kobo/converter.h"
#include "core/library/disk/fs.h"
#include "core/platform/file.h"

namespace quelp::core {

namespace {

bool is_key(std::string_view key) {
  if (key.empty() || key.front() == '.') return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

std::string joined(const std::string& folder, std::string_view name) {
  if (folder.empty() || folder.back() == '/') return folder + std::string(name);
  return folder + "/" + std::string(name);
}

}  // namespace

std::expected<std::string, format::FormatError> ensure_cached_kepub(const std::string& cache_folder,
                                                                  const std::string& source,
                                                                  const std::string& key) {
  if (!is_key(key)) return std::unexpected(format::FormatError::message(key + " isn't a kepub's key."));
  const std::string cached = joined(cache_folder, key + ".kepub.epub");
  struct stat st;
  if (::stat(cached.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return cached;
  if (int err = make_folders(cache_folder, 0777)) return std::unexpected(format::FormatError::io_errno(cache_folder, err));
  const std::string part = joined(cache_folder, "." + key + ".kepub.epub.part");
  if (auto converted = convert_epub_to_kepub(source, part); !converted) {
    ::unlink(part.c_str());
    return std::unexpected(format::FormatError::message(converted.error()));
  }
  // A file under the cached name is taken as it is by every later sync, so
  // its bytes reach storage before it gets that name, and the name after.
  const int part_fd = ::open(part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  const int flushed = part_fd < 0 ? errno : fsync_retrying(part_fd);
  if (part_fd >= 0) ::close(part_fd);
  if (flushed != 0 || ::rename(part.c_str(), cached.c_str()) != 0) {
    const int err = flushed != 0 ? flushed : errno;
    ::unlink(part.c_str());
    return std::unexpected(format::FormatError::io_errno(cached, err));
  }
  fsync_folder(cache_folder);
  return cached;
}

std::string kepub_cache_key(std::string_view file_hash, const std::optional<PendingFileChanges>& pending,
                            bool cover_undeclared, std::string_view converter_version) {
  const std::string_view cover = cover_undeclared ? ".cover-1" : "";
  std::string key(file_hash);
  if (pending) {
    std::uint64_t newest = 0;
    for (const format::EventRef& edit : pending->edits) newest = std::max(newest, edit.sequence);
    for (const PendingTransform& transform : pending->transforms) newest = std::max(newest, transform.ref.sequence);
    key += "-" + std::to_string(newest) + ".edits-2";
  }
  key += cover;
  key += ".tresslin-";
  key += converter_version;
  return key;
}

namespace {

// The cover image the EPUB leaves undeclared; none when it declares one or
// has none, an error when it can't be read.
std::expected<std::optional<std::string>, format::FormatError> undeclared_cover(const std::string& epub_path) {
  const int fd = ::open(epub_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(format::FormatError::io_errno(epub_path, errno));
  auto archive = open_epub_archive(fd);
  if (!archive) return std::unexpected(archive.error());
  auto opf_path = read_epub_rootfile_path(*archive);
  if (!opf_path) return std::unexpected(opf_path.error());
  auto opf_text = read_epub_xml_entry(*archive, *opf_path);
  if (!opf_text) return std::unexpected(opf_text.error());
  auto package = read_opf_package(std::move(*opf_text));
  if (!package) return std::unexpected(package.error());
  return find_opf_cover_item(*package);
}

}  // namespace

std::optional<bool> kept_cover_undeclared(const std::string& cache_folder, std::string_view file_hash) {
  if (auto kept = read_regular_file(joined(cache_folder, std::string(file_hash) + ".cover"), 64))
    return *kept == "undeclared";
  return std::nullopt;
}

bool check_cover_declared(const std::string& cache_folder, std::string_view file_hash, const std::string& epub_path) {
  if (std::optional<bool> kept = kept_cover_undeclared(cache_folder, file_hash)) return *kept;
  const std::string check_file = joined(cache_folder, std::string(file_hash) + ".cover");
  auto cover = undeclared_cover(epub_path);
  if (!cover) return false;
  const bool undeclared = cover->has_value();
  if (make_folders(cache_folder, 0777) == 0)
    (void)PlainLibraryFs().write_atomic(check_file, undeclared ? "undeclared" : "declared");
  return undeclared;
}

std::set<std::string> equivalent_hashes(const Edition& edition, const std::optional<PendingFileChanges>& pending,
                                        bool cover_undeclared) {
  if (cover_undeclared || !edition.hash) return {};
  if (pending && (!pending->transforms.empty() || pending->changes.cover)) return {};
  std::set<std::string> hashes{*edition.hash};
  std::string current = *edition.hash;
  for (;;) {
    const AppliedChanges* record = nullptr;
    for (const AppliedChanges& applied : edition.applied_changes)
      if (applied.hash == current && applied.base != current) record = &applied;
    if (record == nullptr) break;
    const bool edits_leave_cover = std::all_of(record->edits.begin(), record->edits.end(), [&](const format::EventRef& ref) {
      return std::any_of(edition.metadata_edits.begin(), edition.metadata_edits.end(), [&](const MetadataEdit& edit) {
        return event_ref_of(edit.stamp) == ref && !edit.changes.cover;
      });
    });
    if (!edits_leave_cover || hashes.contains(record->base)) break;
    hashes.insert(record->base);
    current = record->base;
  }
  return hashes;
}

bool same_kepub_but_version(std::string_view a, std::string_view b) {
  constexpr std::string_view kMark = ".tresslin-";
  const std::size_t at_a = a.find(kMark);
  const std::size_t at_b = b.find(kMark);
  if (at_a == std::string_view::npos || at_b == std::string_view::npos) return false;
  return a.substr(0, at_a) == b.substr(0, at_b);
}

}  // namespace quelp::core
