#include "core/kobo/library_books.h"

#include "core/kobo/kobo_journal.h"
#include "core/library/disk/walk.h"

namespace quelp::core {

KoboLibraryBooks::KoboLibraryBooks(std::string library_root, format::DeviceId kobo)
    : root_(std::move(library_root)), kobo_(std::move(kobo)) {}

const std::vector<std::string> &KoboLibraryBooks::book_folders() {
  if (!folders_) folders_ = std::move(walk_library_tree(root_).book_folders);
  return *folders_;
}

const KoboFolderBook *KoboLibraryBooks::book(const std::string &folder) {
  auto found = books_.find(folder);
  if (found == books_.end()) {
    std::optional<KoboFolderBook> read;
    if (auto journal = kobo_log_writer(folder, kobo_, 0))
      read = KoboFolderBook{std::move(journal->state.editions), std::move(journal->state.collections)};
    found = books_.emplace(folder, std::move(read)).first;
  }
  return found->second ? &*found->second : nullptr;
}

void KoboLibraryBooks::written(const std::set<std::string> &folders) {
  for (const std::string &folder : folders) books_.erase(folder);
}

}  // namespace quelp::core
