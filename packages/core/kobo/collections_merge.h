// Deciding how the library's collections and the Kobo's shelves come back in
// step: for every book of every collection that concerns both sides, the
// side that changed since the last sync's snapshot wins and its change is
// carried to the other side. A collection renamed in the library renames
// its shelf instead of emptying it. Nothing is read or written here.
#pragma once

#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/kobo/collection_reader.h"

namespace quelp::core {

// Shelf name -> the ContentIDs on it.
using KoboShelves = std::map<std::string, std::set<std::string>>;

// What the last sync left on the Kobo: for every collection kept in step
// with a shelf (by collection key), the exact shelf name and the members
// (book folders) that were on the Kobo.
struct Snapshot {
  std::map<std::string, std::string> names;
  std::map<std::string, std::set<std::string>> members;
  friend bool operator==(const Snapshot &, const Snapshot &) = default;
};

struct CreateShelf {
  std::string name;
  friend bool operator==(const CreateShelf &, const CreateShelf &) = default;
};
struct RenameShelf {
  std::string old_name;
  std::string new_name;
  friend bool operator==(const RenameShelf &, const RenameShelf &) = default;
};
struct DeleteShelf {
  std::string name;
  friend bool operator==(const DeleteShelf &, const DeleteShelf &) = default;
};
struct AddToShelf {
  std::string shelf;
  std::string content_id;
  friend bool operator==(const AddToShelf &, const AddToShelf &) = default;
};
struct RemoveFromShelf {
  std::string shelf;
  std::string content_id;
  friend bool operator==(const RemoveFromShelf &, const RemoveFromShelf &) = default;
};
using ShelfChange = std::variant<CreateShelf, RenameShelf, DeleteShelf, AddToShelf, RemoveFromShelf>;

// A collection event to record in the library for one book:
// collection.added (or collection.removed) with the name.
struct CollectionEventFor {
  std::string folder;
  bool added = false;
  std::string name;
  friend bool operator==(const CollectionEventFor &, const CollectionEventFor &) = default;
};

struct CollectionsPlan {
  std::vector<CollectionEventFor> events;
  std::vector<ShelfChange> changes;
  Snapshot snapshot;
  friend bool operator==(const CollectionsPlan &, const CollectionsPlan &) = default;
};

// Never fails; an empty snapshot stands for none.
CollectionsPlan match_collections_to_device(const LibraryCollections &library, const KoboShelves &shelves,
                                            const Snapshot &snapshot);

}  // namespace quelp::core
