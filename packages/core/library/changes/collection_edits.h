// Renaming and deleting a collection: a collection is no record of its own
// but the name its books hold, so each is a change to every member book,
// recorded as collection.removed and collection.added events in its log.
// No file is written here; the write-back rewrites each member's Book.md.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/library/model/model.h"
#include "format/format_error.h"

namespace quelp::core {

struct CollectionMember {
  BookId book;
  std::string name;  // the book's own spelling of the collection, trimmed
  friend bool operator==(const CollectionMember &, const CollectionMember &) = default;
};

// The books in the collection of `key` (a trimmed NFC name), in identifier
// order; Invalid "collection" with the key when there is none.
std::expected<std::vector<CollectionMember>, format::FormatError> collection_members(const LibraryModel &library,
                                                                                     std::string_view key);

// Takes every member out of the collection named so (any spelling), each
// removal naming that book's spelling.
std::expected<void, format::FormatError> delete_collection(LibraryModel &library, std::string_view name);

// Moves every member to the new name (trimmed): a removal of its own
// spelling when the keys differ, then the addition of the new name. Gives
// the new name's key. An empty new name is Invalid "collection name" with
// the name as passed, before any member is looked for.
std::expected<std::string, format::FormatError> rename_collection(LibraryModel &library, std::string_view name,
                                                                  std::string_view new_name);

}  // namespace quelp::core
