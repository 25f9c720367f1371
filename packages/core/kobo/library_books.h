// The library's book folders and what the sync's reading steps take from
// each one's logs (its editions and collections, read with the Kobo's ID as
// the writing device), shared by those steps: the library is walked once,
// each folder's logs are read once (all of them at once on worker threads,
// when asked to), and a folder the sync wrote to since is read again when
// next asked for.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/library/model/model.h"

namespace quelp::core {

struct KoboFolderBook {
  std::map<EditionId, Edition> editions;
  std::map<std::string, CollectionMembership> collections;
};

class KoboLibraryBooks {
 public:
  KoboLibraryBooks(std::string library_root, format::DeviceId kobo);
  const std::string &root() const { return root_; }
  const format::DeviceId &kobo() const { return kobo_; }
  // The folders below the root holding a `.quelp` folder, in the walk's
  // order (walk_library_tree), walked at the first call.
  const std::vector<std::string> &book_folders();
  // The folder's editions and collections; none when its logs can't be
  // read.
  const KoboFolderBook *book(const std::string &folder);
  // Reads every book folder not read yet on worker threads, so that the
  // steps that go through all of them find them read; gives what book()
  // would.
  void read_books();
  // Folders whose logs were written since they were read: read again next.
  void written(const std::set<std::string> &folders);

 private:
  std::string root_;
  format::DeviceId kobo_;
  std::optional<std::vector<std::string>> folders_;
  std::map<std::string, std::optional<KoboFolderBook>> books_;
};

}  // namespace quelp::core
