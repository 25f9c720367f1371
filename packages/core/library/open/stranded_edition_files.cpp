#include "core/library/open/stranded_edition_files.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <utility>

#include "core/library/disk/fs.h"
#include "core/library/disk/path_spelling.h"
#include "core/library/files/edition_locate.h"
#include "core/library/model/scan.h"
#include "core/library/read/folder_logs.h"
#include "core/library/read/folder_walk.h"
#include "core/platform/path.h"
#include "format/event_line.h"

namespace quelp::core {

namespace {

std::string last_component(std::string_view path) { return std::filesystem::path(path).filename().string(); }

bool path_exists(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// An edition whose file none of its book's folders holds.
struct LostEdition {
  BookId book;
  EditionId edition;
  std::string file;  // as the book's logs name it, within the book's folder
  std::string hash;
};

}  // namespace

BroughtEditionFiles bring_stranded_edition_files(LibraryModel &library, const std::vector<std::string> &folders,
                                                 const std::vector<std::string> &epub_files) {
  BroughtEditionFiles brought;
  if (!library.writable || folders.empty()) return brought;
  // The EPUBs in the folders without logs, each with the innermost of them.
  std::vector<std::pair<std::string, std::string>> stranded;
  for (const std::string &epub : epub_files) {
    const std::string *owner = nullptr;
    for (const std::string &folder : folders)
      if (path_at_or_below(epub, folder) && (owner == nullptr || folder.size() > owner->size())) owner = &folder;
    if (owner != nullptr) stranded.emplace_back(epub, *owner);
  }
  if (stranded.empty()) return brought;
  std::set<std::string> names;
  for (const auto &[epub, owner] : stranded) names.insert(last_component(epub));

  // The editions such an EPUB may be the file of, by their file's name.
  std::multimap<std::string, LostEdition> lost;
  for (const auto &[id, book] : library.books) {
    const std::string folder = join_path(library.root, book.folder);
    for (const auto &[eid, edition] : book.editions) {
      if (!edition.file || !edition.hash || !format::is_edition_file_name(*edition.file)) continue;
      std::string name = last_component(*edition.file);
      if (!names.contains(name)) continue;
      if (present_or_in_icloud(folder, *edition.file)) continue;
      if (std::ranges::any_of(book.other_folders, [&](const std::string &other) {
            return present_or_in_icloud(join_path(library.root, other), *edition.file);
          }))
        continue;
      lost.emplace(std::move(name), LostEdition{id, eid, *edition.file, *edition.hash});
    }
  }
  if (lost.empty()) return brought;

  const LibraryRoot root{library.root};
  for (const auto &[epub, owner] : stranded) {
    auto [first, last] = lost.equal_range(last_component(epub));
    if (first == last) continue;
    auto hash = hash_edition_content_traced(epub);
    if (!hash) continue;  // unreadable for now: the next opening looks again
    std::optional<std::multimap<std::string, LostEdition>::iterator> match;
    bool several = false;
    for (auto it = first; it != last; ++it)
      if (it->second.hash == *hash) {
        several = match.has_value();
        match = it;
      }
    if (!match || several) continue;
    const LostEdition edition = (*match)->second;
    const Book &book = library.books.at(edition.book);
    const std::string book_folder = join_path(library.root, book.folder);
    if (!path_exists(join_path(book_folder, ".quelp"))) continue;
    const std::string to = join_path(book_folder, edition.file);
    if (path_exists(to)) continue;
    FsResult moved = create_library_dir(root, std::filesystem::path(to).parent_path().string());
    if (moved) moved = guarded_rename_no_replace(root, epub, to);
    if (!record_io_problem(library, epub, moved)) continue;
    lost.erase(*match);
    brought.books.insert(edition.book);
    if (auto record = library.folder_records.find(RelPath::from_text(book.folder));
        record != library.folder_records.end()) {
      record->second.entries = list_book_folder(book_folder);
      record->second.listed_as_at_launch = false;
    }
    if (auto parent = path_parent(epub)) remove_empty_folders_upward(*parent, library.root);
    if (!path_exists(owner)) brought.emptied.insert(owner);
  }
  return brought;
}

}  // namespace quelp::core
