// The library's book folders and what the sync's reading steps take from
// each one's logs (its editions and collections, read with the Kobo's ID as
// the writing device), shared by those steps: the library is walked once,
// each folder's logs are read once (all of them at once on worker threads,
// when asked to), and a folder the sync wrote to since is read again when
// next asked for. An opened library can stand for the walk and for the
// folders whose book it holds from that folder alone.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/library/model/model.h"

namespace quelp::core {

// A folder's editions and collections, held by the books it was read from.
struct KoboFolderBook {
  const std::map<EditionId, Edition> &editions;
  const std::map<std::string, CollectionMembership> &collections;
};

class KoboLibraryBooks {
 public:
  KoboLibraryBooks(std::string library_root, format::DeviceId kobo);
  // Moved whole: a folder's book refers to what its node holds.
  KoboLibraryBooks(KoboLibraryBooks &&) = default;
  KoboLibraryBooks &operator=(KoboLibraryBooks &&) = default;
  const std::string &root() const { return root_; }
  const format::DeviceId &kobo() const { return kobo_; }
  // Takes the book folders from `library`, opened at the same root and
  // kept until these books go, instead of walking, while its last refresh's
  // walk still stands for the folder (that refresh kept it and nothing was
  // recorded since) and every folder in `changed` (full paths: the folders
  // whose logs changed since the open) is one of its book folders; those
  // are read again. A folder whose book the library settled from that
  // folder alone, read without a problem, is taken as the library holds it:
  // its logs are the book's, so their fold is the library's book. Every
  // other folder is read. False, taking nothing, when the library can't
  // stand for the walk, or once the folders were walked or read.
  bool take_from(const LibraryModel &library, const std::set<std::string> &changed);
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
  struct Read {
    std::map<EditionId, Edition> editions;
    std::map<std::string, CollectionMembership> collections;
  };
  struct Held {
    // The folder's own reading; apart, as most folders' book is the
    // library's.
    std::unique_ptr<const Read> read;
    std::optional<KoboFolderBook> book;  // in `read` or the library's book; none when unreadable
  };
  void hold(Held &held, std::optional<Read> read);

  std::string root_;
  format::DeviceId kobo_;
  std::optional<std::vector<std::string>> folders_;
  std::map<std::string, Held> books_;
};

}  // namespace quelp::core
