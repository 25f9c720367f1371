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
#include "core/library/open/multi_folder.h"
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

// An edition whose current file none of its book's folders holds: none
// holds a file under its name, or its folder holds an earlier rewrite of it
// there (`stale`), which a device that merged the book left while another
// rewrote and renamed it.
struct LostEdition {
  BookId book;
  EditionId edition;
  std::string file;  // as the book's logs name it, within the book's folder
  std::string hash;
  bool stale = false;
};

// Whether `hash` is that of one of the edition's earlier rewrites: a hash a
// rewrite started from or left, not the current one.
bool is_earlier_rewrite(const Edition &edition, const std::string &hash) {
  if (hash == *edition.hash) return false;
  return std::ranges::any_of(edition.applied_changes, [&](const AppliedChanges &applied) {
    return applied.base == hash || applied.hash == hash;
  });
}

// Whether the edition's file at `path` holds bytes of one of its earlier
// rewrites.
bool holds_earlier_rewrite(const Edition &edition, const std::string &path) {
  auto hash = hash_edition_content_traced(path);
  return hash && is_earlier_rewrite(edition, *hash);
}

}  // namespace

BroughtEditionFiles bring_stranded_edition_files(LibraryModel &library, const std::vector<std::string> &folders,
                                                 const std::vector<std::string> &epub_files) {
  BroughtEditionFiles brought;
  library.named_at_earlier_rewrite.clear();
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
      // The names its file had: another device's rename may have named the
      // file that a merge here then recorded under its former name.
      std::set<std::string> had{last_component(*edition.file)};
      for (const std::string &former : edition.former_names) had.insert(last_component(former));
      std::erase_if(had, [&](const std::string &name) { return !names.contains(name); });
      if (had.empty()) continue;
      if (std::ranges::any_of(book.other_folders, [&](const std::string &other) {
            return present_or_in_icloud(join_path(library.root, other), *edition.file);
          }))
        continue;
      bool stale = false;
      if (present_or_in_icloud(folder, *edition.file)) {
        const std::string held = resolve_path_spelling(folder, *edition.file);
        if (!is_regular_file_following_links(held) || !holds_earlier_rewrite(edition, held)) continue;
        stale = true;
      }
      for (const std::string &name : had) lost.emplace(name, LostEdition{id, eid, *edition.file, *edition.hash, stale});
    }
  }
  if (lost.empty()) return brought;

  const LibraryRoot root{library.root};
  std::set<EditionId> done;
  for (const auto &[epub, owner] : stranded) {
    auto [first, last] = lost.equal_range(last_component(epub));
    if (first == last) continue;
    auto hash = hash_edition_content_traced(epub);
    if (!hash) continue;  // unreadable for now: the next opening looks again
    std::optional<std::multimap<std::string, LostEdition>::iterator> match;
    bool several = false;
    for (auto it = first; it != last; ++it)
      if (it->second.hash == *hash && !done.contains(it->second.edition)) {
        several = match.has_value();
        match = it;
      }
    if (!match) {
      // Under the very name the logs give an edition's file, with the bytes
      // of an earlier rewrite of it: the device that recorded the name had
      // those bytes there. The book's check looks for the rewrite's file
      // under the name its writer gave it.
      for (auto it = first; it != last; ++it) {
        const LostEdition &named = it->second;
        const Book &book = library.books.at(named.book);
        if (!named.stale && epub == join_path(owner, named.file) &&
            is_earlier_rewrite(book.editions.at(named.edition), *hash)) {
          library.named_at_earlier_rewrite.insert(named.edition);
          brought.to_check.insert(named.book);
        }
      }
      continue;
    }
    if (several) continue;
    const LostEdition edition = (*match)->second;
    const Book &book = library.books.at(edition.book);
    const std::string book_folder = join_path(library.root, book.folder);
    if (!path_exists(join_path(book_folder, ".quelp"))) continue;
    const std::string to = join_path(book_folder, edition.file);
    // The earlier rewrite stays beside the current file as a conflict copy
    // of it, which the check of the book's files settles as any other.
    if (edition.stale) {
      const std::string held = resolve_path_spelling(book_folder, edition.file);
      const std::string folder = std::filesystem::path(held).parent_path().string();
      const std::string copy =
          join_path(folder, free_conflict_name(folder, std::filesystem::path(held).filename().string(), held,
                                               library.device));
      if (!record_io_problem(library, held, guarded_rename_no_replace(root, held, copy))) continue;
    }
    if (path_exists(to)) continue;
    FsResult moved = create_library_dir(root, std::filesystem::path(to).parent_path().string());
    if (moved) moved = guarded_rename_no_replace(root, epub, to);
    if (!record_io_problem(library, epub, moved)) continue;
    done.insert(edition.edition);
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
