#include "core/library/changes/collection_edits.h"

#include <utility>

#include "core/library/model/collections.h"
#include "format/collections.h"
#include "format/event.h"
#include "format/result.h"
#include "format/unicode.h"

namespace quelp::core {

using format::EventKind;

namespace {

format::Event collection_event(bool added, std::string name) {
  format::CollectionNamed named{std::move(name)};
  return added ? format::make_event<EventKind::CollectionAdded>(std::move(named))
               : format::make_event<EventKind::CollectionRemoved>(std::move(named));
}

}  // namespace

std::expected<std::vector<CollectionMember>, format::FormatError> collection_members(const LibraryModel &library,
                                                                                     std::string_view key) {
  std::vector<CollectionMember> members;
  for (const auto &[id, book] : library.books) {
    auto held = book.collections.find(std::string(key));  // memberships are keyed so
    if (held != book.collections.end() && held->second.member)
      members.push_back(CollectionMember{id, std::string(format::trim_white_space(held->second.name))});
  }
  if (members.empty()) return std::unexpected(format::FormatError::invalid("collection", key));
  return members;
}

std::expected<void, format::FormatError> delete_collection(LibraryModel &library, std::string_view name) {
  const std::vector<CollectionMember> members = TRY(collection_members(library, format::collection_key(name)));
  for (const CollectionMember &member : members)
    TRY_VOID(append_event_for_book(library, member.book, collection_event(false, member.name)));
  return {};
}

std::expected<std::string, format::FormatError> rename_collection(LibraryModel &library, std::string_view name,
                                                                  std::string_view new_name) {
  const std::string trimmed(format::trim_white_space(new_name));
  if (trimmed.empty()) return std::unexpected(format::FormatError::invalid("collection name", new_name));
  const std::string old_key = format::collection_key(name);
  const std::string new_key = format::to_nfc(trimmed);
  const std::vector<CollectionMember> members = TRY(collection_members(library, old_key));
  for (const CollectionMember &member : members) {
    if (new_key != old_key) TRY_VOID(append_event_for_book(library, member.book, collection_event(false, member.name)));
    TRY_VOID(append_event_for_book(library, member.book, collection_event(true, trimmed)));
  }
  return new_key;
}

}  // namespace quelp::core
