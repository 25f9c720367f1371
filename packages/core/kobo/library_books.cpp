#include "core/kobo/library_books.h"

#include "core/kobo/kobo_journal.h"
#include "core/library/disk/walk.h"
#include "core/platform/workers.h"

namespace quelp::core {

KoboLibraryBooks::KoboLibraryBooks(std::string library_root, format::DeviceId kobo)
    : root_(std::move(library_root)), kobo_(std::move(kobo)) {}

const std::vector<std::string> &KoboLibraryBooks::book_folders() {
  if (!folders_) folders_ = std::move(walk_library_tree(root_).book_folders);
  return *folders_;
}

namespace {

// The folder's logs folded as the Kobo's events are written against them.
std::optional<KoboFolderBook> read_folder_book(const std::string &folder, const format::DeviceId &kobo) {
  auto journal = read_kobo_folder(folder, kobo, 0);
  if (!journal) return std::nullopt;
  return KoboFolderBook{std::move(journal->state.editions), std::move(journal->state.collections)};
}

}  // namespace

const KoboFolderBook *KoboLibraryBooks::book(const std::string &folder) {
  auto found = books_.find(folder);
  if (found == books_.end()) found = books_.emplace(folder, read_folder_book(folder, kobo_)).first;
  return found->second ? &*found->second : nullptr;
}

void KoboLibraryBooks::read_books() {
  std::vector<const std::string *> unread;
  for (const std::string &folder : book_folders())
    if (!books_.contains(folder)) unread.push_back(&folder);
  // Each folder is read on its own: its logs alone make its book.
  std::vector<std::optional<KoboFolderBook>> read(unread.size());
  run_each_in_threads(
      unread.size(), scan_workers(),
      [&](std::size_t index, std::size_t) { read[index] = read_folder_book(*unread[index], kobo_); }, Descriptors::Own);
  for (std::size_t i = 0; i < unread.size(); ++i) books_.emplace(*unread[i], std::move(read[i]));
}

void KoboLibraryBooks::written(const std::set<std::string> &folders) {
  for (const std::string &folder : folders) books_.erase(folder);
}

}  // namespace quelp::core
