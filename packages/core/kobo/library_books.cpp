#include "core/kobo/library_books.h"

#include "core/kobo/kobo_journal.h"
#include "core/library/disk/walk.h"
#include "core/library/model/scan.h"
#include "core/library/model/state.h"
#include "core/platform/path.h"
#include "core/platform/workers.h"

namespace quelp::core {

KoboLibraryBooks::KoboLibraryBooks(std::string library_root, format::DeviceId kobo)
    : root_(std::move(library_root)), kobo_(std::move(kobo)) {}

bool KoboLibraryBooks::take_from(const LibraryModel &library, const std::set<std::string> &changed) {
  if (folders_ || !books_.empty() || library.root != root_) return false;
  if (!library.kept_walk || library.kept_walk->sequence != library.last_sequence) return false;
  // A log brought into a folder the walk didn't find (a book's old folder
  // made again) or into the root leaves it to a walk.
  std::vector<std::string> read_again;
  for (const std::string &folder : changed) {
    const std::string relative = path_relative_to(root_, folder);
    const RelPath key = RelPath::from_text(relative);
    if (relative.empty() || !path_at_or_below(folder, root_) || !library.folder_records.contains(key)) return false;
    // Named as the walk names it.
    read_again.push_back(join_path(root_, key.view()));
  }
  // How many folders each book is in: a book in several was settled from
  // all of them, and none of them holds it alone.
  std::map<BookId, std::size_t> folder_count;
  for (const auto &[folder, record] : library.folder_records)
    if (std::optional<BookId> id = folder_book(library.state, record)) ++folder_count[*id];
  std::vector<std::string> folders;
  folders.reserve(library.folder_records.size());
  for (const auto &[folder, record] : library.folder_records) {
    folders.push_back(join_path(root_, folder.view()));
    const std::optional<BookId> id = folder_book(library.state, record);
    if (!record.complete || !id || folder_count[*id] != 1) continue;
    auto found = library.books.find(*id);
    if (found == library.books.end()) continue;
    const Book &book = found->second;
    if (book.folder != folder.view() || !book.other_folders.empty()) continue;
    books_[folders.back()].book.emplace(KoboFolderBook{book.editions, book.collections});
  }
  for (const std::string &folder : read_again) books_.erase(folder);
  folders_ = std::move(folders);
  return true;
}

const std::vector<std::string> &KoboLibraryBooks::book_folders() {
  if (!folders_) folders_ = std::move(walk_library_tree(root_).book_folders);
  return *folders_;
}

void KoboLibraryBooks::hold(Held &held, std::optional<Read> read) {
  held.read = read ? std::make_unique<const Read>(std::move(*read)) : nullptr;
  if (held.read) held.book.emplace(KoboFolderBook{held.read->editions, held.read->collections});
}

namespace {

// The folder's logs folded as the Kobo's events are written against them.
template <class Read>
std::optional<Read> read_folder_book(const std::string &folder, const format::DeviceId &kobo) {
  auto journal = read_kobo_folder(folder, kobo, 0);
  if (!journal) return std::nullopt;
  return Read{std::move(journal->state.editions), std::move(journal->state.collections)};
}

}  // namespace

const KoboFolderBook *KoboLibraryBooks::book(const std::string &folder) {
  auto found = books_.find(folder);
  if (found == books_.end()) {
    found = books_.try_emplace(folder).first;
    hold(found->second, read_folder_book<Read>(folder, kobo_));
  }
  return found->second.book ? &*found->second.book : nullptr;
}

void KoboLibraryBooks::read_books() {
  std::vector<const std::string *> unread;
  for (const std::string &folder : book_folders())
    if (!books_.contains(folder)) unread.push_back(&folder);
  // Each folder is read on its own: its logs alone make its book.
  std::vector<std::optional<Read>> read(unread.size());
  run_each_in_threads(
      unread.size(), scan_workers(),
      [&](std::size_t index, std::size_t) { read[index] = read_folder_book<Read>(*unread[index], kobo_); },
      Descriptors::Own);
  for (std::size_t i = 0; i < unread.size(); ++i) hold(books_.try_emplace(*unread[i]).first->second, std::move(read[i]));
}

void KoboLibraryBooks::written(const std::set<std::string> &folders) {
  for (const std::string &folder : folders) books_.erase(folder);
}

}  // namespace quelp::core
