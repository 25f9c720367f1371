#include "core/library/changes/alignments.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "core/library/changes/file_write_back.h"
#include "core/platform/file.h"
#include "core/platform/path.h"
#include "format/alignment.h"

namespace quelp::core {

namespace {

// Records are small; a larger file is no record of ours.
constexpr std::size_t alignment_file_cap = 64u << 20;

std::vector<std::string> sorted_file_paths(const std::string &folder) {
  std::vector<std::string> paths;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    paths.push_back(it->path().string());
  std::ranges::sort(paths);
  return paths;
}

}  // namespace

std::expected<void, format::FormatError> rehash_alignments(LibraryModel &library, const std::string &book_folder,
                                                           EditionId edition, const std::string &old_hash,
                                                           const std::string &new_hash) {
  const std::string id = format::display_id(edition);
  for (const std::string &path : sorted_file_paths(join_path(join_path(book_folder, ".quelp"), "alignments"))) {
    auto bytes = read_regular_file(path, alignment_file_cap);
    if (!bytes) continue;
    auto record = format::deserialize_alignment(*bytes);
    if (!record) continue;
    bool changed = false;
    for (format::AlignmentSide *side : {&record->audiobook, &record->ebook})
      if (side->edition == id && side->hash == old_hash) {
        side->hash = new_hash;
        changed = true;
      }
    if (!changed) continue;
    if (auto written = write_library_file_atomically(library, path, format::serialize_alignment(*record)); !written)
      return written;
  }
  return {};
}

}  // namespace quelp::core
