#include "core/kobo/collections_merge.h"

#include <optional>
#include <tuple>

#include "format/book_file.h"
#include "format/collections.h"

namespace quelp::core {

namespace {

using format::JsonObject;
using format::JsonValue;

JsonObject as_true_map(const std::set<std::string> &members) {
  JsonObject object;
  for (const std::string &member : members) object.insert_or_assign(member, JsonValue(true));
  return object;
}

template <class Map>
const typename Map::mapped_type *find_in(const Map &map, const std::string &key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

std::set<std::string> library_set(const LibraryCollections &library, const std::string &key) {
  std::set<std::string> set;
  for (const BookOnKobo &book : library.books)
    if (book.collections.contains(key)) set.insert(book.folder);
  return set;
}

}  // namespace

CollectionsPlan match_collections_to_device(const LibraryCollections &library, const KoboShelves &shelves,
                                            const Snapshot &given) {
  CollectionsPlan plan;
  Snapshot snapshot = given;

  // Whose content each ContentID is: the last book in the list that claims it.
  std::map<std::string, const BookOnKobo *> owners;
  for (const BookOnKobo &book : library.books)
    for (const std::string &content : book.contents) owners[content] = &book;

  // The shelves that take part, and the one that stands for each key: the
  // one named as in the snapshot, else as in the library, else the first.
  std::map<std::string, std::string> shelf_for;
  auto rank = [&](const std::string &key, const std::string &name) {
    const std::string *in_snapshot = find_in(snapshot.names, key);
    const std::string *in_library = find_in(library.names, key);
    int tier = in_snapshot && *in_snapshot == name ? 0 : in_library && *in_library == name ? 1 : 2;
    return std::make_tuple(tier, name);
  };
  for (const auto &[name, contents] : shelves) {
    const std::string key = format::collection_key(name);
    bool takes_part = snapshot.names.contains(key) || library.names.contains(key);
    for (const std::string &content : contents)
      if (!takes_part && owners.contains(content)) takes_part = true;
    if (!takes_part) continue;
    auto [it, inserted] = shelf_for.try_emplace(key, name);
    if (!inserted && rank(key, name) < rank(key, it->second)) it->second = name;
  }

  // Renames: a collection both sides knew and the library no longer has,
  // whose members are exactly those of a new library collection.
  std::map<std::string, std::string> old_shelf_name;
  std::vector<std::string> gone;
  for (const auto &[key, name] : shelf_for)
    if (snapshot.names.contains(key) && !library.names.contains(key)) gone.push_back(key);
  for (const std::string &key : gone) {
    const std::set<std::string> *members = find_in(snapshot.members, key);
    if (members == nullptr || members->empty()) continue;
    for (const auto &[new_key, new_name] : library.names) {
      if (shelf_for.contains(new_key) || snapshot.names.contains(new_key)) continue;
      if (library_set(library, new_key) != *members) continue;
      const std::string old_name = shelf_for.at(key);
      plan.changes.push_back(RenameShelf{old_name, new_name});
      shelf_for.erase(key);
      shelf_for[new_key] = new_name;
      old_shelf_name[new_key] = old_shelf_name.contains(key) ? old_shelf_name.at(key) : old_name;
      std::set<std::string> moved = *members;
      snapshot.names.erase(key);
      snapshot.members.erase(key);
      snapshot.names[new_key] = new_name;
      snapshot.members[new_key] = std::move(moved);
      break;
    }
  }

  std::set<std::string> keys;
  for (const auto &[key, name] : shelf_for) keys.insert(key);
  for (const auto &[key, name] : snapshot.names) keys.insert(key);
  for (const BookOnKobo &book : library.books) keys.insert(book.collections.begin(), book.collections.end());

  Snapshot next;
  static const std::set<std::string> kNone;
  for (const std::string &key : keys) {
    const std::string *shelf = find_in(shelf_for, key);
    const std::set<std::string> *on_shelf = &kNone;
    if (shelf != nullptr) {
      const std::string *old = find_in(old_shelf_name, key);
      if (const std::set<std::string> *read = find_in(shelves, old ? *old : *shelf)) on_shelf = read;
    }

    std::set<std::string> kobo_members;
    for (const std::string &content : *on_shelf)
      if (const BookOnKobo *const *owner = find_in(owners, content)) kobo_members.insert((*owner)->folder);
    const std::set<std::string> *snapshot_members = find_in(snapshot.members, key);
    const JsonObject base = as_true_map(snapshot_members ? *snapshot_members : kNone);
    const format::ValueMapMerge merge =
        format::merge_front_matter(&base, as_true_map(kobo_members), as_true_map(library_set(library, key)));

    std::string event_name;
    if (const std::string *name = find_in(library.names, key))
      event_name = *name;
    else if (shelf != nullptr)
      event_name = *shelf;
    else if (const std::string *name = find_in(snapshot.names, key))
      event_name = *name;
    else
      event_name = key;
    const std::string shelf_name = shelf ? *shelf : event_name;

    for (const format::JsonMember &member : merge.first_changes)
      plan.events.push_back(CollectionEventFor{member.key, !member.value.is_null(), event_name});

    std::vector<std::string> to_add;
    std::size_t removals = 0;
    for (const format::JsonMember &member : merge.second_changes) {
      const BookOnKobo *book = nullptr;
      for (const BookOnKobo &candidate : library.books)
        if (candidate.folder == member.key) {
          book = &candidate;
          break;
        }
      if (book == nullptr) continue;
      const bool add = !member.value.is_null();
      for (const std::string &content : book->contents) {
        if (add && !on_shelf->contains(content)) {
          to_add.push_back(content);
        } else if (!add && on_shelf->contains(content)) {
          plan.changes.push_back(RemoveFromShelf{shelf_name, content});
          ++removals;
        }
      }
    }
    if (shelf == nullptr && !to_add.empty()) plan.changes.push_back(CreateShelf{shelf_name});
    for (std::string &content : to_add) plan.changes.push_back(AddToShelf{shelf_name, std::move(content)});

    std::set<std::string> merged;
    for (const format::JsonMember &member : merge.merged) merged.insert(member.key);
    if (removals > 0 && merged.empty() && removals == on_shelf->size()) {
      plan.changes.push_back(DeleteShelf{shelf_name});
    } else if (!merged.empty() || shelf != nullptr) {
      next.names[key] = shelf_name;
      next.members[key] = std::move(merged);
    }
  }
  plan.snapshot = std::move(next);
  return plan;
}

}  // namespace quelp::core
