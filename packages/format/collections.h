// The collections a book belongs to, from the entries that folding its
// collection.added and collection.removed events leaves.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "format/records.h"

namespace quelp::format {

// The last collection event for one key: the name as the event gave it
// (untrimmed), whether the book is a member after it, and the event itself.
struct CollectionEntry {
  std::string name;
  bool member = false;
  EventRef event;
  friend bool operator==(const CollectionEntry&, const CollectionEntry&) = default;
};

// Entries by collection key, in byte order of the keys. Folding a collection
// event replaces its key's entry whole.
using CollectionEntries = std::map<std::string, CollectionEntry>;

// The key of a collection name: leading and trailing white space removed,
// then Unicode normalisation form C, so that names differing only there
// share one entry.
std::string collection_key(std::string_view name);

// Key to name (trimmed of white space) for every entry whose membership is
// on, in byte order of the keys.
std::map<std::string, std::string> current_collections(const CollectionEntries& entries);

}  // namespace quelp::format
